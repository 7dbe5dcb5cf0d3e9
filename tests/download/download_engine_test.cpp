/*
 * Tests the Download engine against a local server that serves files by range and can inject
 * queued or standing faults into its answers. Each test builds a TaskParam with TestTask and
 * attaches an EventLog callback. It starts the task with AddTask or ResumeTask, or with RunToEnd,
 * and waits for the task-ended report. It then checks the target by SHA-256, the partial file, the
 * order of reports, and the Range and If-Range headers the server recorded. Resume data from
 * StopTask or CurrentResumeData is read back with DecodeResumeData. Hand-built ResumeRecords go in
 * through EncodeResumeData, and the parameterised suites walk through resume, failure and
 * existing-target cases.
 */
#include "download/download_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "download/resume_data.h"
#include "engine_test_support.h"
#include "support/case_name.h"
#include "support/http_test_server.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::EngineEvent;
using testing::EventLog;
using testing::FileBytes;
using testing::FolderNames;
using testing::PartOf;
using testing::PutFileBytes;
using testing::QuickRetries;
using testing::RangeFault;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestTask;
using testing::WaitUntil;
namespace fs = std::filesystem;

// 3 * 1024 * 1024 + 517 = 3,146,245 bytes, small enough that the int32 casts used when comparing
// report values keep the whole number.
constexpr std::size_t kFileSize = 3 * 1024 * 1024 + 517;

// One plain download from start to end; checks the file, the order of the reports, and the single
// request the server saw.
TEST(DownloadEngine, PlainDownloadArrivesWholeAndReportsInOrder) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kFileSize, 1);
  server.SetFile("/videos/lesson1.flv", content);
  TempDir dir;
  const fs::path target = dir.path() / "第1课.flv";

  EventLog log;
  Download engine(QuickRetries());
  TaskParam param = TestTask(server.Url("/videos/lesson1.flv"), target);
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(log.WaitForEnds());

  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_FALSE(fs::exists(PartOf(target)));

  const std::vector<EngineEvent> events = log.Events();
  // At least four reports: the total length, one or more data reports, the connection end and the
  // task end.
  ASSERT_GE(events.size(), 4u);
  const std::vector<EngineEvent> totals = log.OfCode(kEventTotalLength);
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].value, static_cast<std::int32_t>(kFileSize));
  EXPECT_EQ(events.front().code, kEventTotalLength);
  // The last two reports: the connection ended normally, then the task ended completed.
  EXPECT_EQ(events[events.size() - 2].code, kEventConnectionEnded);
  // A plain download with no Range ends its connection with the status of a whole-file answer,
  // 200.
  EXPECT_EQ(events[events.size() - 2].value, 200);
  EXPECT_EQ(events.back().code, kEventTaskEnded);
  EXPECT_EQ(events.back().extra, kTaskCompleted);
  // Data reports add up to the file, and the done length read inside them reaches it.
  std::int64_t sum = 0;
  std::int64_t lastDone = 0;
  // The value of each data report is the bytes it brought, and `done` must never go backwards; the
  // last `done` must equal the file size.
  for (const EngineEvent& e : log.OfCode(kEventDataArrived)) {
    sum += e.value;
    EXPECT_GE(e.done, lastDone);
    lastDone = e.done;
  }
  EXPECT_EQ(sum, static_cast<std::int64_t>(kFileSize));
  EXPECT_EQ(lastDone, static_cast<std::int64_t>(kFileSize));
  EXPECT_EQ(log.OfCode(kEventConnectionFailed).size(), 0u);
  // Every report of one task carries the same task number as the first one.
  for (const EngineEvent& e : events) EXPECT_EQ(e.task, events.front().task);

  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A fresh download sends no Range header, and the referer the server sees is its own root
  // address.
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[0].referer, server.Url("/"));
  // The engine is free again and reports nothing for a task it no longer has.
  EXPECT_EQ(engine.GetDoneLength(), 0);
  EXPECT_EQ(engine.GetSpeed(), 0);
}

// The end report of the first task adds the second task from inside the callback; only the second
// task reports into `log`, so the wait and the outcome below are the second task's.
TEST(DownloadEngine, TheEndReportCanStartTheNextTask) {
  RangeFileServer server;
  const std::string first = testing::PatternBytes(150000, 13);
  const std::string second = testing::PatternBytes(170000, 14);
  server.SetFile("/1.flv", first);
  server.SetFile("/2.flv", second);
  TempDir dir;
  EventLog log;
  // -1 means the end report never arrived, 1 that the AddTask inside it was accepted and 0 that it
  // was refused; the value is written inside the callback and read after the wait.
  std::atomic<int> chained{-1};
  TaskParam next = TestTask(server.Url("/2.flv"), dir.path() / "2.flv");
  Download engine(QuickRetries());
  next.eventCallback = log.Callback(engine);
  TaskParam param = TestTask(server.Url("/1.flv"), dir.path() / "1.flv");
  param.eventCallback = [&](std::int32_t code, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t) {
    // The task-ended report must leave the engine able to take a new task before the callback
    // returns, or this AddTask would be refused.
    if (code == kEventTaskEnded) chained = engine.AddTask(next) ? 1 : 0;
    return 0;
  };
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(log.WaitForEnds());
  EXPECT_EQ(chained, 1);
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(dir.path() / "1.flv"), Sha256Hex(first));
  EXPECT_EQ(Sha256OfFile(dir.path() / "2.flv"), Sha256Hex(second));
}

