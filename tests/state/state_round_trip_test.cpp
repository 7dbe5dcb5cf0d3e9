/*
 * Checks that the state files written on exit hold exact bytes and read back to the same values on
 * the next start, and that lesson files stay inside the data folder whatever the course name. Save
 * writes every file through the production helpers in one fixed order. Each case then compares the
 * raw bytes with an expected string and reads every value back, with the resume row stored one
 * higher than the row in memory. Each case gets its own temporary folder, so files from one case
 * never reach the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "state/files.h"
#include "state/item_list.h"
#include "state/paths.h"
#include "state/resume_ini.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// What an exit saves and the next start reads back, through the state paths of one run folder.
struct SavedState {
  std::string cookies;
  std::vector<ItemEntry> courses;
  int currentRow;  // 0-based, -1 for none
  int currentLesson;
  bool downloadAll;
  std::string resumeData;
};

// ASSERT_TRUE inside this void helper returns only from Save, so a failed write leaves the test
// running with the later files unwritten, and the byte checks that follow then fail on their own.
void Save(const StatePaths& paths, const SavedState& state) {
  paths.MakeFolders();
  ASSERT_TRUE(WritePrivateTextFile(paths.CookieFile(), state.cookies));
  ASSERT_TRUE(WriteItemList(paths.CourseListFile(), state.courses));
  // The row goes to disk one higher than in memory: row 1 becomes "m=2" and the no-row value -1
  // becomes "m=0", as the expected ini bytes of both cases show.
  ASSERT_TRUE(WriteIniValue(paths.ResumeIni(), kResumeSection, kResumeRowKey,
                            std::to_string(state.currentRow + 1)));
  ASSERT_TRUE(WriteIniValue(paths.ResumeIni(), kResumeSection, kResumeLessonKey,
                            std::to_string(state.currentLesson)));
  ASSERT_TRUE(WriteIniValue(paths.ResumeIni(), kResumeSection, kResumeAllKey,
                            state.downloadAll ? kIniTrue : kIniFalse));
  ASSERT_TRUE(WriteBytesFile(paths.ResumeDataFile(), state.resumeData));
}

struct Case {
  const char* name;
  SavedState state;
  std::string cookieBytes;
  std::string courseListBytes;
  std::string iniBytes;
};

TEST(StateFiles, ExitAndRestoreBytes) {
  // The explicit length 7 keeps the zero byte, where a constructor from a plain C string would
  // stop, and the CR LF makes the byte comparison fail if anything rewrites line ends.
  const std::string resume("RD\x00\x01\xFF\r\n", 7);
  const std::vector<Case> cases = {
      {"two courses, second running, all",
       {"uid=7; 名=值",
        {{"数据结构", "http://h/1.html"}, {"C语言", "http://h/2.html"}},
        1,
        3,
        true,
        resume},
       "uid=7; \xC3\xFB=\xD6\xB5",
       "n=1&t=\xCA\xFD\xBE\xDD\xBD\xE1\xB9\xB9&u=http://h/1.html\r\n"
       "n=2&t=C\xD3\xEF\xD1\xD4&u=http://h/2.html\r\n",
       "[download]\r\nm=2\r\nn=3\r\nalldowndload=\xD5\xE6\r\n"},
      {"empty list, no row",
       {"", {}, -1, 0, false, ""},
       "",
       "",
       "[download]\r\nm=0\r\nn=0\r\nalldowndload=\xBC\xD9\r\n"},
  };
  for (const Case& c : cases) {
    testing::TempDir temp;
    const StatePaths paths(temp.path());
    Save(paths, c.state);

    EXPECT_EQ(testing::FileBytes(paths.CookieFile()), c.cookieBytes) << c.name;
    EXPECT_EQ(fs::status(paths.CookieFile()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
    EXPECT_EQ(testing::FileBytes(paths.CourseListFile()), c.courseListBytes) << c.name;
    EXPECT_EQ(testing::FileBytes(paths.ResumeIni()), c.iniBytes) << c.name;
    EXPECT_EQ(testing::FileBytes(paths.ResumeDataFile()), c.state.resumeData) << c.name;

    // The next start.
    EXPECT_TRUE(FileExists(paths.ResumeIni())) << c.name;
    EXPECT_EQ(ReadTextFile(paths.CookieFile()), c.state.cookies) << c.name;
    EXPECT_EQ(ReadItemList(paths.CourseListFile()), c.state.courses) << c.name;
    // The check is against the shifted value, so the empty case expects 0 here, not -1.
    EXPECT_EQ(LeadingInteger(ReadIniValue(paths.ResumeIni(), kResumeSection, kResumeRowKey)),
              c.state.currentRow + 1)
        << c.name;
    EXPECT_EQ(
        LeadingInteger(ReadIniValue(paths.ResumeIni(), kResumeSection, kResumeLessonKey, "0")),
        c.state.currentLesson)
        << c.name;
    EXPECT_EQ(ReadIniValue(paths.ResumeIni(), kResumeSection, kResumeAllKey) == kIniTrue,
              c.state.downloadAll)
        << c.name;
    EXPECT_EQ(ReadBytesFile(paths.ResumeDataFile()), c.state.resumeData) << c.name;

    // Declining the restore drops the marker and its data.
    DeleteFile(paths.ResumeIni());
    DeleteFile(paths.ResumeDataFile());
    EXPECT_FALSE(FileExists(paths.ResumeIni())) << c.name;
    EXPECT_FALSE(FileExists(paths.ResumeDataFile())) << c.name;
  }
}

TEST(StateFiles, LessonFileOfAHostileCourseStaysInData) {
  testing::TempDir temp;
  const StatePaths paths(temp.path() / "run");
  MakeFolder(paths.RunFolder());
  paths.MakeFolders();
  const std::vector<ItemEntry> lessons = {{"a", "/v/1.flv"}};
  // Each name tries to climb out of the data folder or to land on another state file, yet writing
  // and reading back must still succeed for every one.
  for (const std::string course : {"../../escaped", "cookie", "a/b", ".."}) {
    ASSERT_TRUE(WriteItemList(paths.LessonFile(course), lessons)) << course;
    EXPECT_EQ(ReadItemList(paths.LessonFile(course)), lessons) << course;
  }
  // Nothing beside the run folder, and the cookie file was never touched.
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(temp.path())) {
    outside.push_back(entry.path().filename().string());
  }
  // The run folder must be the only entry in the temporary folder, so no write escaped through the
  // dot-dot names.
  EXPECT_EQ(outside, std::vector<std::string>{"run"});
  EXPECT_FALSE(fs::exists(paths.CookieFile()));
  // Exactly four entries: each of the four names got its own file, and no two of them collided.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.DataDir()), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace kestrova
