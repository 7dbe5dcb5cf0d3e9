#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The files of one task on disk: their names (the ".part" and the resume data beside it),
// whether a name can be used, a free name beside a taken one, and the ".part" opened safely.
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

}  // namespace kestrova
