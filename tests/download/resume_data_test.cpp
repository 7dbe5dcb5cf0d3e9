#include "download/resume_data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace kestrova {
namespace {

ResumeRecord SampleRecord() {
  ResumeRecord record;
  record.address = "https://video.kestrova.example/v/7.flv?sig=a%2Fb&t=1";
  record.targetFile = "/data/download/课程/第7课.flv";
  record.partFile = "/data/download/课程/第7课.flv.part";
  record.totalLength = (std::int64_t{5} << 32) + 17;  // over 4 GiB: no 32-bit field would do
  record.doneLength = (std::int64_t{3} << 32) + 9;
  record.etag = "\"abc-123\"";
  record.lastModified = "Wed, 02 Dec 2026 08:00:00 GMT";
  return record;
}

// The saved bytes of every format version must stay readable by every later engine: the first
// version's (the file's first bytes done) and the second's (pieces of several connections).
TEST(ResumeData, ReadsTheFixtureOfEveryVersion) {
  ResumeRecord first;
  first.address = "http://127.0.0.1:8080/videos/lesson-3.flv";
  first.targetFile = "/home/user/Kestrova/download/数据结构/第3课 链表.flv";
  first.partFile = first.targetFile + ".part";
  first.totalLength = 5000000000;
  first.doneLength = 2500000123;
  first.etag = "\"5f2c-12a05f200\"";
  first.lastModified = "Tue, 01 Dec 2026 10:00:00 GMT";
  ResumeRecord second;
  second.address = "http://127.0.0.1:8080/videos/lesson-4.flv";
  second.targetFile = "/home/user/Kestrova/download/数据结构/第4课 树.flv";
  second.partFile = second.targetFile + ".part";
  second.totalLength = 5000000000;
  SetDoneRanges(second, {{0, 1000000000},
                         {1250000000, 2000000000},
                         {2500000000, 2600000123},
                         {3750000000, 4000000000}});
  second.etag = "\"5f2d-12a05f200\"";
  second.lastModified = "Wed, 02 Dec 2026 10:00:00 GMT";
  ASSERT_EQ(second.doneLength, 2100000123);

  for (const auto& [file, expected] :
       {std::pair{"resume_v1.bin", first}, {"resume_v2.bin", second}}) {
    SCOPED_TRACE(file);
    const std::string bytes =
        testing::FileBytes(std::filesystem::path(KESTROVA_TEST_DATA_DIR) / "download" / file);
    ASSERT_FALSE(bytes.empty());
    const std::optional<ResumeRecord> record = DecodeResumeData(bytes);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(*record, expected);
  }
}

TEST(ResumeData, RoundTripKeepsEveryField) {
  const ResumeRecord record = SampleRecord();
  const std::optional<ResumeRecord> back = DecodeResumeData(EncodeResumeData(record));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);

  ResumeRecord unknownTotal = record;
  unknownTotal.totalLength = -1;
  unknownTotal.etag.clear();
  EXPECT_EQ(DecodeResumeData(EncodeResumeData(unknownTotal)), unknownTotal);

  ResumeRecord pieces = record;
  SetDoneRanges(pieces, {{100, 200}, {5000, 9000}, {record.totalLength - 7, record.totalLength}});
  EXPECT_EQ(pieces.doneLength, 100 + 4000 + 7);
  EXPECT_EQ(DecodeResumeData(EncodeResumeData(pieces)), pieces);
}

std::uint32_t VersionOf(const std::string& bytes) {
  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i)
    version |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
  return version;
}

// Bytes done that are the file's first ones keep the first version, which engines that know no
// other can continue; anything else needs the second, which those engines refuse rather than
// read as a prefix.
TEST(ResumeData, WritesTheFirstVersionWhenTheBytesDoneAreAPrefix) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    std::uint32_t version;
  };
  const std::vector<Case> cases = {
      {"nothing done", {}, 1},
      {"the first bytes", {{0, 12345}}, 1},
      {"the first bytes and more", {{0, 10}, {20, 30}}, 2},
      {"bytes after a gap", {{10, 20}}, 2},
  };
  for (const Case& c : cases) {
    ResumeRecord record = SampleRecord();
    SetDoneRanges(record, c.ranges);
    const std::string bytes = EncodeResumeData(record);
    EXPECT_EQ(VersionOf(bytes), c.version) << c.name;
    const std::optional<ResumeRecord> back = DecodeResumeData(bytes);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(DoneRangesOf(*back), c.ranges) << c.name;
  }
}

