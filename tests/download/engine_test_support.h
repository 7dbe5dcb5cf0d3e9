#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/download_engine.h"
#include "download/resume_data.h"
#include "state/paths.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Helpers shared by the engine's tests: an event recorder and task records.
namespace kestrova::testing {

struct EngineEvent {
  std::int32_t code;
  std::int32_t source;
  std::int32_t value;
  std::int32_t extra;
  std::int32_t task;
  std::int64_t done;  // GetDoneLength() read inside the callback, as the download worker does
};

class EventLog {
 public:
  // The callback to put in field 15. `targetExistsAnswer` is returned for code 0.
  EngineEventCallback Callback(Download& engine, int targetExistsAnswer = 0) {
    return [this, &engine, targetExistsAnswer](std::int32_t code, std::int32_t source,
                                               std::int32_t value, std::int32_t extra,
                                               std::int32_t task) {
      const std::int64_t done = engine.GetDoneLength();
      std::lock_guard lock(mutex_);
      events_.push_back({code, source, value, extra, task, done});
      changed_.notify_all();
      return code == kEventTargetExists ? targetExistsAnswer : 0;
    };
  }

  std::vector<EngineEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits (hang guard only) until `count` end reports have come.
  bool WaitForEnds(std::size_t count = 1) {
    return WaitFor([&](const std::vector<EngineEvent>& events) {
      std::size_t ends = 0;
      for (const EngineEvent& e : events) ends += e.code == kEventTaskEnded ? 1 : 0;
      return ends >= count;
    });
  }

  bool WaitFor(const std::function<bool(const std::vector<EngineEvent>&)>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kHangGuard, [&] { return condition(events_); });
  }

  std::vector<EngineEvent> OfCode(std::int32_t code) const {
    std::vector<EngineEvent> out;
    for (const EngineEvent& e : Events()) {
      if (e.code == code) out.push_back(e);
    }
    return out;
  }

  // The end report's outcome; -1 when none came.
  std::int32_t Outcome() const {
    for (const EngineEvent& e : Events()) {
      if (e.code == kEventTaskEnded) return e.extra;
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EngineEvent> events_;
};

// Holds the engine's thread inside the event callback, as a slow disk or a slow name server
// would hold it elsewhere, until the test lets it go.
class EngineHold {
 public:
  EngineHold() = default;
  ~EngineHold() { LetGo(); }  // a failed test never leaves the engine's thread held
  EngineHold(const EngineHold&) = delete;
  EngineHold& operator=(const EngineHold&) = delete;

  // `inner`, whose `nth` report of `code` then waits until LetGo(). The callback may outlive
  // this object.
  EngineEventCallback Callback(EngineEventCallback inner, std::int32_t code, int nth = 1) {
    return [state = state_, inner = std::move(inner), code, nth](
               std::int32_t c, std::int32_t source, std::int32_t value, std::int32_t extra,
               std::int32_t task) {
      const int answer = inner ? inner(c, source, value, extra, task) : 0;
      if (c != code) return answer;
      std::unique_lock lock(state->mutex);
      if (++state->seen != nth) return answer;
      state->held = true;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->letGo; });
      return answer;
    };
  }

  // Waits (hang guard only) until the engine's thread is held.
  bool WaitUntilHeld() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kHangGuard, [&] { return state_->held; });
  }

  void LetGo() {
    std::lock_guard lock(state_->mutex);
    state_->letGo = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int seen = 0;
    bool held = false;
    bool letGo = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs `param` to its end report on an engine of its own with `options`, recording its events
// in `log`: AddTask, or ResumeTask with `resumeData` when given. False when the task was
// refused or no end report came.
inline bool RunToEnd(EventLog& log, const EngineOptions& options, TaskParam param,
                     const std::optional<std::string>& resumeData = std::nullopt) {
  Download engine(options);
  param.eventCallback = log.Callback(engine);
  const bool started = resumeData ? engine.ResumeTask(param, *resumeData) : engine.AddTask(param);
  return started && log.WaitForEnds();
}

// Waits short enough for tests, long enough never to trip on a loaded machine.
inline EngineOptions QuickRetries() {
  EngineOptions options;
  options.retryLimit = 3;
  options.firstRetryWaitMs = 10;
  options.longestRetryWaitMs = 40;
  return options;
}

// QuickRetries with pieces of at least `smallestPiece` bytes, so that the small files of tests
// are split.
inline EngineOptions PieceOptions(std::int64_t smallestPiece) {
  EngineOptions options = QuickRetries();
  options.smallestPiece = smallestPiece;
  return options;
}

// `onDisk`, a partial file's (or a file's) bytes as read from disk, holds the file's own
// `content` in every one of `ranges`.
inline void ExpectRangesHold(const std::string& onDisk, const std::string& content,
                             const std::vector<ByteRange>& ranges) {
  for (const ByteRange& r : ranges) {
    ASSERT_LE(r.end, static_cast<std::int64_t>(onDisk.size()));
    const auto at = static_cast<std::size_t>(r.begin);
    const auto length = static_cast<std::size_t>(r.end - r.begin);
    EXPECT_EQ(Sha256Hex(onDisk.substr(at, length)), Sha256Hex(content.substr(at, length)))
        << "bytes " << r.begin << " to " << r.end;
  }
}

// The ".part" of a target and the resume data beside it, as the engine names them.
inline std::filesystem::path PartOf(const std::filesystem::path& target) {
  return PathFromUtf8(PartFileOf(PathToUtf8(target)));
}
inline std::filesystem::path RecordOf(const std::filesystem::path& target) {
  return PathFromUtf8(PartRecordOf(PathToUtf8(target)));
}

// Resume data of `target` as the engine keeps it: the address, the target and its ".part",
// `done` bytes of `total`, and the ETag `etag` (none when empty).
inline ResumeRecord RecordFor(std::string address, const std::filesystem::path& target,
                              std::int64_t done, std::int64_t total, std::string etag = {}) {
  ResumeRecord record;
  record.address = std::move(address);
  record.targetFile = PathToUtf8(target);
  record.partFile = PartFileOf(record.targetFile);
  record.doneLength = done;
  record.totalLength = total;
  record.etag = std::move(etag);
  return record;
}

inline TaskParam TestTask(std::string address, const std::filesystem::path& target) {
  TaskParam param;
  param.sourceAddress = std::move(address);
  param.localFile = PathToUtf8(target);
  param.connectTimeoutMs = 5000;
  param.sendTimeoutMs = 5000;
  param.receiveTimeoutMs = 10000;
  return param;
}

}  // namespace kestrova::testing
