#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

// The unfinished-download marker: an INI file (GBK, CR LF) with section "download" and the keys
// "m" (1-based course row), "n" (1-based lesson) and "alldowndload" ("真" / "假").
namespace kestrova {

inline constexpr std::string_view kResumeSection = "download";
inline constexpr std::string_view kResumeRowKey = "m";
inline constexpr std::string_view kResumeLessonKey = "n";
inline constexpr std::string_view kResumeAllKey = "alldowndload";
inline constexpr std::string_view kIniTrue = "真";
inline constexpr std::string_view kIniFalse = "假";

// Value of `key` in `section` (names compared without letter case, blanks around the value
// trimmed); `defaultValue` when the file, the section or the key is missing, or when the file is
// not a regular file or is larger than kResumeIniLimit.
std::string ReadIniValue(const std::filesystem::path& path, std::string_view section,
                         std::string_view key, std::string_view defaultValue = {});

// Sets `key` in `section`: an existing key changes in place and the rest of the file is kept;
// a missing section or key is added at the end. Written whole (temporary file, then rename).
// False, with nothing written, when the file is there but not a regular file or larger than
// kResumeIniLimit: what it holds could not be kept.
bool WriteIniValue(const std::filesystem::path& path, std::string_view section,
                   std::string_view key, std::string_view value);

struct IniEntry {
  std::string_view key;
  std::string_view value;
};
// Sets several keys of `section` in one write, in the order given, each as WriteIniValue would:
// the file never holds some of them new and others old. Nothing is written when any entry
// holds a line break.
bool WriteIniValues(const std::filesystem::path& path, std::string_view section,
                    std::initializer_list<IniEntry> entries);

// The leading decimal integer of a value ("12abc" gives 12); 0 when it holds none.
int LeadingInteger(std::string_view value);

}  // namespace kestrova