// Stops a download at exactly half, checks what the resume data and the partial file hold, then
// resumes and expects the same bytes as a straight download.
TEST(DownloadEngine, StopHalfWayThenResumeGivesTheSameBytes) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kFileSize, 2);
  server.SetFile("/v.flv", content);
  const std::int64_t half = static_cast<std::int64_t>(kFileSize / 2);
  // The first answer sends `half` bytes and then holds the connection open, so the done length
  // settles at exactly half and stays there for the stop.
  server.QueueFaults({{RangeFaultKind::kHoldAfter, half}});
  TempDir dir;
  const fs::path target = dir.path() / "v.flv";

  EventLog log;
  EventLog resumed;
  Download engine(QuickRetries());
  TaskParam param = TestTask(server.Url("/v.flv"), target);
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == half; }));
  EXPECT_EQ(engine.GetTotalLength(), static_cast<std::int64_t>(kFileSize));
  // The speed reading returns the bytes counted since the previous reading: the first call sees
  // all `half` bytes, and the second, with nothing new, returns 0.
  EXPECT_EQ(engine.GetSpeed(), half);
  EXPECT_EQ(engine.GetSpeed(), 0);

  // Pre-filled so the test shows that StopTask replaces the string rather than appending to it.
  std::string resumeData = "older data";
  ASSERT_TRUE(engine.StopTask(resumeData, 2));
  ASSERT_TRUE(log.WaitForEnds());
  EXPECT_EQ(log.Outcome(), kTaskStopped);
  // After the stop the engine holds no task, so the done length reads 0 again.
  EXPECT_EQ(engine.GetDoneLength(), 0);

  // The record keeps what a later resume needs: the bytes done, the total, both validators of the
  // file, and the target and partial file paths.
  const std::optional<ResumeRecord> record = DecodeResumeData(resumeData);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->doneLength, half);
  EXPECT_EQ(record->totalLength, static_cast<std::int64_t>(kFileSize));
  EXPECT_EQ(record->etag, server.ETagOf("/v.flv"));
  EXPECT_EQ(record->lastModified, server.LastModifiedOf("/v.flv"));
  EXPECT_EQ(record->targetFile, PathToUtf8(target));
  EXPECT_EQ(record->partFile, PathToUtf8(PartOf(target)));
  // Stopped: the bytes are in the partial file, never under the final name.
  EXPECT_FALSE(fs::exists(target));
  // The partial file holds exactly the first `half` bytes of the content, nothing more.
  EXPECT_EQ(FileBytes(PartOf(target)), content.substr(0, static_cast<std::size_t>(half)));

  // The same task parameters are used again; only the log changes, so the resumed run's reports
  // can be checked on their own.
  param.eventCallback = resumed.Callback(engine);
  ASSERT_TRUE(engine.ResumeTask(param, resumeData));
  ASSERT_TRUE(resumed.WaitForEnds());
  EXPECT_EQ(resumed.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_FALSE(fs::exists(PartOf(target)));
  // The resumed run reports the total once, as the whole file size, not the remaining half.
  ASSERT_EQ(resumed.OfCode(kEventTotalLength).size(), 1u);
  EXPECT_EQ(resumed.OfCode(kEventTotalLength)[0].value, static_cast<std::int32_t>(kFileSize));
  ASSERT_FALSE(resumed.OfCode(kEventDataArrived).empty());
  EXPECT_EQ(resumed.OfCode(kEventDataArrived).back().done, static_cast<std::int64_t>(kFileSize));

  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The resumed request continues at `half` and guards it with the ETag, so a changed file would
  // come back whole instead of being spliced onto the old bytes.
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(requests[1].ifRange, server.ETagOf("/v.flv"));
}

