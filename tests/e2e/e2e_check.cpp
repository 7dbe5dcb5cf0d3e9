// What the end-to-end run must leave behind, checked after the program has ended:
//   e2e_check RUN_FOLDER PROGRAM_FILE_NAME --course SID... [--empty FOLDER...]
// Every lesson video of the named courses in its course folder with the SHA-256 of the bytes the
// site imitation makes from the lesson's seed; nothing else in the run folder but the program
// file, data/cookie.txt (mode 0600), the course list and one lesson file per course (so no
// ".part", no temporary file, no resume data, no unfinished-download marker); and nothing at all
// in the folders given with --empty (where the program found its home, temporary and working
// folders). Prints one line per fault and ends with exit code 1 when there was one.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "site_catalogue.h"
#include "state/paths.h"
#include "support/range_file_server.h"

namespace {

namespace fs = std::filesystem;
using kestrova::PathToUtf8;
using kestrova::imitation::CourseData;

int faults = 0;

void Fault(const std::string& text) {
  std::printf("FAULT: %s\n", text.c_str());
  ++faults;
}

// The videos, and the files the run folder may hold, added to `expected`.
void CheckCourse(const kestrova::StatePaths& paths, const CourseData& course,
                 std::set<fs::path>& expected) {
  expected.insert(paths.LessonFile(course.name));
  expected.insert(paths.CourseFolder(course.name));
  for (const auto& lesson : course.lessons) {
    const fs::path video = paths.VideoFile(course.name, lesson.part + "-" + lesson.name);
    expected.insert(video);
    const std::string want = kestrova::testing::Sha256Hex(
        kestrova::imitation::VideoBytes(lesson.seed, 0, static_cast<size_t>(lesson.videoSize)));
    const std::string got = kestrova::testing::Sha256OfFile(video);
    if (got.empty()) {
      Fault("missing video " + PathToUtf8(video));
    } else if (got != want) {
      Fault("video " + PathToUtf8(video) + " has SHA-256 " + got + ", the site's is " + want);
    } else {
      std::printf("ok: %s (%lld bytes, SHA-256 %s)\n", PathToUtf8(video).c_str(),
                  static_cast<long long>(lesson.videoSize), got.c_str());
    }
  }
}

void CheckNothingElse(const fs::path& folder, const std::set<fs::path>& expected) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (expected.count(it->path()) == 0) Fault("unexpected file " + PathToUtf8(it->path()));
  }
  if (error) Fault("cannot walk " + PathToUtf8(folder) + ": " + error.message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: e2e_check RUN_FOLDER PROGRAM_FILE_NAME --course SID... "
                 "[--empty FOLDER...]\n");
    return 2;
  }
  const fs::path run = fs::absolute(argv[1]);
  const kestrova::StatePaths paths(run);
  std::set<fs::path> expected = {run / argv[2], paths.DataDir(), paths.DownloadDir(),
                                 paths.CookieFile(), paths.CourseListFile()};
  std::vector<fs::path> empty;
  std::string mode;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--course" || arg == "--empty") {
      mode = arg;
    } else if (mode == "--course") {
      const CourseData* course = kestrova::imitation::FindCourse(arg);
      if (course == nullptr) {
        std::fprintf(stderr, "no course %s in the catalogue\n", argv[i]);
        return 2;
      }
      CheckCourse(paths, *course, expected);
    } else if (mode == "--empty") {
      empty.emplace_back(arg);
    } else {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
  }

  for (const fs::path& marker : {paths.ResumeIni(), paths.ResumeDataFile()}) {
    if (fs::exists(fs::symlink_status(marker))) Fault("marker left: " + PathToUtf8(marker));
  }
  struct stat cookie {};
  if (::lstat(paths.CookieFile().c_str(), &cookie) != 0) {
    Fault("no cookie file");
  } else if ((cookie.st_mode & 07777) != 0600) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(cookie.st_mode & 07777));
    Fault(std::string("data/cookie.txt has mode ") + text + ", not 0600");
  }
  CheckNothingElse(run, expected);
  for (const fs::path& folder : empty) CheckNothingElse(folder, {});

  if (faults > 0) {
    std::printf("%d fault(s)\n", faults);
    return 1;
  }
  std::printf("every video whole and right, nothing left over\n");
  return 0;
}
