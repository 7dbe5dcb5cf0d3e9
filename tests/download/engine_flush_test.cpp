// What a power cut leaves of a download. A test cannot cut the power; it can see the order of
// the calls that decide what survives one. Every byte written to the ".part" must be flushed
// before the file takes its final name (and the folder is flushed after the rename), before a
// record that counts the bytes is written beside the ".part", and before a stop hands one out.
//
// This file wraps the process's pwrite, fdatasync, fsync, rename and renameat2: while a
// DiskJournal lives, each call is noted with the path of its file; otherwise, and always, the
// system's call is made unchanged.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "download/download_engine.h"
#include "download/resume_data.h"
#include "engine_test_support.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/system_function.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::EventLog;
using testing::PartOf;
using testing::QuickRetries;
using testing::RangeFault;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::RecordOf;
using testing::TempDir;
using testing::TestTask;
using testing::WaitUntil;

struct DiskCall {
  std::string call;  // "write", "fdatasync", "fsync", "rename" or a test's own mark
  std::string path;  // the file written or flushed; the old name of a rename
  std::string to;    // the new name of a rename
};

std::ostream& operator<<(std::ostream& out, const DiskCall& c) {
  return out << c.call << " " << c.path << (c.to.empty() ? "" : " -> " + c.to);
}

std::atomic<bool> journalOn{false};
std::mutex journalMutex;
std::vector<DiskCall>& Journal() {
  static std::vector<DiskCall> calls;
  return calls;
}

// Notes a call; a run of writes to one file is one entry.
void Note(DiskCall call) {
  if (!journalOn) return;
  std::lock_guard lock(journalMutex);
  std::vector<DiskCall>& calls = Journal();
  if (call.call == "write" && !calls.empty() && calls.back().call == "write" &&
      calls.back().path == call.path)
    return;
  calls.push_back(std::move(call));
}

std::string PathOfDescriptor(int fd) {
  char path[4096];
  const ssize_t n =
      ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A flush of `fd` by the system's `flush`, noted when it succeeded.
using FlushCall = int (*)(int);
int NotedFlush(FlushCall flush, const char* call, int fd) {
  const int result = flush(fd);
  if (journalOn && result == 0) Note({call, PathOfDescriptor(fd), {}});
  return result;
}

// Notes the calls of the engine's file work while it lives.
class DiskJournal {
 public:
  DiskJournal() {
    std::lock_guard lock(journalMutex);
    Journal().clear();
    journalOn = true;
  }
  ~DiskJournal() { journalOn = false; }
  DiskJournal(const DiskJournal&) = delete;
  DiskJournal& operator=(const DiskJournal&) = delete;

  void Mark(const std::string& what) { Note({what, {}, {}}); }
  std::vector<DiskCall> Calls() const {
    std::lock_guard lock(journalMutex);
    return Journal();
  }
};

// The first entry at or after `from` that `matches`; nothing when none does.
template <typename Match>
std::optional<std::size_t> Find(const std::vector<DiskCall>& calls, const Match& matches,
                                std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (matches(calls[i])) return i;
  }
  return std::nullopt;
}

