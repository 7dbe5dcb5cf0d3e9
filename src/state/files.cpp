#include "state/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <system_error>

#include "state/disk_text.h"

namespace kestrova {
namespace {

constexpr mode_t kSharedMode = 0666;  // narrowed by the process's umask
constexpr mode_t kPrivateMode = 0600;

// A file descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Closes now and tells whether the close went well (it may report a failed write).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// A new, empty file beside `target` under a name of its own, or -1.
int CreateTemporaryBeside(const std::filesystem::path& target, mode_t mode,
                          std::filesystem::path* temporary) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string suffix = ".tmp-";
    for (int i = 0; i < 8; ++i) suffix.push_back(kLetters[random() % kLetters.size()]);
    std::filesystem::path candidate = target.parent_path() / ("." + target.filename().native());
    candidate += suffix;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *temporary = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Makes a completed rename survive a crash of the machine; a folder that cannot be opened is
// passed over, as the rename itself has happened.
void SyncFolder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `bytes` to a temporary file beside `path` and renames it over `path`: the file holds
// either its old content or all of the new one, never a part.
bool WriteWhole(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly) {
  if (path.filename().empty()) return false;
  std::filesystem::path temporary;
  Descriptor fd(CreateTemporaryBeside(path, ownerOnly ? kPrivateMode : kSharedMode, &temporary));
  if (fd.get() < 0) return false;
  bool ok = WriteAll(fd.get(), bytes);
  // The umask can only take permissions away; this makes the private mode exact.
  if (ok && ownerOnly) ok = ::fchmod(fd.get(), kPrivateMode) == 0;
  if (ok) ok = ::fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  SyncFolder(path.parent_path());
  return true;
}

}  // namespace

bool WriteTextFile(const std::filesystem::path& path, std::string_view text) {
  return WriteWhole(path, TextToDiskBytes(text), false);
}

std::string ReadTextFile(const std::filesystem::path& path) {
  std::string bytes = ReadBytesFile(path);
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  return TextFromDiskBytes(bytes);
}

bool WriteBytesFile(const std::filesystem::path& path, std::string_view bytes) {
  return WriteWhole(path, bytes, false);
}

std::string ReadBytesFile(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || S_ISDIR(info.st_mode)) return {};
  std::string bytes;
  if (S_ISREG(info.st_mode) && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

bool WritePrivateTextFile(const std::filesystem::path& path, std::string_view text) {
  return WriteWhole(path, TextToDiskBytes(text), true);
}

void DeleteFile(const std::filesystem::path& path) {
  // unlink never removes a folder.
  ::unlink(path.c_str());
}

void MakeFolder(const std::filesystem::path& path) {
  ::mkdir(path.c_str(), 0777);
}

bool FileExists(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

}  // namespace kestrova
