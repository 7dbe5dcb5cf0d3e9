#include "state/paths.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "state/files.h"
#include "web/text.h"

namespace kestrova {
namespace {

// Long enough for any real course name or lesson title, short enough that the name with its
// ".txt" or ".flv" and the temporary name of an atomic write stay within the 255 bytes that
// file systems allow for one name.
constexpr size_t kMaxNameBytes = 180;

constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";  // U+3000, a blank
constexpr std::string_view kReplacement = "_";

// Names that Windows keeps for devices, with or without an extension.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

// The lesson file of a course is data/<name>.txt: these names would land on the other state
// files that end in ".txt".
constexpr std::array<std::string_view, 2> kOtherStateFileNames = {"cookie", "我的课程"};

bool IsForbiddenByte(char c) {
  if (IsControlByte(c)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

void RemoveTrailingDotsAndBlanks(std::string& name) {
  while (!name.empty()) {
    if (name.back() == '.' || name.back() == ' ') {
      name.pop_back();
    } else if (name.size() >= kFullWidthSpace.size() &&
               std::string_view(name).substr(name.size() - kFullWidthSpace.size()) ==
                   kFullWidthSpace) {
      name.resize(name.size() - kFullWidthSpace.size());
    } else {
      break;
    }
  }
}

// The part of a name before its first dot, trailing blanks removed, lowered.
std::string Stem(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  return AsciiLower(stem);
}

bool IsDeviceName(std::string_view name) {
  const std::string stem = Stem(name);
  return std::find(kDeviceNames.begin(), kDeviceNames.end(), stem) != kDeviceNames.end();
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathToUtf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path RunDir() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && program.has_parent_path()) return program.parent_path();
  // Only where the program file cannot be found does the working folder stand in for it.
  return std::filesystem::current_path(error);
}

std::string SafeFileName(std::string_view name) {
  std::string safe;
  safe.reserve(name.size());
  for (size_t at = 0; at < name.size();) {
    const size_t length = ValidUtf8Length(name, at);
    std::string_view piece = name.substr(at, length);
    // A byte that is no UTF-8 character cannot be part of a portable name.
    if (length == 0 || (length == 1 && IsForbiddenByte(name[at]))) {
      piece = kReplacement;
    }
    // Cut on a character boundary.
    if (safe.size() + piece.size() > kMaxNameBytes) break;
    safe.append(piece);
    at += std::max<size_t>(length, 1);
  }
  // Also makes "." and ".." empty.
  RemoveTrailingDotsAndBlanks(safe);
  if (IsDeviceName(safe)) {
    safe.insert(0, kReplacement);
    // Back within the bound, dropping whole characters from the end.
    while (safe.size() > kMaxNameBytes) {
      size_t lead = safe.size() - 1;
      while (lead > 0 && (static_cast<unsigned char>(safe[lead]) & 0xC0) == 0x80) --lead;
      safe.resize(lead);
    }
    RemoveTrailingDotsAndBlanks(safe);
  }
  if (safe.empty()) safe = kReplacement;
  return safe;
}

StatePaths::StatePaths(std::filesystem::path runDir) : runDir_(std::move(runDir)) {}

std::filesystem::path StatePaths::DataDir() const {
  return runDir_ / "data";
}

std::filesystem::path StatePaths::DownloadDir() const {
  return runDir_ / "download";
}

std::filesystem::path StatePaths::CookieFile() const {
  return DataDir() / "cookie.txt";
}

std::filesystem::path StatePaths::CourseListFile() const {
  return DataDir() / PathFromUtf8("我的课程.txt");
}

std::filesystem::path StatePaths::ResumeIni() const {
  return DataDir() / "download.ini";
}

std::filesystem::path StatePaths::ResumeDataFile() const {
  return DataDir() / "download.dat";
}

std::filesystem::path StatePaths::LessonFile(std::string_view courseName) const {
  std::string name = SafeFileName(courseName);
  // A course must not take the place of the cookie file or the course list.
  const std::string lowered = AsciiLower(name);
  if (std::find(kOtherStateFileNames.begin(), kOtherStateFileNames.end(), lowered) !=
      kOtherStateFileNames.end()) {
    name.insert(0, kReplacement);
  }
  return DataDir() / PathFromUtf8(name + ".txt");
}

std::filesystem::path StatePaths::CourseFolder(std::string_view courseName) const {
  return DownloadDir() / PathFromUtf8(SafeFileName(courseName));
}

std::filesystem::path StatePaths::VideoFile(std::string_view courseName,
                                            std::string_view lessonTitle) const {
  return CourseFolder(courseName) / PathFromUtf8(SafeFileName(lessonTitle) + ".flv");
}

void StatePaths::MakeFolders() const {
  MakeFolder(DataDir());
  MakeFolder(DownloadDir());
}

}  // namespace kestrova