// The stop comes back within its wait even when the engine's thread cannot answer, and then hands
// out only bytes a flush has put on the disk: those of the last CurrentResumeData (the worker's
// regular save), not the ones written since.
TEST(DownloadEngine, StopReturnsWithinTheStopWaitWhenTheEngineIsBusy) {
  // The busy stop below also relies on kFileSize being large enough that a second data report
  // arrives after the first.
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kFileSize, 15);
  server.SetFile("/b.flv", content);
  TempDir dir;
  const fs::path target = dir.path() / "b.flv";
  EventLog log;
  Download engine(QuickRetries());
  const EngineEventCallback record = log.Callback(engine);
  // The first data report saves the resume data as it stands; the second holds the engine.
  std::string flushedData;
  std::int64_t flushedDone = -1;
  const EngineEventCallback saveFirst = [&](std::int32_t code, std::int32_t source,
                                            std::int32_t value, std::int32_t extra,
                                            std::int32_t task) {
    record(code, source, value, extra, task);
    // `flushedDone < 0` only on the first data report, so the saved resume data is taken once,
    // from inside the engine's callback.
    if (code == kEventDataArrived && flushedDone < 0) {
      flushedDone = engine.GetDoneLength();
      EXPECT_TRUE(engine.CurrentResumeData(flushedData));
    }
    return 0;
  };
  testing::EngineHold hold;
  TaskParam param = TestTask(server.Url("/b.flv"), target);
  // StopTask waits at most 50 ms for the engine's thread before it returns without an answer from
  // that thread.
  param.stopWaitMs = 50;
  // The hold lets the second data report through to `saveFirst` and then blocks the engine's
  // callback there until LetGo.
  param.eventCallback = hold.Callback(saveFirst, kEventDataArrived, 2);
  ASSERT_TRUE(engine.AddTask(param));
  // By now the first report has saved its data and the engine is blocked in the second one.
  ASSERT_TRUE(hold.WaitUntilHeld());
  const std::int64_t done = engine.GetDoneLength();
  ASSERT_GT(flushedDone, 0);
  // Bytes have arrived since the save, so the data handed out at the stop can be told apart from
  // the current done length.
  ASSERT_GT(done, flushedDone);
  const std::optional<ResumeRecord> saved = DecodeResumeData(flushedData);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->doneLength, flushedDone);

  // The engine cannot answer; the stop still comes back, with the bytes known to be flushed.
  std::string data;
  ASSERT_TRUE(engine.StopTask(data, 2));
  // The blocked thread cannot flush, so the stop hands out exactly the data saved at the first
  // report, not the newer done length.
  EXPECT_EQ(data, flushedData);
  EXPECT_EQ(engine.GetDoneLength(), 0);
  // Free for a new task at once; it runs once the stopped one has let go.
  TaskParam other = TestTask(server.Url("/b.flv"), dir.path() / "other.flv");
  other.eventCallback = log.Callback(engine);
  // A new task is accepted while the stopped one's thread is still blocked in its callback.
  ASSERT_TRUE(engine.AddTask(other));
  hold.LetGo();
  // Both tasks report into the same log, so the wait is for two task ends.
  ASSERT_TRUE(log.WaitForEnds(2));
  std::vector<std::int32_t> outcomes;
  for (const EngineEvent& e : log.OfCode(kEventTaskEnded)) outcomes.push_back(e.extra);
  // The stopped task ends first, even though its thread was freed only after the second task was
  // added.
  EXPECT_EQ(outcomes, (std::vector<std::int32_t>{kTaskStopped, kTaskCompleted}));
  // The stopped task never put its bytes under the final name, even after it was let go.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Sha256OfFile(dir.path() / "other.flv"), Sha256Hex(content));

  // The saved data still continues the first file to the right bytes.
  EventLog resumed;
  param.eventCallback = resumed.Callback(engine);
  ASSERT_TRUE(engine.ResumeTask(param, data));
  ASSERT_TRUE(resumed.WaitForEnds());
  EXPECT_EQ(resumed.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The third request, that of the resume, starts at the flushed length, because the partial file
  // is trusted only that far.
  EXPECT_EQ(requests[2].range, "bytes=" + std::to_string(flushedDone) + "-");
}

// Pause while the engine's thread is busy, continue, pause again: the first stop still holds, so
// the first transfer never completes the file while the window says paused, and the next
// continue finishes the lesson under its own name (not "name(1)").
TEST(DownloadEngine, ALaterStopStillStopsAnEarlierTask) {
  // Pause and resume while the first task's thread is blocked, then pause again; both stops must
  // hold once the thread is freed.
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kFileSize, 16);
  server.SetFile("/p.flv", content);
  TempDir dir;
  const fs::path target = dir.path() / "p.flv";
  EventLog log;
  Download engine(QuickRetries());
  testing::EngineHold hold;
  TaskParam param = TestTask(server.Url("/p.flv"), target);
  param.stopWaitMs = 50;
  // With no count given, the hold blocks the callback at a data report, after which the engine
  // cannot answer a stop.
  param.eventCallback = hold.Callback(log.Callback(engine), kEventDataArrived);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(hold.WaitUntilHeld());

  std::string paused;
  // Returns after the 50 ms stop wait, while the first task is still blocked in its callback.
  ASSERT_TRUE(engine.StopTask(paused, 2));  // the engine's thread cannot answer
  // The resume is accepted while the first task's thread is still held.
  ASSERT_TRUE(engine.ResumeTask(param, paused));
  std::string pausedAgain;
  ASSERT_TRUE(engine.StopTask(pausedAgain, 2));
  hold.LetGo();
  ASSERT_TRUE(log.WaitForEnds(2));
  std::vector<std::int32_t> outcomes;
  for (const EngineEvent& e : log.OfCode(kEventTaskEnded)) outcomes.push_back(e.extra);
  // Two task ends, both stopped: the later stop also reached the earlier, still blocked task.
  EXPECT_EQ(outcomes, (std::vector<std::int32_t>{kTaskStopped, kTaskStopped}));
  EXPECT_FALSE(fs::exists(target)) << "the first transfer completed the file while paused";

  EventLog resumed;
  param.eventCallback = resumed.Callback(engine);
  // The last resume data continues the file under its own name.
  ASSERT_TRUE(engine.ResumeTask(param, pausedAgain));
  ASSERT_TRUE(resumed.WaitForEnds());
  EXPECT_EQ(resumed.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  // No "p(1).flv" is made: the earlier stopped runs left nothing under the final name that would
  // make that name look taken.
  EXPECT_FALSE(fs::exists(dir.path() / "p(1).flv"));
}

// When resuming, a non-empty address in the task parameters replaces the one saved in the record.
TEST(DownloadEngine, ResumeTakesAFreshAddressFromTheRecord) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(300000, 16);
  server.SetFile("/new.flv", content);
  TempDir dir;
  const fs::path target = dir.path() / "a.flv";
  // The partial file already holds the first 1000 bytes, matching the record's done length, so the
  // resume can continue at 1000.
  PutFileBytes(PartOf(target), content.substr(0, 1000));
  // The saved address is no longer served.
  const ResumeRecord saved = testing::RecordFor(server.Url("/expired.flv"), target, 1000,
                                                static_cast<std::int64_t>(content.size()));
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Url("/new.flv"), target),
                       EncodeResumeData(saved)));
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/new.flv");
  // One request, to the new address, continuing at the record's done length.
  EXPECT_EQ(server.Requests()[0].range, "bytes=1000-");
}

