#include "state/resume_ini.h"

#include <climits>
#include <optional>
#include <vector>

#include "state/disk_text.h"
#include "state/files.h"
#include "web/text.h"

namespace kestrova {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";  // U+3000

// One line of the file as it lies on disk: its bytes and its own line end ("" for a last line
// without one), so that lines the writer does not touch go back byte for byte.
struct RawLine {
  std::string bytes;
  std::string end;
};

std::vector<RawLine> SplitLines(std::string_view bytes) {
  std::vector<RawLine> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t at = bytes.find_first_of("\r\n", start);
    if (at == std::string_view::npos) {
      lines.push_back({std::string(bytes.substr(start)), ""});
      break;
    }
    const size_t endLength =
        (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') ? 2 : 1;
    lines.push_back(
        {std::string(bytes.substr(start, at - start)), std::string(bytes.substr(at, endLength))});
    start = at + endLength;
  }
  return lines;
}

// Blanks around names and values: spaces, tabs and full-width spaces.
std::string Trimmed(std::string_view text) {
  while (true) {
    if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
      text.remove_prefix(1);
    } else if (text.substr(0, kFullWidthSpace.size()) == kFullWidthSpace) {
      text.remove_prefix(kFullWidthSpace.size());
    } else {
      break;
    }
  }
  while (true) {
    if (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
    } else if (text.size() >= kFullWidthSpace.size() &&
               text.substr(text.size() - kFullWidthSpace.size()) == kFullWidthSpace) {
      text.remove_suffix(kFullWidthSpace.size());
    } else {
      break;
    }
  }
  return std::string(text);
}

bool SameName(std::string_view a, std::string_view b) {
  return AsciiLower(a) == AsciiLower(b);
}

// What one line says: a section start, a key with its value, or nothing.
struct ParsedLine {
  std::optional<std::string> section;
  std::optional<std::string> key;
  std::string value;
  bool blank = false;
};

ParsedLine Parse(const RawLine& line) {
  ParsedLine parsed;
  const std::string text = Trimmed(TextFromDiskBytes(line.bytes));
  if (text.empty()) {
    parsed.blank = true;
    return parsed;
  }
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close != std::string::npos) {
      parsed.section = Trimmed(std::string_view(text).substr(1, close - 1));
      return parsed;
    }
  }
  const size_t equals = text.find('=');
  if (equals != std::string::npos) {
    parsed.key = Trimmed(std::string_view(text).substr(0, equals));
    parsed.value = Trimmed(std::string_view(text).substr(equals + 1));
  }
  return parsed;
}

// Where a key lives in a file: the line of its first occurrence inside a section of the wanted
// name, and the last non-blank line of the first such section (where a new key goes).
struct KeyPlace {
  std::optional<size_t> keyLine;
  std::optional<size_t> sectionEnd;
  std::string value;
};

KeyPlace Locate(const std::vector<RawLine>& lines, std::string_view section, std::string_view key) {
  KeyPlace place;
  bool inSection = false;
  bool inFirstSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine parsed = Parse(lines[i]);
    if (parsed.section) {
      inSection = SameName(*parsed.section, section);
      inFirstSection = inSection && !place.sectionEnd;
      if (inFirstSection) place.sectionEnd = i;
      continue;
    }
    if (inFirstSection && !parsed.blank) place.sectionEnd = i;
    if (inSection && parsed.key && !place.keyLine && SameName(*parsed.key, key)) {
      place.keyLine = i;
      place.value = parsed.value;
    }
  }
  return place;
}

// The file's lines; nothing when it is there but refused (not a regular file, or beyond its
// bound), so that a write does not replace what it cannot read.
std::optional<std::vector<RawLine>> ReadLines(const std::filesystem::path& path) {
  StateFileRead read = ReadStateFile(path, kResumeIniLimit);
  if (read.outcome == StateFileRead::kRefused) return std::nullopt;
  // As with every text file, the text ends at the first NUL.
  const size_t nul = read.bytes.find('\0');
  if (nul != std::string::npos) read.bytes.resize(nul);
  return SplitLines(read.bytes);
}

bool HoldsLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Gives `key` its new value in place, or adds it at the end of its section (or adds the section
// at the end of the file).
void SetKey(std::vector<RawLine>& lines, std::string_view section, std::string_view key,
            std::string_view value) {
  const KeyPlace place = Locate(lines, section, key);
  const std::string entry = TextToDiskBytes(std::string(key) + "=" + std::string(value));
  if (place.keyLine) {
    lines[*place.keyLine].bytes = entry;
    return;
  }
  size_t insertAt = lines.size();
  std::vector<RawLine> added;
  if (place.sectionEnd) {
    insertAt = *place.sectionEnd + 1;
  } else {
    added.push_back({TextToDiskBytes("[" + std::string(section) + "]"), std::string(kLineEnd)});
  }
  added.push_back({entry, std::string(kLineEnd)});
  // The line before the new ones needs an end of its own.
  if (insertAt > 0 && lines[insertAt - 1].end.empty()) lines[insertAt - 1].end = kLineEnd;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), added.begin(), added.end());
}

}  // namespace

std::string ReadIniValue(const std::filesystem::path& path, std::string_view section,
                         std::string_view key, std::string_view defaultValue) {
  const std::optional<std::vector<RawLine>> lines = ReadLines(path);
  if (!lines) return std::string(defaultValue);
  const KeyPlace place = Locate(*lines, section, key);
  return place.keyLine ? place.value : std::string(defaultValue);
}

bool WriteIniValue(const std::filesystem::path& path, std::string_view section,
                   std::string_view key, std::string_view value) {
  return WriteIniValues(path, section, {{key, value}});
}

bool WriteIniValues(const std::filesystem::path& path, std::string_view section,
                    std::initializer_list<IniEntry> entries) {
  // A line break would split the entry into lines of a different meaning.
  if (HoldsLineBreak(section)) return false;
  for (const IniEntry& entry : entries) {
    if (HoldsLineBreak(entry.key) || HoldsLineBreak(entry.value)) return false;
  }
  std::optional<std::vector<RawLine>> read = ReadLines(path);
  if (!read) return false;
  std::vector<RawLine>& lines = *read;
  for (const IniEntry& entry : entries) SetKey(lines, section, entry.key, entry.value);
  std::string bytes;
  for (const RawLine& line : lines) bytes += line.bytes + line.end;
  return WriteBytesFile(path, bytes);
}

int LeadingInteger(std::string_view value) {
  size_t at = 0;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  long long number = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    number = number * 10 + (value[at] - '0');
    if (number > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(number);
}

}  // namespace kestrova
