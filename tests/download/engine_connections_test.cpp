// A file fetched in pieces over several connections at once (field 6): the pieces land at their
// places in the one partial file, a stop and a resume fetch only what is missing, servers that
// cannot serve pieces get one connection, a file that changes starts again, and connections that
// fail leave their bytes to the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "download/download_engine.h"
#include "download/resume_data.h"
#include "engine_test_support.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::AskedRange;
using testing::EngineEvent;
using testing::EventLog;
using testing::ExpectRangesHold;
using testing::FileBytes;
using testing::ParseRange;
using testing::PartOf;
using testing::PieceOptions;
using testing::PutFileBytes;
using testing::RangeFault;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::RangeRequest;
using testing::RecordOf;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::WaitUntil;
namespace fs = std::filesystem;

constexpr std::int64_t kSize = 3 * 1024 * 1024 + 517;

// Small pieces, so that files of a few MiB are split.
constexpr std::int64_t kSmallestPiece = 64 * 1024;

TaskParam PiecesTask(std::string address, const fs::path& target, int connections = 4) {
  TaskParam param = testing::TestTask(std::move(address), target);
  param.connections = connections;
  return param;
}

// The first answer of each of four connections stops after these many bytes until released, so
// that the four are open at once and the bytes done are known.
const std::vector<std::int64_t> kHeld = {100000, 90000, 80000, 70000};
constexpr std::int64_t kHeldSum = 340000;

void QueueHolds(RangeFileServer& server) {
  std::vector<RangeFault> faults;
  for (const std::int64_t amount : kHeld) faults.push_back({RangeFaultKind::kHoldAfter, amount});
  server.QueueFaults(faults);
}

TEST(SeveralConnections, FetchPiecesAtOnceIntoOneFile) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kSize, 51);
  server.SetFile("/m.flv", content);
  QueueHolds(server);
  TempDir dir;
  const fs::path target = dir.path() / "第5课.flv";

  EventLog log;
  Download engine(PieceOptions(kSmallestPiece));
  TaskParam param = PiecesTask(server.Url("/m.flv"), target);
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(WaitUntil(
      [&] { return engine.GetDoneLength() == kHeldSum && server.OpenConnections() == 4; }));
  // Progress and speed count every connection.
  EXPECT_EQ(engine.GetSpeed(), kHeldSum);
  EXPECT_EQ(engine.GetTotalLength(), kSize);

  // The resume data as it stands: one range per connection, each holding the server's bytes.
  std::string data;
  ASSERT_TRUE(engine.CurrentResumeData(data));
  const std::optional<ResumeRecord> record = DecodeResumeData(data);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->doneLength, kHeldSum);
  const std::vector<ByteRange> ranges = DoneRangesOf(*record);
  ASSERT_EQ(ranges.size(), 4u);
  std::multiset<std::int64_t> lengths;
  for (const ByteRange& r : ranges) lengths.insert(r.end - r.begin);
  EXPECT_EQ(lengths, std::multiset<std::int64_t>(kHeld.begin(), kHeld.end()));
  ExpectRangesHold(FileBytes(PartOf(target)), content, ranges);
  EXPECT_FALSE(fs::exists(target));

  server.ReleaseHeld();
  ASSERT_TRUE(log.WaitForEnds());
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_FALSE(fs::exists(PartOf(target)));
  EXPECT_FALSE(fs::exists(RecordOf(target)));

  // The events keep their meaning: the total once and first, data reports adding up to the
  // file from all four connections, one normal end right before the end report.
  const std::vector<EngineEvent> events = log.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front().code, kEventTotalLength);
  ASSERT_EQ(log.OfCode(kEventTotalLength).size(), 1u);
  EXPECT_EQ(log.OfCode(kEventTotalLength)[0].value, static_cast<std::int32_t>(kSize));
  std::int64_t sum = 0;
  std::int64_t lastDone = 0;
  std::set<std::int32_t> sources;
  for (const EngineEvent& e : log.OfCode(kEventDataArrived)) {
    sum += e.value;
    EXPECT_GE(e.done, lastDone);
    lastDone = e.done;
    sources.insert(e.source);
  }
  EXPECT_EQ(sum, kSize);
  EXPECT_EQ(lastDone, kSize);
  EXPECT_EQ(sources, (std::set<std::int32_t>{1, 2, 3, 4}));
  ASSERT_EQ(log.OfCode(kEventConnectionEnded).size(), 1u);
  EXPECT_EQ(events[events.size() - 2].code, kEventConnectionEnded);
  EXPECT_EQ(events.back().code, kEventTaskEnded);
  EXPECT_TRUE(log.OfCode(kEventConnectionFailed).empty());

  // The first request asks for the file from its start to learn whether pieces work; every
  // later one asks for a piece under the file's validator. The first four pieces share the
  // file in parts of one size.
  const std::vector<RangeRequest> requests = server.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].range, "bytes=0-");
  EXPECT_EQ(requests[0].ifRange, "");
  std::vector<std::int64_t> starts;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::optional<AskedRange> asked = ParseRange(requests[i].range);
    ASSERT_TRUE(asked.has_value()) << "request " << i;
    if (i > 0) {
      EXPECT_EQ(requests[i].ifRange, server.ETagOf("/m.flv")) << "request " << i;
    }
    if (i < 4) starts.push_back(asked->first);
  }
  std::sort(starts.begin(), starts.end());
  starts.push_back(kSize);
  std::int64_t shortest = kSize;
  std::int64_t longest = 0;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    shortest = std::min(shortest, starts[i + 1] - starts[i]);
    longest = std::max(longest, starts[i + 1] - starts[i]);
  }
  EXPECT_LE(longest - shortest, 4) << "four parts of one size";
}