// Resuming from saved data, each case one situation the saved bytes may meet.
struct ResumeCase {
  // Printed by PrintTo so a failing case shows its name instead of a byte dump of the struct.
  const char* name;
  std::size_t partBytes;        // bytes of the right file in the partial file
  std::string partJunk;         // then these (bytes the record does not count)
  std::int64_t recordDone;      // bytes the record says are done (-1: the file's size)
  std::int64_t recordTotalAdd;  // added to the true size in the record (-1000000: unknown)
  const char* validator;        // "etag", "weak", "date", "none": what the record keeps
  bool fileChanges;             // the server's file is replaced after the stop
  RangeFault fault;             // on the first resumed request
  // Expected requests: Range header value ("" none) and If-Range ("$etag", "$date", "").
  std::vector<std::pair<std::string, std::string>> requests;
};

// gtest calls PrintTo to print a parameter value in its messages.
void PrintTo(const ResumeCase& c, std::ostream* out) {
  *out << c.name;
}

class ResumeFromData : public ::testing::TestWithParam<ResumeCase> {};

// Writes a partial file and a record as each case describes, resumes from the record alone, and
// expects the server's current whole file and exactly the listed requests.
TEST_P(ResumeFromData, EndsWithTheServersWholeFile) {
  const ResumeCase& c = GetParam();
  // 1024 * 1024 + 33 = 1,048,609 bytes, the offset that appears in the end-of-file cases.
  constexpr std::size_t kSize = 1024 * 1024 + 33;
  RangeFileServer server;
  const std::string first = testing::PatternBytes(kSize, 10);
  // The replacement is 100 bytes shorter, so a changed file also shows up as a different total.
  const std::string second = testing::PatternBytes(kSize - 100, 11);
  server.SetFile("/r.flv", first);
  // Both validators are taken before any replacement, so the record describes the first file even
  // when the server now serves the second.
  const std::string oldETag = server.ETagOf("/r.flv");
  const std::string oldDate = server.LastModifiedOf("/r.flv");
  if (c.fileChanges) server.SetFile("/r.flv", second);
  // A default RangeFault is queued when the case has no fault.
  server.QueueFaults({c.fault});
  const std::string expected = c.fileChanges ? second : first;

  TempDir dir;
  const fs::path target = dir.path() / "r.flv";
  // The partial file is always the start of the first file, then any junk bytes the record does
  // not count.
  PutFileBytes(PartOf(target), first.substr(0, c.partBytes) + c.partJunk);
  // recordDone -1 stands for kSize, and recordTotalAdd -1000000 for an unknown total (-1); for
  // example, an add of 7 gives a recorded total of 1,048,616.
  ResumeRecord record = testing::RecordFor(
      server.Url("/r.flv"), target,
      c.recordDone < 0 ? static_cast<std::int64_t>(kSize) : c.recordDone,
      c.recordTotalAdd == -1000000 ? -1 : static_cast<std::int64_t>(kSize) + c.recordTotalAdd);
  const std::string validator = c.validator;
  if (validator == "etag") record.etag = oldETag;
  // A weak ETag is the old one with the "W/" prefix, and it comes with the date, so the engine has
  // the date to send in If-Range.
  if (validator == "weak") record.etag = "W/" + oldETag;
  if (validator == "weak" || validator == "date") record.lastModified = oldDate;

  EventLog log;
  // The address is empty, so the only address the engine has is the one in the record.
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask("", target), EncodeResumeData(record)));

  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(expected));
  EXPECT_FALSE(fs::exists(PartOf(target)));
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), c.requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // "$etag" and "$date" in a case stand for the first file's validators, which are known only
    // once the server is running.
    std::string ifRange = c.requests[i].second;
    if (ifRange == "$etag") ifRange = oldETag;
    if (ifRange == "$date") ifRange = oldDate;
    EXPECT_EQ(requests[i].range, c.requests[i].first) << "request " << i;
    EXPECT_EQ(requests[i].ifRange, ifRange) << "request " << i;
  }
  const std::vector<EngineEvent> totals = log.OfCode(kEventTotalLength);
  ASSERT_FALSE(totals.empty());
  // The last total report is the size of the file that was actually delivered, the shorter one
  // when the file changed.
  EXPECT_EQ(totals.back().value, static_cast<std::int32_t>(expected.size()));
}

// The same sentinel as the -1000000 in the test body, given a name for the case list below.
constexpr std::int64_t kUnknown = -1000000;
const RangeFault kNoFault{};

