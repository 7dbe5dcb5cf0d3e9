#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The files of one task on disk: their names, whether a name can be used, a free name beside a
// taken one, the ".part" file opened safely, and the resume data kept beside the ".part".
namespace kestrova {

// Where a task keeps the bytes of `target` until the file is complete: "<target>.part".
std::string PartFileOf(std::string_view target);
// The resume data a failed or stopped task leaves beside its ".part": "<target>.part.resume".
std::string PartRecordOf(std::string_view target);

enum class NameState {
  kFree,      // nothing has that name
  kTaken,     // something has it, even a dangling link
  kUnusable,  // it cannot be checked: too long, in a folder that cannot be entered, ...
};
NameState CheckName(const std::filesystem::path& path);

// "name.ext" -> "name(1).ext", "name(2).ext"...: the first whose name and ".part" name are free.
// Nothing when a candidate cannot be checked or none of the first few thousand is free.
std::optional<std::filesystem::path> FreeName(const std::filesystem::path& target);

// Opens the ".part" file for writing, never through a link and never anything but a regular
// file. With `keepBytes`, an existing file is opened as it is so that its bytes can be continued;
// otherwise, or when the file has a second name (a hard link: its bytes belong to another file
// too), a new empty file takes the name. `kept` tells which happened. -1 (and a note in `why`)
// when neither can be done: something else has the name, or the folder cannot be written.
int OpenPartFile(const std::filesystem::path& part, bool keepBytes, bool& kept, std::string& why);

// The resume data beside a ".part": read only from a small regular file, never through a link;
// nothing when there is none. Written whole (a temporary file beside it, then a rename that
// replaces whatever has the name, a link included, without following it).
std::optional<std::string> ReadRecordBeside(const std::filesystem::path& path);
bool WriteRecordBeside(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kestrova