// Every byte written to `part` before entry `at` had been flushed by then: a flush of `part`
// comes after its last write and before `at`.
::testing::AssertionResult FlushedBefore(const std::vector<DiskCall>& calls, std::size_t at,
                                         const std::string& part) {
  std::optional<std::size_t> lastWrite;
  for (std::size_t i = 0; i < at; ++i) {
    if (calls[i].call == "write" && calls[i].path == part) lastWrite = i;
  }
  if (!lastWrite)
    return ::testing::AssertionFailure() << "no byte was written before " << calls[at];
  for (std::size_t i = *lastWrite + 1; i < at; ++i) {
    if (calls[i].call == "fdatasync" && calls[i].path == part) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the bytes written at entry " << *lastWrite << " are not flushed before " << calls[at];
}

// The journal, one numbered entry a line, for the failure messages.
std::string Listing(const std::vector<DiskCall>& calls) {
  std::ostringstream text;
  for (std::size_t i = 0; i < calls.size(); ++i) text << i << ": " << calls[i] << "\n";
  return text.str();
}

enum class Ending { kCompleted, kStopped, kFailed };

constexpr std::int64_t kSmallFile = 3 * 1024 * 1024 + 77;
// Larger than a few of the engine's steps at which the disk is asked to start taking the bytes.
constexpr std::int64_t kLargeFile = 40 * 1024 * 1024 + 77;

struct FlushCase {
  const char* name;
  int connections;
  Ending ending;
  std::int64_t size = kSmallFile;
};

std::ostream& operator<<(std::ostream& out, const FlushCase& c) {
  return out << c.name;
}

class FlushOrder : public ::testing::TestWithParam<FlushCase> {};

TEST_P(FlushOrder, BytesAreOnTheDiskBeforeAnythingCountsThem) {
  const FlushCase& c = GetParam();
  constexpr std::int64_t kHeldAt = 200000;
  RangeFileServer server;
  const std::string content = testing::PatternBytes(c.size, 41);
  server.SetFile("/f.flv", content);
  if (c.ending == Ending::kStopped) server.SetStandingFault({RangeFaultKind::kHoldAfter, kHeldAt});
  if (c.ending == Ending::kFailed) server.QueueFaults({{RangeFaultKind::kDropAfter, kHeldAt}});
  TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const fs::path target = folder / "f.flv";
  const std::string part = PartOf(target).string();
  const std::string record = RecordOf(target).string();

  EngineOptions options = QuickRetries();
  options.retryLimit = 0;
  options.smallestPiece = 256 * 1024;
  EventLog log;
  Download engine(options);
  TaskParam param = TestTask(server.Url("/f.flv"), target);
  param.connections = c.connections;
  param.eventCallback = log.Callback(engine);
  DiskJournal journal;
  ASSERT_TRUE(engine.AddTask(param));
  if (c.ending == Ending::kStopped) {
    // Every connection has sent its bytes and holds.
    ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == c.connections * kHeldAt; }));
    std::string data;
    ASSERT_TRUE(engine.StopTask(data, 2));
    journal.Mark("handed out");
    const std::optional<ResumeRecord> handed = DecodeResumeData(data);
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->doneLength, c.connections * kHeldAt);
  }
  ASSERT_TRUE(log.WaitForEnds());
  server.ReleaseHeld();
  const std::vector<DiskCall> calls = journal.Calls();
  SCOPED_TRACE(Listing(calls));

  if (c.ending == Ending::kCompleted) {
    ASSERT_EQ(log.Outcome(), kTaskCompleted);
    const std::optional<std::size_t> named = Find(
        calls, [&](const DiskCall& call) { return call.call == "rename" && call.path == part; });
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(calls[*named].to, target.string());
    EXPECT_TRUE(FlushedBefore(calls, *named, part));
    EXPECT_TRUE(Find(
                    calls,
                    [&](const DiskCall& call) {
                      return call.call == "fsync" && call.path == folder.string();
                    },
                    *named + 1)
                    .has_value())
        << "the folder is not flushed after the rename";
    EXPECT_EQ(testing::Sha256OfFile(target), testing::Sha256Hex(content));
    return;
  }

  ASSERT_EQ(log.Outcome(), c.ending == Ending::kStopped ? kTaskStopped : kTaskFailed);
  if (c.ending == Ending::kStopped) {
    const std::optional<std::size_t> handed =
        Find(calls, [](const DiskCall& call) { return call.call == "handed out"; });
    ASSERT_TRUE(handed.has_value());
    EXPECT_TRUE(FlushedBefore(calls, *handed, part));
  }
  const std::optional<std::size_t> kept =
      Find(calls, [&](const DiskCall& call) { return call.call == "rename" && call.to == record; });
  ASSERT_TRUE(kept.has_value()) << "no record was written beside the partial file";
  EXPECT_TRUE(FlushedBefore(calls, *kept, part));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlushOrder,
    ::testing::Values(FlushCase{"CompletedOverOneConnection", 1, Ending::kCompleted},
                      FlushCase{"CompletedOverFourConnections", 4, Ending::kCompleted},
                      FlushCase{"LargeFileOverOneConnection", 1, Ending::kCompleted, kLargeFile},
                      FlushCase{"LargeFileOverFourConnections", 4, Ending::kCompleted, kLargeFile},
                      FlushCase{"StoppedOverOneConnection", 1, Ending::kStopped},
                      FlushCase{"StoppedOverFourConnections", 4, Ending::kStopped},
                      FlushCase{"Failed", 1, Ending::kFailed}),
    testing::CaseName);

}  // namespace
}  // namespace kestrova

// The wrapped calls: noted while a journal lives, then made as the system makes them.
extern "C" {

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  using Function = ssize_t (*)(int, const void*, size_t, off_t);
  static const Function system = kestrova::testing::SystemFunction<Function>("pwrite");
  if (kestrova::journalOn) kestrova::Note({"write", kestrova::PathOfDescriptor(fd), {}});
  return system(fd, buffer, count, offset);
}

int fdatasync(int fd) {
  static const kestrova::FlushCall system =
      kestrova::testing::SystemFunction<kestrova::FlushCall>("fdatasync");
  return kestrova::NotedFlush(system, "fdatasync", fd);
}

int fsync(int fd) {
  static const kestrova::FlushCall system =
      kestrova::testing::SystemFunction<kestrova::FlushCall>("fsync");
  return kestrova::NotedFlush(system, "fsync", fd);
}

int rename(const char* from, const char* to) noexcept {
  using Function = int (*)(const char*, const char*);
  static const Function system = kestrova::testing::SystemFunction<Function>("rename");
  const int result = system(from, to);
  if (result == 0) kestrova::Note({"rename", from, to});
  return result;
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
              unsigned int flags) noexcept {
  using Function = int (*)(int, const char*, int, const char*, unsigned int);
  static const Function system = kestrova::testing::SystemFunction<Function>("renameat2");
  const int result = system(fromFolder, from, toFolder, to, flags);
  if (result == 0) kestrova::Note({"rename", from, to});
  return result;
}

}  // extern "C"