// Cases traced: with an unchanged file, bytes=400000- with the ETag finishes the part. With a
// changed file, the same If-Range brings the new file whole. When the range is ignored, the whole
// answer restarts from zero. At the end, bytes=1048609- completes the file. A part shorter than
// its record restarts with no Range. 5000 junk bytes are cut back to 400000. A shifted or
// other-total partial answer is refused, then restarts bare. A weak ETag or date-only record sends
// the date, none a bare range. And 1048609 + 10 junk against an unknown total asks from 1048619,
// then restarts.
INSTANTIATE_TEST_SUITE_P(Cases, ResumeFromData,
                         ::testing::Values(ResumeCase{"continues_after_the_part",
                                                      400000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "etag",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=400000-", "$etag"}}},
                                           ResumeCase{"file_changed_restarts_with_the_new_file",
                                                      400000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "etag",
                                                      true,
                                                      kNoFault,
                                                      {{"bytes=400000-", "$etag"}}},
                                           ResumeCase{"range_ignored_restarts_from_zero",
                                                      400000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "etag",
                                                      false,
                                                      {RangeFaultKind::kIgnoreRange, 0},
                                                      {{"bytes=400000-", "$etag"}}},
                                           ResumeCase{"exactly_at_the_end_completes",
                                                      1024 * 1024 + 33,
                                                      "",
                                                      -1,
                                                      0,
                                                      "etag",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=1048609-", "$etag"}}},
                                           ResumeCase{"part_shorter_than_record_restarts",
                                                      100000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "etag",
                                                      false,
                                                      kNoFault,
                                                      {{"", ""}}},
                                           ResumeCase{"part_longer_than_record_is_cut",
                                                      400000,
                                                      std::string(5000, 'x'),
                                                      400000,
                                                      0,
                                                      "etag",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=400000-", "$etag"}}},
                                           ResumeCase{
                                               "partial_answer_from_another_offset_is_refused",
                                               400000,
                                               "",
                                               400000,
                                               0,
                                               "etag",
                                               false,
                                               {RangeFaultKind::kShiftedRange, 1000},
                                               {{"bytes=400000-", "$etag"}, {"", ""}}},
                                           ResumeCase{"partial_answer_of_another_total_is_refused",
                                                      400000,
                                                      "",
                                                      400000,
                                                      7,
                                                      "etag",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=400000-", "$etag"}, {"", ""}}},
                                           ResumeCase{"weak_etag_falls_back_to_the_date",
                                                      400000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "weak",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=400000-", "$date"}}},
                                           ResumeCase{"date_only",
                                                      400000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "date",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=400000-", "$date"}}},
                                           ResumeCase{"no_validators_sends_a_bare_range",
                                                      400000,
                                                      "",
                                                      400000,
                                                      0,
                                                      "none",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=400000-", ""}}},
                                           ResumeCase{"beyond_the_end_of_an_unknown_total_restarts",
                                                      1024 * 1024 + 33,
                                                      std::string(10, 'x'),
                                                      1024 * 1024 + 43,
                                                      kUnknown,
                                                      "none",
                                                      false,
                                                      kNoFault,
                                                      {{"bytes=1048619-", ""}, {"", ""}}}),
                         testing::CaseName);

// Two connections drop part way, and each retry continues from the bytes already written rather
// than from the start.
TEST(DownloadEngine, DroppedConnectionsAreRetriedFromTheBytesDone) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kFileSize, 3);
  server.SetFile("/d.flv", content);
  // 3,146,245 / 3 = 1,048,748 (integer division); the two drops leave 2,097,496 bytes done before
  // the third request.
  const std::int64_t third = static_cast<std::int64_t>(kFileSize / 3);
  // Each queued fault applies to one answer: the first and the second answer both drop after
  // `third` bytes of that answer, and the third answer runs to the end.
  server.QueueFaults({{RangeFaultKind::kDropAfter, third}, {RangeFaultKind::kDropAfter, third}});
  TempDir dir;
  const fs::path target = dir.path() / "d.flv";

  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Url("/d.flv"), target)));

  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
  ASSERT_EQ(failures.size(), 2u);
  for (const EngineEvent& e : failures) {
    EXPECT_EQ(e.extra, 1) << "a retry follows";
    EXPECT_EQ(e.value, 18) << "a connection dropped before the announced length";
  }
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(third) + "-");
  EXPECT_EQ(requests[2].range, "bytes=" + std::to_string(2 * third) + "-");
  // Retries use the same ETag guard in If-Range as a resume does.
  EXPECT_EQ(requests[2].ifRange, server.ETagOf("/d.flv"));
  // However many connections it takes, the total is reported only once.
  EXPECT_EQ(log.OfCode(kEventTotalLength).size(), 1u);
}

// Tasks that end failed without a byte received: nothing under the final name, no partial file
// left.
struct FailureCase {
  const char* name;
  RangeFault standing;
  bool noServer;
  std::size_t requests;  // how many requests the server sees (retryLimit 3: four tries)
  std::int32_t lastFailureValue;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class FailedTask : public ::testing::TestWithParam<FailureCase> {};

// Runs one failing task to its end and expects no connection-ended report, a final failure with no
// retry, and no file under either name.
TEST_P(FailedTask, EndsFailedWithNothingUnderTheFinalName) {
  const FailureCase& c = GetParam();
  RangeFileServer server;
  server.SetFile("/f.flv", testing::PatternBytes(200000, 4));
  server.SetStandingFault(c.standing);
  TempDir dir;
  const fs::path target = dir.path() / "f.flv";
  std::string address = server.Url("/f.flv");
  if (c.noServer) {
    // A port that was free a moment ago: nothing listens there.
    RangeFileServer gone;
    address = gone.Url("/f.flv");
  }

  TaskParam param = TestTask(address, target);
  // A short receive time-out, so the stalled case gives up each try after 300 ms.
  param.receiveTimeoutMs = 300;
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), param));

  EXPECT_EQ(log.Outcome(), kTaskFailed);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(PartOf(target)));
  // No connection ever ends normally in these cases; each one ends in a failure report.
  EXPECT_EQ(log.OfCode(kEventConnectionEnded).size(), 0u);
  const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures.back().extra, 0) << "no retry after the last failure";
  EXPECT_EQ(failures.back().value, c.lastFailureValue);
  // With no server there is no request log, so the tries are counted by their failure reports
  // instead.
  if (c.noServer) {
    EXPECT_EQ(failures.size(), 4u);
  } else {
    EXPECT_EQ(server.Requests().size(), c.requests);
  }
  // The task-ended report is always the last one, after the final failure.
  EXPECT_EQ(log.Events().back().code, kEventTaskEnded);
}

