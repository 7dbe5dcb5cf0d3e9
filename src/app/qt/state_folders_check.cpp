#include "app/qt/state_folders_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>

namespace kestrova {
namespace {

std::error_code LastError() {
  return {errno, std::system_category()};
}

// Opens and drops a new file in `folder`: an unnamed one where the file system offers it, so
// nothing ever appears in the folder, otherwise a uniquely named one that is removed at once.
std::error_code ProbeWrite(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // Without support for unnamed files the call fails with one of these.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return LastError();
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path probe =
      folder / (".write-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return LastError();
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

std::optional<UnwritableFolder> FindUnwritableStateFolder(const StatePaths& paths) {
  const std::array<std::filesystem::path, 2> folders = {paths.DataDir(), paths.DownloadDir()};
  for (const std::filesystem::path& folder : folders) {
    // The reason a missing folder cannot be made says more than a failed write into it.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return UnwritableFolder{folder, LastError()};
    }
    if (const std::error_code reason = ProbeWrite(folder)) return UnwritableFolder{folder, reason};
  }
  return std::nullopt;
}

std::string UnwritableFolderText(const UnwritableFolder& problem) {
  std::string text = "程序无法在此文件夹中保存设置和下载内容：\r\n";
  text += PathToUtf8(problem.folder);
  text += "\r\n原因：";
  text += problem.reason.message();
  text += "\r\n\r\n程序仍可运行，但登录状态、课程列表、下载进度和视频都不会被保存。";
  return text;
}

bool WarnWhenStateCannotBeKept(MainWindowSeam& window, const StatePaths& paths) {
  const std::optional<UnwritableFolder> problem = FindUnwritableStateFolder(paths);
  if (!problem) return false;
  window.ShowMessage(UnwritableFolderText(*problem), kDefaultMessageTitle, kStyleWarning);
  return true;
}

}  // namespace kestrova