// The low `size` bytes of `value`, least significant first, as the format stores integers.
std::string LittleEndian(std::uint64_t value, int size) {
  std::string bytes;
  for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}

// Appends a field and fixes the checksum, as a later writer would.
std::string WithField(std::string bytes, std::uint16_t tag, const std::string& value) {
  bytes.resize(bytes.size() - 4);
  bytes += LittleEndian(tag, 2) + LittleEndian(value.size(), 4) + value;
  return bytes + LittleEndian(Crc32(bytes), 4);
}

// Changes bytes of the body at `at` and fixes the checksum, so that only the change is wrong.
std::string Patched(std::string bytes, std::size_t at, const std::string& replacement) {
  bytes.resize(bytes.size() - 4);
  bytes.replace(at, replacement.size(), replacement);
  return bytes + LittleEndian(Crc32(bytes), 4);
}

std::string WithVersion(const std::string& bytes, std::uint32_t version) {
  return Patched(bytes, 8, LittleEndian(version, 4));
}

TEST(ResumeData, SkipsFieldsItDoesNotKnow) {
  const ResumeRecord record = SampleRecord();
  const std::optional<ResumeRecord> back =
      DecodeResumeData(WithField(EncodeResumeData(record), 900, "a later field"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);
}

// A second-version record of `done` bytes of `total` whose ranges field holds `ranges` (pairs of
// first byte and end), as a writer would write it.
std::string WithRanges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges,
                       std::int64_t done, std::int64_t total = 1000) {
  ResumeRecord record = SampleRecord();
  record.totalLength = total;
  record.doneLength = done;
  std::string value;
  for (const auto& [first, end] : ranges) {
    value += LittleEndian(static_cast<std::uint64_t>(first), 8) +
             LittleEndian(static_cast<std::uint64_t>(end), 8);
  }
  return WithField(WithVersion(EncodeResumeData(record), 2), 8, value);
}

TEST(ResumeData, RefusesWhatItCannotTrust) {
  const std::string good = EncodeResumeData(SampleRecord());
  ASSERT_TRUE(DecodeResumeData(WithRanges({{100, 200}, {300, 400}}, 200)).has_value())
      << "the helper's own record is good";
  ResumeRecord doneBeyondTotal = SampleRecord();
  doneBeyondTotal.doneLength = doneBeyondTotal.totalLength + 1;
  ResumeRecord noPart = SampleRecord();
  noPart.partFile.clear();
  ResumeRecord negative = SampleRecord();
  negative.doneLength = -5;
  std::string flipped = good;
  flipped[20] ^= 0x01;
  std::string badMagic = good;
  badMagic[0] = 'X';

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"text", "n=3&t=lesson&u=http://x"},
      {"cut short", good.substr(0, good.size() - 9)},
      {"one bit changed", flipped},
      {"wrong magic", badMagic},
      {"a later version", WithVersion(good, kResumeDataVersion + 1)},
      {"version zero", WithVersion(good, 0)},
      // The first field (at byte 12: tag, then length) claims more bytes than there are.
      {"field longer than the data", Patched(good, 14, std::string(4, '\x7F'))},
      {"done beyond the total", EncodeResumeData(doneBeyondTotal)},
      {"no partial file", EncodeResumeData(noPart)},
      {"negative done", EncodeResumeData(negative)},
      {"integer of the wrong size", WithField(good, 5, "1234")},
      {"ranges out of order", WithRanges({{300, 400}, {100, 200}}, 200)},
      {"ranges overlapping", WithRanges({{100, 300}, {200, 400}}, 300)},
      {"ranges touching", WithRanges({{100, 200}, {200, 400}}, 300)},
      {"an empty range", WithRanges({{100, 100}, {300, 400}}, 100)},
      {"a range beyond the total", WithRanges({{100, 200}, {900, 1001}}, 201)},
      {"a range before the file", WithRanges({{-5, 200}}, 205)},
      {"ranges not adding up to the bytes done", WithRanges({{100, 200}, {300, 400}}, 201)},
      {"ranges of an unknown total", WithRanges({{100, 200}}, 100, -1)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodeResumeData(c.bytes).has_value()) << c.name;
  }
}

TEST(ResumeData, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
}

}  // namespace
}  // namespace kestrova