// 404 and 500 end after one request with no retry, while 503 is retried until four requests have
// been made. A stall, the head and then silence, fails with 28 each try and is also tried four
// times. Nothing listening fails with 7, and the server sees no request.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedTask,
    ::testing::Values(
        FailureCase{"not_found", {RangeFaultKind::kStatus, 404}, false, 1, 404},
        FailureCase{"server_error", {RangeFaultKind::kStatus, 500}, false, 1, 500},
        FailureCase{
            "unavailable_is_retried_then_fails", {RangeFaultKind::kStatus, 503}, false, 4, 503},
        // The stall: the head comes, then silence past the receive time-out, every time.
        FailureCase{"stalled_server", {RangeFaultKind::kHoldAfter, 0}, false, 4, 28},
        FailureCase{"nothing_listening", {}, true, 0, 7 /* CURLE_COULDNT_CONNECT */}),
    testing::CaseName);

// An https download is verified: with the extra CA that issued the server's certificate it
// arrives whole; trusting the system's store alone, or another CA, it fails at the handshake
// without a retry and leaves nothing behind.
TEST(DownloadEngine, HttpsDownloadsAreVerifiedAgainstTheExtraCa) {
  // One row per trust setup, with the outcome the task must end with.
  struct TlsCase {
    const char* name;
    std::string extraCaFile;
    std::int32_t outcome;
  };
  const std::vector<TlsCase> cases = {
      {"the issuing CA", testing::TestCaFile().string(), kTaskCompleted},
      {"the system's store alone", "", kTaskFailed},
      {"another CA", testing::UntrustedCaFile().string(), kTaskFailed},
  };
  const std::string content = testing::PatternBytes(250000, 8);
  // One TLS server, started once and used for all three cases.
  testing::HttpTestServer server(
      testing::RouteByTarget({{"/v.flv", testing::HttpReply(200, {}, content)}}),
      testing::TestServerTls());
  // Each case gets a fresh folder and its own engine, with the options built through RunToEnd.
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "v.flv";
    EngineOptions options = QuickRetries();
    options.extraCaFile = c.extraCaFile;
    EventLog log;
    ASSERT_TRUE(RunToEnd(log, options, TestTask(server.Address() + "/v.flv", target)));

    EXPECT_EQ(log.Outcome(), c.outcome);
    if (c.outcome == kTaskCompleted) {
      EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
    } else {
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(PartOf(target)));
      const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
      // Exactly one failure: a certificate that cannot be verified is not retried.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].value, 60 /* CURLE_PEER_FAILED_VERIFICATION */);
      EXPECT_EQ(failures[0].extra, 0);
    }
  }
}

// Retries that add bytes renew the tries: the task ends only after three tries in a row bring
// nothing new.
TEST(DownloadEngine, StallsAreRetriedFromTheBytesDoneAndProgressRenewsTheTries) {
  RangeFileServer server;
  server.SetFile("/s.flv", testing::PatternBytes(200000, 5));
  // Tries 1 and 4 bring 1000 bytes before the silence; every other try is silent at once.
  server.QueueFaults({{RangeFaultKind::kHoldAfter, 1000},
                      {RangeFaultKind::kHoldAfter, 0},
                      {RangeFaultKind::kHoldAfter, 0},
                      {RangeFaultKind::kHoldAfter, 1000}});
  // After the four queued answers, every further answer is silent from the start.
  server.SetStandingFault({RangeFaultKind::kHoldAfter, 0});
  TempDir dir;
  TaskParam param = TestTask(server.Url("/s.flv"), dir.path() / "s.flv");
  param.receiveTimeoutMs = 300;
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), param));  // three tries after a failure
  EXPECT_EQ(log.Outcome(), kTaskFailed);

  // Request 0 brings 1000 bytes; requests 1 and 2 bring none; request 3 brings 1000 more (2000
  // done) and renews the tries; requests 4 to 6 bring none, and the task ends.
  const std::vector<std::string> ranges = {
      "", "bytes=1000-", "bytes=1000-", "bytes=1000-", "bytes=2000-", "bytes=2000-", "bytes=2000-"};
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), ranges.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].range, ranges[i]) << "request " << i;
    if (i > 0) {
      // Every retry after the first request carries the ETag in If-Range.
      EXPECT_EQ(requests[i].ifRange, server.ETagOf("/s.flv"));
    }
  }
  const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
  // Every one of the seven requests ends in a failure report.
  ASSERT_EQ(failures.size(), ranges.size());
  for (const EngineEvent& e : failures) EXPECT_EQ(e.value, 28) << "a stall";
  // The bytes received stay for a later task, with the resume data that continues them.
  EXPECT_EQ(FileBytes(PartOf(dir.path() / "s.flv")),
            testing::PatternBytes(200000, 5).substr(0, 2000));
  const std::optional<ResumeRecord> kept =
      DecodeResumeData(FileBytes(testing::RecordOf(dir.path() / "s.flv")));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->doneLength, 2000);
}

