/*
 * Test helpers for the file system: a fresh temporary folder made by mkdtemp and removed with its
 * contents on destruction, byte-exact reading and writing of a file, and a sorted list of a
 * folder's entries by their UTF-8 names.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "state/paths.h"

namespace kestrova::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six trailing X characters in place, so the pattern must be a writable
  // buffer; the changed pattern becomes the folder's path.
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void PutFileBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(PathToUtf8(entry.path().filename()));
  }
  // Sorted so the result does not depend on the order in which directory_iterator yields entries.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrova::testing
