#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// File operations of the state files. Every write goes to a new temporary file in the same folder
// (created exclusively) that is then renamed over the target, so a file is written whole or not
// at all. A write refuses (false) when the target is a FIFO, a device, a socket or a folder; a
// link there is replaced by the file, never written through.
namespace kestrova {

// The largest state file of each kind that is read, far beyond what a real user's file reaches;
// a larger one counts as damaged and reads as missing.
// The cookie text: a site's cookies take a few kilobytes.
inline constexpr size_t kCookieFileLimit = 1024 * 1024;
// The course list and each lesson list: a line takes well under a kilobyte, and a user has tens
// of courses and a course hundreds of lessons.
inline constexpr size_t kItemListLimit = 16 * 1024 * 1024;
// The unfinished-download marker: one section of three short keys.
inline constexpr size_t kResumeIniLimit = 64 * 1024;
// The engine's resume record: an address, two file names, two validators and a few numbers.
inline constexpr size_t kResumeRecordLimit = 1024 * 1024;

// Writes `text` (UTF-8) as GBK bytes; nothing added. False when the file could not be written.
bool WriteTextFile(const std::filesystem::path& path, std::string_view text);
// Reads GBK bytes as UTF-8 text up to the first NUL. A file that is missing, unreadable, not a
// regular file (a FIFO, a device, a folder) or larger than `limit` reads as "". The default is
// the cookie file's bound.
std::string ReadTextFile(const std::filesystem::path& path, size_t limit = kCookieFileLimit);

bool WriteBytesFile(const std::filesystem::path& path, std::string_view bytes);
// Every byte of a regular file of at most `limit` bytes; "" as for ReadTextFile. The default is
// the resume record's bound.
std::string ReadBytesFile(const std::filesystem::path& path, size_t limit = kResumeRecordLimit);

// What reading a state file found. Only a regular file of at most `limit` bytes is read (a link
// to one included, unless links are refused); anything else at the path (a FIFO, a device, a
// folder, a larger file) is refused and read as nothing, without blocking or reading on.
struct StateFileRead {
  enum Outcome { kRead, kMissing, kRefused };
  Outcome outcome;
  std::string bytes;  // empty unless read
};
// Whether a link at the path is followed to what it names, or refused as it stands (a dangling
// link included).
enum class Links { kFollow, kRefuse };
StateFileRead ReadStateFile(const std::filesystem::path& path, size_t limit,
                            Links links = Links::kFollow);

// Writes readable and writable by the owner only (the cookie file).
bool WritePrivateTextFile(const std::filesystem::path& path, std::string_view text);

// Makes the renames done in `folder` survive a crash of the machine; a folder that cannot be
// opened is passed over, as the renames themselves have happened.
void SyncFolder(const std::filesystem::path& folder);

// Deleting a missing file is no error.
void DeleteFile(const std::filesystem::path& path);
// One level only; an existing folder, or one that cannot be made, is passed over.
void MakeFolder(const std::filesystem::path& path);
// True when the entry of that name is a regular file (or a link to one): a FIFO, a device or a
// folder named like a state file does not count.
bool FileExists(const std::filesystem::path& path);

}  // namespace kestrova
