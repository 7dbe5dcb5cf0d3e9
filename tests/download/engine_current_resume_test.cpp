// The resume data of a running task, handed out without stopping it: what the download worker
// saves every few seconds so that a killed program continues its lesson with a correct file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "download/download_engine.h"
#include "download/resume_data.h"
#include "engine_test_support.h"
#include "state/files.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::EventLog;
using testing::FileBytes;
using testing::PartOf;
using testing::PieceOptions;
using testing::QuickRetries;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestTask;
using testing::WaitUntil;
namespace fs = std::filesystem;

TEST(CurrentResumeData, DescribesTheHeldTaskWithoutDisturbingIt) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(900000, 21);
  server.SetFile("/c.flv", content);
  constexpr std::int64_t kHeldAt = 300000;
  server.QueueFaults({{RangeFaultKind::kHoldAfter, kHeldAt}});
  TempDir dir;
  const fs::path target = dir.path() / "第2课.flv";

  EventLog log;
  Download engine(QuickRetries());
  std::string data = "saved earlier";
  EXPECT_FALSE(engine.CurrentResumeData(data)) << "no task yet";
  EXPECT_EQ(data, "saved earlier");

  TaskParam param = TestTask(server.Url("/c.flv"), target);
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == kHeldAt; }));

  ASSERT_TRUE(engine.CurrentResumeData(data));
  const std::optional<ResumeRecord> record = DecodeResumeData(data);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->address, server.Url("/c.flv"));
  EXPECT_EQ(record->targetFile, PathToUtf8(target));
  EXPECT_EQ(record->partFile, PathToUtf8(PartOf(target)));
  EXPECT_EQ(record->doneLength, kHeldAt);
  EXPECT_EQ(record->totalLength, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(record->etag, server.ETagOf("/c.flv"));
  EXPECT_EQ(record->lastModified, server.LastModifiedOf("/c.flv"));
  EXPECT_EQ(FileBytes(PartOf(target)), content.substr(0, kHeldAt));

  // The transfer goes on as if nothing had been asked: one request, the whole file, completed.
  server.ReleaseHeld();
  ASSERT_TRUE(log.WaitForEnds());
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(log.OfCode(kEventConnectionFailed).size(), 0u);

  std::string after = "kept";
  EXPECT_FALSE(engine.CurrentResumeData(after)) << "the task has ended";
  EXPECT_EQ(after, "kept");
}

TEST(CurrentResumeData, NothingAfterAStop) {
  RangeFileServer server;
  server.SetFile("/s.flv", testing::PatternBytes(500000, 22));
  server.QueueFaults({{RangeFaultKind::kHoldAfter, 1000}});
  TempDir dir;
  EventLog log;
  Download engine(QuickRetries());
  TaskParam param = TestTask(server.Url("/s.flv"), dir.path() / "s.flv");
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetDoneLength() == 1000; }));
  std::string stopped;
  ASSERT_TRUE(engine.StopTask(stopped, 2));
  std::string current = "kept";
  EXPECT_FALSE(engine.CurrentResumeData(current));
  EXPECT_EQ(current, "kept");
  ASSERT_TRUE(log.WaitForEnds());
}

// Over one connection and over several: what differs between the cases of this file.
struct ConnectionsCase {
  const char* name;
  int connections;
};

void PrintTo(const ConnectionsCase& c, std::ostream* out) {
  *out << c.name;
}

const auto kConnectionsCases =
    ::testing::Values(ConnectionsCase{"one_connection", 1}, ConnectionsCase{"four_connections", 4});

// Small pieces, so that the files of these tests are split.
constexpr std::int64_t kSmallestPiece = 32 * 1024;

// The partial file (or, once complete, the file) read after the record holds the server's bytes
// in every range the record counts.
void ExpectRecordTrue(const ResumeRecord& record, const fs::path& target,
                      const std::string& content) {
  std::string onDisk = FileBytes(PartOf(target));
  if (!fs::exists(PartOf(target))) onDisk = FileBytes(target);
  testing::ExpectRangesHold(onDisk, content, DoneRangesOf(record));
}

class RecordsWhileRunning : public ::testing::TestWithParam<ConnectionsCase> {};

