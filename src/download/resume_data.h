#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// 5 bytes done (i64), 6 ETag, 7 Last-Modified. Texts are UTF-8.
// A later version may add tags; a reader keeps accepting every earlier version.
namespace kestrova {

inline constexpr std::uint32_t kResumeDataVersion = 1;

struct ResumeRecord {
  std::string address;
  std::string targetFile;  // the name the file takes when complete
  std::string partFile;    // where the bytes done so far are
  std::int64_t totalLength = -1;
  std::int64_t doneLength = 0;
  std::string etag;
  std::string lastModified;

  bool operator==(const ResumeRecord&) const = default;
};

std::string EncodeResumeData(const ResumeRecord& record);

// Nothing when the bytes are empty, damaged, of an unknown (later) version or inconsistent
// (no file names, negative done, done beyond a known total).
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