// Connections that bring bytes but never let the file grow (the server ignores the range and
// stalls after a byte, every time) count as failures: the task ends.
TEST(DownloadEngine, ConnectionsThatNeverGrowTheFileEndTheTask) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(200000, 17);
  server.SetFile("/g.flv", content);
  // Every answer starts at byte 0, ignoring the range, sends one byte and then stalls.
  server.SetStandingFault({RangeFaultKind::kIgnoreRangeHoldAfter, 1});
  TempDir dir;
  TaskParam param = TestTask(server.Url("/g.flv"), dir.path() / "g.flv");
  param.receiveTimeoutMs = 300;
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), param));  // three tries after a failure
  EXPECT_EQ(log.Outcome(), kTaskFailed);
  // Four failures in a row end it: the first connection grew the file to its one byte, and
  // every later one only sent that byte again.
  EXPECT_EQ(server.Requests().size(), 4u);
  const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures.back().extra, 0);
  // The repeated first byte is not appended a second time; the partial file keeps one byte.
  EXPECT_EQ(FileBytes(PartOf(dir.path() / "g.flv")), content.substr(0, 1));
}

// The target exists: a free name is taken, the old file is never touched.
struct ExistingCase {
  const char* name;
  std::vector<std::string> existing;  // files already in the folder
  int answer;                         // the callback's answer to code 0
  std::string expectedName;           // "" when the task is to fail
};

void PrintTo(const ExistingCase& c, std::ostream* out) {
  *out << c.name;
}

class ExistingTarget : public ::testing::TestWithParam<ExistingCase> {};

// When the target already exists, the engine reports that first, takes the next free name or fails
// as the callback answers, and leaves every old file untouched.
TEST_P(ExistingTarget, NeverOverwrites) {
  const ExistingCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(300000, 6);
  server.SetFile("/e.flv", content);
  TempDir dir;
  // Each old file holds "old " plus its own name, so any overwrite shows.
  for (const std::string& name : c.existing) PutFileBytes(dir.path() / name, "old " + name);

  EventLog log;
  Download engine(QuickRetries());
  TaskParam param = TestTask(server.Url("/e.flv"), dir.path() / "课.flv");
  // The second argument is what the callback answers to the target-exists report.
  param.eventCallback = log.Callback(engine, c.answer);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(log.WaitForEnds());

  ASSERT_FALSE(log.Events().empty());
  EXPECT_EQ(log.Events().front().code, kEventTargetExists);
  for (const std::string& name : c.existing) {
    EXPECT_EQ(FileBytes(dir.path() / name), "old " + name) << name;
  }
  // On success exactly one file is added, so no partial file is left behind; on failure the folder
  // keeps only the old files.
  const std::size_t files = FolderNames(dir.path()).size();
  if (c.expectedName.empty()) {
    EXPECT_EQ(log.Outcome(), kTaskFailed);
    EXPECT_EQ(files, c.existing.size());
  } else {
    EXPECT_EQ(log.Outcome(), kTaskCompleted);
    EXPECT_EQ(Sha256OfFile(dir.path() / c.expectedName), Sha256Hex(content));
    EXPECT_EQ(files, c.existing.size() + 1);
  }
}

// Names go "课(1).flv", "课(2).flv" and so on. A name is skipped when the file or its ".part" file
// exists. An answer of 1 refuses the task.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingTarget,
    ::testing::Values(ExistingCase{"first_free_name", {"课.flv"}, 0, "课(1).flv"},
                      ExistingCase{"skips_taken_names", {"课.flv", "课(1).flv"}, 0, "课(2).flv"},
                      ExistingCase{"skips_names_with_a_partial_file",
                                   {"课.flv", "课(1).flv.part"},
                                   0,
                                   "课(2).flv"},
                      ExistingCase{"refused_by_the_callback", {"课.flv"}, 1, ""}),
    testing::CaseName);

