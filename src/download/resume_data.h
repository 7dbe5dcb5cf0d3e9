#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bytes a stopped transfer leaves behind so that a later task can continue it. The program
// stores them as they are (data/download.dat) and hands them back unchanged; the engine also
// keeps them beside the ".part" of a task that failed or was stopped with bytes on disk. The
// file names in them only tell which target they belong to: the engine never opens them.
//
// Layout (all integers little-endian):
//   8 bytes   magic "KSTRESUM"
//   u32       format version (1)
//   fields    each: u16 tag, u32 length, `length` bytes; unknown tags are skipped
//   u32       CRC-32 (IEEE) of every byte before it
// Version 1 tags: 1 address, 2 final file, 3 partial file, 4 total length (i64, -1 unknown),
// 5 bytes done (i64), 6 ETag, 7 Last-Modified. Texts are UTF-8. The bytes done are the file's
// first ones.
// Version 2 adds tag 8, the byte ranges done (pairs of i64: first byte, end), for a file fetched
// in pieces over several connections: sorted, apart, within the known total, adding up to tag 5.
// A record whose bytes done are the file's first ones is written as version 1, so that engines
// which know only that version continue it too; a version 1 reader refuses version 2, which it
// would read as a prefix.
// A later version may add tags; a reader keeps accepting every earlier version.
namespace kestrova {

inline constexpr std::uint32_t kResumeDataVersion = 2;

// Bytes [begin, end) of a file.
struct ByteRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;

  bool operator==(const ByteRange&) const = default;
};

struct ResumeRecord {
  std::string address;
  std::string targetFile;  // the name the file takes when complete
  std::string partFile;    // where the bytes done so far are
  std::int64_t totalLength = -1;
  std::int64_t doneLength = 0;
  // The ranges done when they are not simply the file's first doneLength bytes; empty when they
  // are. Set through SetDoneRanges, read through DoneRangesOf.
  std::vector<ByteRange> doneRanges;
  std::string etag;
  std::string lastModified;

  bool operator==(const ResumeRecord&) const = default;
};

// The ranges done, always spelled out: the first doneLength bytes as one range (none when
// nothing is done).
std::vector<ByteRange> DoneRangesOf(const ResumeRecord& record);
// Sets the ranges done (sorted and apart) and doneLength, their sum.
void SetDoneRanges(ResumeRecord& record, const std::vector<ByteRange>& ranges);

std::string EncodeResumeData(const ResumeRecord& record);

// Nothing when the bytes are empty, damaged, of an unknown (later) version or inconsistent
// (no file names, negative done, done beyond a known total, ranges out of order, overlapping,
// beyond the total, of an unknown total or not adding up to the bytes done).
std::optional<ResumeRecord> DecodeResumeData(std::string_view bytes);

// A validator (ETag or Last-Modified value) that may go into a request: no control characters,
// which could end the header line and add lines of their own.
bool IsCleanValidator(std::string_view value);
// Whether every validator of the record is clean.
bool HasCleanValidators(const ResumeRecord& record);
// The value for If-Range that guards a continuation of the record's bytes: the ETag unless it
// is weak (a weak ETag may not guard a range), else Last-Modified; empty when there is none
// or it is not clean.
std::string RangeValidator(const ResumeRecord& record);

// CRC-32 as used by zip and PNG (reflected polynomial 0xEDB88320).
std::uint32_t Crc32(std::string_view bytes);

}  // namespace kestrova