// Taken again and again while the bytes flow and across a retry: every record counts only bytes
// that are in the partial file, and they are the server's bytes.
TEST_P(RecordsWhileRunning, NeverCountBytesThatAreNotInThePartialFile) {
  const ConnectionsCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(700000, 23);
  server.SetFile("/f.flv", content);
  // The one connection breaks off once; of several, the one whose piece begins in the middle.
  if (c.connections == 1) {
    server.QueueFaults({{RangeFaultKind::kDropAfter, 250000}});
  } else {
    server.SetRegionFault(330000, 370000, {RangeFaultKind::kDropAfter, 50000});
  }
  server.SetBytesPerSecond(400000 / c.connections);  // about two seconds of transfer to look at
  TempDir dir;
  const fs::path target = dir.path() / "f.flv";
  EventLog log;
  Download engine(PieceOptions(kSmallestPiece));
  TaskParam param = TestTask(server.Url("/f.flv"), target);
  param.connections = c.connections;
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));

  std::int64_t largestSeen = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + testing::kHangGuard;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    ended = !log.OfCode(kEventTaskEnded).empty();
    std::string data;
    if (!engine.CurrentResumeData(data)) continue;
    const std::optional<ResumeRecord> record = DecodeResumeData(data);
    ASSERT_TRUE(record.has_value());
    // Read after the record: the file may only have grown, or been completed, since.
    ExpectRecordTrue(*record, target, content);
    if (record->doneLength > 0) {
      EXPECT_FALSE(record->etag.empty() && record->lastModified.empty())
          << "counted bytes come with the validators that guard them";
    }
    largestSeen = std::max(largestSeen, record->doneLength);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended) << "no end report within the hang guard";
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_EQ(log.OfCode(kEventConnectionFailed).size(), 1u) << "the transfer went through a retry";
  EXPECT_GT(largestSeen, 250000) << "records were taken while the file grew";
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordsWhileRunning, kConnectionsCases, testing::CaseName);

class RecordOfAKilledProgram : public ::testing::TestWithParam<ConnectionsCase> {};

// The program is killed (SIGKILL) in the middle of a lesson; the last record it saved continues
// the file in a new process to the server's exact bytes, asking for none of the bytes it counts.
TEST_P(RecordOfAKilledProgram, ContinuesTheFile) {
  const ConnectionsCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(2 * 1024 * 1024, 24);
  server.SetFile("/k.flv", content);
  TempDir dir;
  const fs::path target = dir.path() / "k.flv";
  const fs::path saved = dir.path() / "download.dat";
  server.SetBytesPerSecond(400000 / c.connections);
  TaskParam param = TestTask(server.Url("/k.flv"), target);
  param.connections = c.connections;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The killed program: saves its record every few milliseconds, written whole as the
    // download worker writes it.
    Download engine(PieceOptions(kSmallestPiece));
    if (!engine.AddTask(param)) ::_exit(2);
    for (;;) {
      std::string data;
      if (engine.CurrentResumeData(data)) WriteBytesFile(saved, data);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Once the record shows some bytes, the program dies.
  const bool recorded = WaitUntil([&] {
    const std::optional<ResumeRecord> record = DecodeResumeData(FileBytes(saved));
    return record && record->doneLength >= 300000;
  });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(recorded);
  server.SetBytesPerSecond(0);

  const std::string data = FileBytes(saved);
  const std::optional<ResumeRecord> record = DecodeResumeData(data);
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(fs::exists(target));
  ExpectRecordTrue(*record, target, content);
  EXPECT_EQ(DoneRangesOf(*record).size(), static_cast<std::size_t>(c.connections))
      << "a range for each connection";
  const std::size_t before = server.Requests().size();
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, PieceOptions(kSmallestPiece), param, data));
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  const std::vector<testing::RangeRequest> requests = server.Requests();
  ASSERT_GT(requests.size(), before);
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::string& range = requests[i].range;
    const std::optional<testing::AskedRange> asked = testing::ParseRange(range);
    ASSERT_TRUE(asked.has_value()) << range;
    const std::int64_t last =
        asked->last < 0 ? static_cast<std::int64_t>(content.size()) - 1 : asked->last;
    for (const ByteRange& r : DoneRangesOf(*record)) {
      EXPECT_TRUE(last < r.begin || asked->first >= r.end)
          << range << " asks for bytes counted done";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordOfAKilledProgram, kConnectionsCases, testing::CaseName);

}  // namespace
}  // namespace kestrova