// A multi-connection transfer stopped half-way, continued by a later task: only the missing
// bytes are fetched, each once, whichever way the task finds the stopped one's state.
struct PiecesResumeCase {
  const char* name;
  bool resumeData;  // ResumeTask with the stop's resume data; else AddTask reads the record beside
  int connections;  // of the continuing task
};

void PrintTo(const PiecesResumeCase& c, std::ostream* out) {
  *out << c.name;
}

class PiecesResume : public ::testing::TestWithParam<PiecesResumeCase> {};

TEST_P(PiecesResume, FetchesOnlyTheMissingBytes) {
  const PiecesResumeCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(kSize, 52);
  server.SetFile("/r.flv", content);
  QueueHolds(server);
  TempDir dir;
  const fs::path target = dir.path() / "r.flv";

  std::string data;
  {
    EventLog log;
    Download engine(PieceOptions(kSmallestPiece));
    TaskParam param = PiecesTask(server.Url("/r.flv"), target);
    param.eventCallback = log.Callback(engine);
    ASSERT_TRUE(engine.AddTask(param));
    ASSERT_TRUE(WaitUntil(
        [&] { return engine.GetDoneLength() == kHeldSum && server.OpenConnections() == 4; }));
    ASSERT_TRUE(engine.StopTask(data, 2));
    ASSERT_TRUE(log.WaitForEnds());
    EXPECT_EQ(log.Outcome(), kTaskStopped);
    EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }))
        << "the stop let go of every connection";
  }
  const std::optional<ResumeRecord> stopped = DecodeResumeData(data);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->doneLength, kHeldSum);
  const std::vector<ByteRange> done = DoneRangesOf(*stopped);
  ASSERT_EQ(done.size(), 4u);
  ExpectRangesHold(FileBytes(PartOf(target)), content, done);
  const std::optional<ResumeRecord> beside = DecodeResumeData(FileBytes(RecordOf(target)));
  ASSERT_TRUE(beside.has_value());
  EXPECT_EQ(DoneRangesOf(*beside), done);

  // No piece is split now, so each missing range is asked for exactly once.
  const std::size_t before = server.Requests().size();
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, PieceOptions(std::int64_t{1} << 40),
                       PiecesTask(server.Url("/r.flv"), target, c.connections),
                       c.resumeData ? std::optional<std::string>(data) : std::nullopt));
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  EXPECT_FALSE(fs::exists(PartOf(target)));
  EXPECT_FALSE(fs::exists(RecordOf(target)));

  const std::vector<RangeRequest> requests = server.Requests();
  ASSERT_GT(requests.size(), before);
  std::int64_t served = 0;
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::optional<AskedRange> asked = ParseRange(requests[i].range);
    ASSERT_TRUE(asked.has_value()) << "request " << i;
    EXPECT_EQ(requests[i].ifRange, server.ETagOf("/r.flv")) << "request " << i;
    const std::int64_t last = asked->last < 0 ? kSize - 1 : asked->last;
    for (const ByteRange& r : done) {
      EXPECT_TRUE(last < r.begin || asked->first >= r.end)
          << requests[i].range << " asks for bytes already done";
    }
    served += requests[i].bodyBytes;
  }
  EXPECT_EQ(served, kSize - kHeldSum) << "every missing byte served once, nothing more";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PiecesResume,
    ::testing::Values(PiecesResumeCase{"resume_data_handed_back", true, 4},
                      PiecesResumeCase{"record_beside_the_partial_file", false, 4},
                      PiecesResumeCase{"one_connection_fetches_the_gaps", true, 1}),
    testing::CaseName);

