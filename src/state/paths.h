#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// A UTF-8 text as a file-system path, and back.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// The folder that holds the program file.
std::filesystem::path RunDir();

// Makes a course name or lesson title (text from a web page) safe as one file or folder name:
// no path separators, no "." or "..", no characters Windows forbids in names (< > : " / \ | ? *
// and control characters), no trailing dots or blanks, at most a bounded number of bytes (cut on
// a character boundary). A name that is already safe comes back byte for byte. Never empty: a
// name with nothing usable left becomes "_".
std::string SafeFileName(std::string_view name);

// Every path of the program's state, under one run folder.
class StatePaths {
 public:
  explicit StatePaths(std::filesystem::path runDir);

  const std::filesystem::path& RunFolder() const { return runDir_; }
  std::filesystem::path DataDir() const;      // <run>/data
  std::filesystem::path DownloadDir() const;  // <run>/download

  std::filesystem::path CookieFile() const;      // data/cookie.txt
  std::filesystem::path CourseListFile() const;  // data/我的课程.txt
  std::filesystem::path ResumeIni() const;       // data/download.ini
  std::filesystem::path ResumeDataFile() const;  // data/download.dat

  // data/<course name>.txt, the course name made safe.
  std::filesystem::path LessonFile(std::string_view courseName) const;
  // download/<course name>, the course name made safe.
  std::filesystem::path CourseFolder(std::string_view courseName) const;
  // download/<course name>/<lesson title>.flv, both made safe.
  std::filesystem::path VideoFile(std::string_view courseName, std::string_view lessonTitle) const;

  // Makes data and download (one level each; existing folders are fine).
  void MakeFolders() const;

 private:
  std::filesystem::path runDir_;
};

}  // namespace kestrova