// Starts that are refused return false at once, and none of them reports, makes a file or sends a
// request; the held task is not disturbed.
TEST(DownloadEngine, RefusedStartsReturnFalseAndReportNothing) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(500000, 7);
  server.SetFile("/h.flv", content);
  // The first answer holds after 1000 bytes, so the first task is still running while the refusals
  // are tried.
  server.QueueFaults({{RangeFaultKind::kHoldAfter, 1000}});
  TempDir dir;
  EventLog good;
  EventLog refused;
  Download engine(QuickRetries());
  TaskParam held = TestTask(server.Url("/h.flv"), dir.path() / "h.flv");
  held.eventCallback = good.Callback(engine);
  ASSERT_TRUE(engine.AddTask(held));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == 1000; }));

  struct Refusal {
    std::string address;
    std::string target;
  };
  const std::vector<Refusal> refusals = {
      {server.Url("/h.flv"), PathToUtf8(dir.path() / "second.flv")},  // a task is held
      {"", PathToUtf8(dir.path() / "x.flv")},
      {"file:///etc/passwd", PathToUtf8(dir.path() / "x.flv")},
      {"mms://127.0.0.1/x.flv", PathToUtf8(dir.path() / "x.flv")},
      {"rtsp://127.0.0.1/x.flv", PathToUtf8(dir.path() / "x.flv")},
      {"not an address", PathToUtf8(dir.path() / "x.flv")},
      {"http://", PathToUtf8(dir.path() / "x.flv")},
      {server.Url("/h.flv"), ""},
  };
  for (const Refusal& r : refusals) {
    // The target is set by hand after TestTask, so an empty target string can be tried as well.
    TaskParam param = TestTask(r.address, dir.path());
    param.localFile = r.target;
    param.eventCallback = refused.Callback(engine);
    EXPECT_FALSE(engine.AddTask(param)) << r.address << " -> " << r.target;
  }
  // Resume data that cannot be read.
  std::string damaged =
      EncodeResumeData(testing::RecordFor(server.Url("/h.flv"), dir.path() / "r.flv", 0, -1));
  // One bit of the middle byte of the encoded data is flipped; the result must be refused like
  // plain garbage.
  damaged[damaged.size() / 2] ^= 0x20;
  // Empty, garbage and damaged resume data are each refused.
  for (const std::string& data : {std::string(), std::string("garbage"), damaged}) {
    TaskParam param = TestTask("", dir.path() / "r.flv");
    param.eventCallback = refused.Callback(engine);
    EXPECT_FALSE(engine.ResumeTask(param, data));
  }

  // The held task goes on to its end; the refused starts never reported anything.
  server.ReleaseHeld();
  ASSERT_TRUE(good.WaitForEnds());
  EXPECT_EQ(good.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(dir.path() / "h.flv"), Sha256Hex(content));
  EXPECT_TRUE(refused.Events().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "x.flv"));
  EXPECT_FALSE(fs::exists(dir.path() / "second.flv"));
  // The refused starts sent nothing: the server saw only the held task's request.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(DownloadEngine, StopTaskWithoutATaskLeavesTheDataAlone) {
  RangeFileServer server;
  server.SetFile("/n.flv", testing::PatternBytes(1000, 8));
  TempDir dir;
  EventLog log;
  Download engine(QuickRetries());
  std::string data = "saved bytes";
  // With no task, StopTask returns false and leaves the string as it was.
  EXPECT_FALSE(engine.StopTask(data, 2));
  EXPECT_EQ(data, "saved bytes");

  // After a task that ended by itself there is nothing to stop either.
  TaskParam param = TestTask(server.Url("/n.flv"), dir.path() / "n.flv");
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(log.WaitForEnds());
  // A task that ended by itself leaves nothing to stop, and the string is again untouched.
  EXPECT_FALSE(engine.StopTask(data, 2));
  EXPECT_EQ(data, "saved bytes");
  EXPECT_EQ(engine.GetDoneLength(), 0);
  EXPECT_EQ(engine.GetSpeed(), 0);
}

TEST(DownloadEngine, TotalsOver2GiBDoNotWrap) {
  RangeFileServer server;
  // (3 << 30) + 5 = 3,221,225,477 bytes, more than an int32 holds.
  const std::int64_t size = (std::int64_t{3} << 30) + 5;
  server.SetSyntheticFile("/big.flv", size);
  // The first answer holds after 1 MiB (1,048,576 bytes), so the task can be stopped with a known
  // done length.
  server.QueueFaults({{RangeFaultKind::kHoldAfter, 1 << 20}});
  TempDir dir;
  const fs::path target = dir.path() / "big.flv";
  EventLog log;
  Download engine(QuickRetries());
  TaskParam param = TestTask(server.Url("/big.flv"), target);
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == (1 << 20); }));

  ASSERT_EQ(log.OfCode(kEventTotalLength).size(), 1u);
  // The int32 report value is capped at INT32_MAX rather than wrapping to a negative number, while
  // GetTotalLength below keeps the full 64-bit size.
  EXPECT_EQ(log.OfCode(kEventTotalLength)[0].value, INT32_MAX);
  EXPECT_EQ(engine.GetTotalLength(), size);
  std::string data;
  ASSERT_TRUE(engine.StopTask(data, 2));
  const std::optional<ResumeRecord> record = DecodeResumeData(data);
  ASSERT_TRUE(record.has_value());
  // The resume record keeps the full 64-bit total.
  EXPECT_EQ(record->totalLength, size);
  EXPECT_EQ(record->doneLength, 1 << 20);
  // The partial file holds exactly the first MiB of the synthetic file.
  EXPECT_EQ(FileBytes(PartOf(target)), testing::SyntheticBytes(0, 1 << 20));
}

TEST(DownloadEngine, ProxyFromTheRecordIsUsed) {
  // The proxy is a loopback server that serves the absolute address it is asked for.
  RangeFileServer proxy;
  const std::string content = testing::PatternBytes(70000, 9);
  // A request through a proxy names the full address, so the file is filed under the absolute
  // address.
  proxy.SetFile("http://video.kestrova.invalid/p.flv", content);
  TempDir dir;
  // The host is under .invalid, which never resolves, so the download can only succeed through the
  // proxy.
  TaskParam param = TestTask("http://video.kestrova.invalid/p.flv", dir.path() / "p.flv");
  // The proxy is given as host:port on loopback.
  param.httpProxy = "127.0.0.1:" + std::to_string(proxy.Port());
  param.referer = "http://www.kestrova.invalid/course/1";
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, QuickRetries(), param));
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(dir.path() / "p.flv"), Sha256Hex(content));
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // The task's referer reaches the server through the proxy unchanged.
  EXPECT_EQ(proxy.Requests()[0].referer, "http://www.kestrova.invalid/course/1");
}

}  // namespace
}  // namespace kestrova
