#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// File operations of the state files. Every write goes to a temporary file in the same folder
// that is then renamed over the target, so a file is written whole or not at all.
namespace kestrova {

// Writes `text` (UTF-8) as GBK bytes; nothing added. False when the file could not be written.
bool WriteTextFile(const std::filesystem::path& path, std::string_view text);
// Reads GBK bytes as UTF-8 text up to the first NUL; a missing or unreadable file reads as "".
std::string ReadTextFile(const std::filesystem::path& path);

bool WriteBytesFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadBytesFile(const std::filesystem::path& path);

// Writes readable and writable by the owner only (the cookie file).
bool WritePrivateTextFile(const std::filesystem::path& path, std::string_view text);

// Deleting a missing file is no error.
void DeleteFile(const std::filesystem::path& path);
// One level only; an existing folder, or one that cannot be made, is passed over.
void MakeFolder(const std::filesystem::path& path);
// True when an entry of that name exists and is not a folder.
bool FileExists(const std::filesystem::path& path);

}  // namespace kestrova
