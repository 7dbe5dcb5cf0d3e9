#include "state/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>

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
    // O_EXCL makes a new file or nothing: it never opens an existing one, nor follows a link
    // planted under that name.
    const int fd =
        ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      *temporary = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Whether a write may put a file at `path`: nothing is there, or a regular file, or a link. The
// rename that ends a write replaces a link itself and never writes through it; a FIFO, a device,
// a socket or a folder is left where it is.
bool MayReplace(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

// Writes `bytes` to a temporary file beside `path` and renames it over `path`: the file holds
// either its old content or all of the new one, never a part.
bool WriteWhole(const std::filesystem::path& path, std::string_view bytes, bool ownerOnly) {
  if (path.filename().empty() || !MayReplace(path)) return false;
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

void SyncFolder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

bool WriteTextFile(const std::filesystem::path& path, std::string_view text) {
  return WriteWhole(path, TextToDiskBytes(text), false);
}

std::string ReadTextFile(const std::filesystem::path& path, size_t limit) {
  std::string bytes = ReadBytesFile(path, limit);
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  return TextFromDiskBytes(bytes);
}

bool WriteBytesFile(const std::filesystem::path& path, std::string_view bytes) {
  return WriteWhole(path, bytes, false);
}

StateFileRead ReadStateFile(const std::filesystem::path& path, size_t limit, Links links) {
  // Opening without blocking: a FIFO would otherwise wait for a writer for ever. What the opened
  // descriptor is decides, so nothing can be swapped in between a check and the read.
  const int noFollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | noFollow));
  if (fd.get() < 0) {
    return {errno == ENOENT ? StateFileRead::kMissing : StateFileRead::kRefused, {}};
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<unsigned long long>(info.st_size) > limit) {
    return {StateFileRead::kRefused, {}};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
    return {StateFileRead::kRefused, {}};
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {StateFileRead::kRefused, {}};
    }
    if (got == 0) break;
    // A file that grows while it is read is held to the same bound.
    if (bytes.size() + static_cast<size_t>(got) > limit) return {StateFileRead::kRefused, {}};
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return {StateFileRead::kRead, std::move(bytes)};
}

std::string ReadBytesFile(const std::filesystem::path& path, size_t limit) {
  return ReadStateFile(path, limit).bytes;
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
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace kestrova
