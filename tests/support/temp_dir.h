#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file's bytes as they are on disk (empty when it cannot be read), and a file made of exactly
// `bytes`, both written plainly so tests can check and prepare what the program reads and writes.
std::string FileBytes(const std::filesystem::path& path);
void PutFileBytes(const std::filesystem::path& path, std::string_view bytes);

// The names of what a folder holds, sorted, so a test can see that nothing else (no temporary
// file) was left there.
std::vector<std::string> FolderNames(const std::filesystem::path& folder);

}  // namespace kestrova::testing