// Files that cannot be proved to come in pieces of one version are fetched whole over one
// connection.
struct OneConnectionCase {
  const char* name;
  std::int64_t size;
  bool validators;
  RangeFault standing;
  std::int32_t speedLimit;  // field 7
  std::string range;        // the one request's Range
};

void PrintTo(const OneConnectionCase& c, std::ostream* out) {
  *out << c.name;
}

class OneConnection : public ::testing::TestWithParam<OneConnectionCase> {};

TEST_P(OneConnection, FetchesTheWholeFile) {
  const OneConnectionCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(static_cast<std::size_t>(c.size), 53);
  server.SetFile("/o.flv", content);
  server.SetValidators(c.validators, c.validators);
  server.SetStandingFault(c.standing);
  TempDir dir;
  const fs::path target = dir.path() / "o.flv";
  TaskParam param = PiecesTask(server.Url("/o.flv"), target);
  param.speedLimit = c.speedLimit;
  EventLog log;
  ASSERT_TRUE(RunToEnd(log, PieceOptions(kSmallestPiece), param));
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].range, c.range);
  EXPECT_EQ(server.PeakOpenConnections(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneConnection,
    ::testing::Values(
        OneConnectionCase{
            "server_ignores_ranges", kSize, true, {RangeFaultKind::kIgnoreRange, 0}, 0, "bytes=0-"},
        OneConnectionCase{"no_validator", kSize, false, {}, 0, "bytes=0-"},
        OneConnectionCase{"too_small_to_split", 100000, true, {}, 0, "bytes=0-"},
        // A limited task asks for the whole file as one connection does.
        OneConnectionCase{"speed_limit", 600000, true, {}, 4000000, ""}),
    testing::CaseName);

// The server's file is replaced while the first answer runs, before the pieces are asked for:
// the whole file starts again over one connection and ends as the new file, with no byte of the
// old one.
struct ChangedCase {
  const char* name;
  std::int64_t newSize;
  RangeFault standing;  // how the server treats the pieces' If-Range
};

void PrintTo(const ChangedCase& c, std::ostream* out) {
  *out << c.name;
}

class ChangedFile : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(ChangedFile, StartsAgainWithTheNewFile) {
  const ChangedCase& c = GetParam();
  RangeFileServer server;
  const std::string old = testing::PatternBytes(kSize, 54);
  const std::string fresh = testing::PatternBytes(static_cast<std::size_t>(c.newSize), 55);
  server.SetFile("/c.flv", old);
  const std::string oldETag = server.ETagOf("/c.flv");
  server.QueueFaults({{RangeFaultKind::kHoldAfter, 100000}});
  server.ReplaceFileAtRequest(2, "/c.flv", fresh);
  server.SetStandingFault(c.standing);
  TempDir dir;
  const fs::path target = dir.path() / "c.flv";
  EventLog log;
  ASSERT_TRUE(
      RunToEnd(log, PieceOptions(kSmallestPiece), PiecesTask(server.Url("/c.flv"), target)));

  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(fresh));
  ASSERT_FALSE(log.OfCode(kEventTotalLength).empty());
  EXPECT_EQ(log.OfCode(kEventTotalLength).back().value, static_cast<std::int32_t>(c.newSize));
  const std::vector<RangeRequest> requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].ifRange, oldETag) << "the first piece is asked for the old version";
  // One request, after the pieces, asks for the whole file without a range or a validator
  // (the server may see a piece request dropped at the restart after it); the connections that
  // asked for pieces have let go.
  std::size_t whole = 0;
  for (const RangeRequest& r : requests) whole += r.range.empty() && r.ifRange.empty() ? 1 : 0;
  EXPECT_EQ(whole, 1u);
  EXPECT_TRUE(WaitUntil([&] { return server.OpenConnections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedFile,
    ::testing::Values(
        // The server answers the pieces' If-Range with the whole new file.
        ChangedCase{"whole_new_file_for_a_piece", kSize - 1000, {}},
        // A server that ignores If-Range sends a piece of the new version, with its validator
        // or with another length.
        ChangedCase{"piece_of_another_version", kSize, {RangeFaultKind::kIgnoreIfRange, 0}},
        ChangedCase{"piece_of_another_length", kSize + 5000, {RangeFaultKind::kIgnoreIfRange, 0}}),
    testing::CaseName);

// Connections that fail while others run: the failing one tries again from its own bytes (or
// gives up and leaves them to the others), the task goes on and the file is right.
struct UnreliableCase {
  const char* name;
  std::int64_t size;
  // Requests for pieces that begin in [regionFrom, regionTo) of the file get `regionFault`.
  double regionFrom;  // a fraction of the size
  std::int64_t regionBytes;
  RangeFault regionFault;
  int mostConnections;          // the server's limit; 0 none
  std::int64_t bytesPerSecond;  // per connection; 0 as fast as it can
  std::int32_t failureValue;    // of every code 9
};

void PrintTo(const UnreliableCase& c, std::ostream* out) {
  *out << c.name;
}

class UnreliableConnections : public ::testing::TestWithParam<UnreliableCase> {};

TEST_P(UnreliableConnections, TheOthersFinishTheFile) {
  const UnreliableCase& c = GetParam();
  RangeFileServer server;
  const std::string content = testing::PatternBytes(static_cast<std::size_t>(c.size), 56);
  server.SetFile("/u.flv", content);
  const auto from = static_cast<std::int64_t>(static_cast<double>(c.size) * c.regionFrom);
  server.SetRegionFault(from, from + c.regionBytes, c.regionFault);
  server.SetMostConnections(c.mostConnections);
  server.SetBytesPerSecond(c.bytesPerSecond);
  TempDir dir;
  const fs::path target = dir.path() / "u.flv";
  EventLog log;  // three tries after a failure
  ASSERT_TRUE(
      RunToEnd(log, PieceOptions(kSmallestPiece), PiecesTask(server.Url("/u.flv"), target)));

  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
  const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
  EXPECT_GE(failures.size(), 4u);
  for (const EngineEvent& e : failures) {
    EXPECT_EQ(e.value, c.failureValue);
    EXPECT_EQ(e.extra, 1) << "its bytes are tried again";
  }
  for (const RangeRequest& r : server.Requests()) {
    if (r.range != "bytes=0-") {
      EXPECT_EQ(r.ifRange, server.ETagOf("/u.flv")) << r.range;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreliableConnections,
    ::testing::Values(
        // The connection of the piece from the middle is dropped every 30000 bytes; each time
        // it has made the file longer, so it goes on until it is past the region.
        UnreliableCase{"one_connection_dropped_again_and_again", kSize, 0.5 - 0.001, 400000,
                       RangeFault{RangeFaultKind::kDropAfter, 30000}, 0, 2000000,
                       18 /* CURLE_PARTIAL_FILE */},
        // A server that serves two connections at once refuses the others until they give up;
        // the two fetch their bytes too.
        UnreliableCase{"server_takes_two_connections_at_once", 1024 * 1024, 0, 0, RangeFault{}, 2,
                       500000, 503}),
    testing::CaseName);

// Resume data written by a one-connection transfer (the file's first bytes, the first format
// version) is continued by several connections, none asking for the bytes it counts.
TEST(SeveralConnections, ContinueResumeDataOfOneConnection) {
  RangeFileServer server;
  const std::string content = testing::PatternBytes(2 * 1024 * 1024, 57);
  server.SetFile("/v1.flv", content);
  TempDir dir;
  const fs::path target = dir.path() / "v1.flv";
  constexpr std::int64_t kDone = 300000;
  PutFileBytes(PartOf(target), content.substr(0, kDone));
  const std::string data = EncodeResumeData(
      testing::RecordFor(server.Url("/v1.flv"), target, kDone,
                         static_cast<std::int64_t>(content.size()), server.ETagOf("/v1.flv")));
  ASSERT_EQ(data[8], '\x01') << "the first format version";
  // The first answer waits until the others have asked for their pieces.
  server.QueueFaults({{RangeFaultKind::kHoldAfter, 1000}});

  EventLog log;
  Download engine(PieceOptions(kSmallestPiece));
  TaskParam param = PiecesTask(server.Url("/v1.flv"), target);
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.ResumeTask(param, data));
  ASSERT_TRUE(WaitUntil([&] { return server.Requests().size() >= 4; }));
  server.ReleaseHeld();
  ASSERT_TRUE(log.WaitForEnds());
  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));

  const std::vector<RangeRequest> requests = server.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(kDone) + "-");
  for (const RangeRequest& r : requests) {
    const std::optional<AskedRange> asked = ParseRange(r.range);
    ASSERT_TRUE(asked.has_value());
    EXPECT_GE(asked->first, kDone) << r.range;
    EXPECT_EQ(r.ifRange, server.ETagOf("/v1.flv")) << r.range;
  }
}

}  // namespace
}  // namespace kestrova
