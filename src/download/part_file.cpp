#include "download/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "state/paths.h"

namespace kestrova {
namespace {

// How many "name(n).ext" are tried before the search gives up.
constexpr int kFreeNameTries = 9999;

}  // namespace

std::string PartFileOf(std::string_view target) {
  return std::string(target) + ".part";
}

std::string PartRecordOf(std::string_view target) {
  return std::string(target) + ".part.resume";
}

NameState CheckName(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return NameState::kTaken;
  return errno == ENOENT ? NameState::kFree : NameState::kUnusable;
}

std::optional<std::filesystem::path> FreeName(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  const std::u8string stem = target.stem().u8string();
  const std::u8string extension = target.extension().u8string();
  for (int n = 1; n <= kFreeNameTries; ++n) {
    const std::string number = "(" + std::to_string(n) + ")";
    std::filesystem::path candidate =
        folder / (stem + std::u8string(number.begin(), number.end()) + extension);
    const NameState name = CheckName(candidate);
    const NameState part = CheckName(PathFromUtf8(PartFileOf(PathToUtf8(candidate))));
    if (name == NameState::kUnusable || part == NameState::kUnusable) return std::nullopt;
    if (name == NameState::kFree && part == NameState::kFree) return candidate;
  }
  return std::nullopt;
}

int OpenPartFile(const std::filesystem::path& part, bool keepBytes, bool& kept, std::string& why) {
  kept = false;
  struct stat named {};
  if (::lstat(part.c_str(), &named) == 0) {
    if (!S_ISREG(named.st_mode)) {
      why = "something other than a file has the partial file's name";
      return -1;
    }
    if (keepBytes && named.st_nlink == 1) {
      // O_NONBLOCK: should a special file take the name after the check, opening it never waits.
      const int fd = ::open(part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      struct stat opened {};
      if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
          opened.st_dev == named.st_dev && opened.st_ino == named.st_ino && opened.st_nlink == 1) {
        kept = true;
        return fd;
      }
      if (fd >= 0) ::close(fd);
      why = "the partial file changed while it was opened";
      return -1;
    }
    // A fresh file: the old name goes (its bytes are not used, and a second name of another file
    // leaves that file as it is), and a new file takes it.
    if (::unlink(part.c_str()) != 0) {
      why = "the old partial file cannot be removed";
      return -1;
    }
  } else if (errno != ENOENT) {
    why = "the partial file's name cannot be used";
    return -1;
  }
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) why = "the partial file cannot be made";
  return fd;
}

}  // namespace kestrova
