/*
 * Checks how names taken from pages become file names and where state files lie under a run
 * folder. SafeFileName is held, case by case, to its expected output, a 180-byte bound, valid
 * UTF-8 and being unchanged when applied twice. StatePaths is checked for its fixed files, for
 * course and lesson paths sitting directly in their folders, and for MakeFolders. The path helpers
 * must round-trip bytes exactly, and RunDir must name the running program's folder.
 */
#include "state/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "state/files.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

// A name of `count` copies of `piece`.
std::string Repeated(std::string_view piece, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// Walks the text by lead byte: below 0x80 is one byte, 0x80 to 0xC1 cannot start a character, and
// 0xC2, 0xE0 and 0xF0 start the two-, three- and four-byte forms. Each byte after the lead must
// have top bits 10, and a form running past the end fails.
bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (length == 0 || at + length > text.size()) return false;
    for (size_t i = 1; i < length; ++i) {
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return false;
    }
    at += length;
  }
  return true;
}

struct NameCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(SafeFileName, Cases) {
  // Four characters of three bytes each, repeated 30 times: 4 × 3 × 30 = 360 bytes. The first 180
  // bytes end on a character, after 60 of them.
  const std::string longCjk = Repeated("数据结构", 30);  // 360 bytes
  // Each forbidden or invalid byte becomes its own "_", so CR LF gives two and "ab\xE4\xB8" gives
  // "ab__". Trailing blanks, dots and the full-width space are stripped, and a result left empty
  // becomes "_". A device name gets a leading "_" even with an extension.
  const std::vector<NameCase> cases = {
      {"safe ASCII name unchanged", "Intro to C++ (2nd ed.)", "Intro to C++ (2nd ed.)"},
      {"safe CJK name unchanged", "第1课 基础-课时 1 内容介绍", "第1课 基础-课时 1 内容介绍"},
      {"full-width punctuation is fine", "问答：第一讲？", "问答：第一讲？"},
      {"leading dot and blank kept", " .hidden name", " .hidden name"},
      {"parent reference", "..", "_"},
      {"current folder", ".", "_"},
      {"parent then a name", "../x", ".._x"},
      {"deep climb", "../../../etc/passwd", ".._.._.._etc_passwd"},
      {"slash", "a/b", "a_b"},
      {"backslash", "a\\b", "a_b"},
      {"drive-like colon", "con:", "con_"},
      {"characters Windows forbids", "a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"control characters",
       "a\tb\r\nc\x01"
       "d\x7F",
       "a_b__c_d_"},
      {"NUL inside", std::string("a\0b", 3), "a_b"},
      {"trailing dots", "lesson...", "lesson"},
      {"trailing blanks and dots mixed", "lesson . . ", "lesson"},
      {"trailing full-width space", "课程\xE3\x80\x80", "课程"},
      {"only dots and blanks", " . .\xE3\x80\x80", "_"},
      {"empty", "", "_"},
      {"device name", "CON", "_CON"},
      {"device name with extension", "nul.flv", "_nul.flv"},
      {"device name with blank before the extension", "Com1 .txt", "_Com1 .txt"},
      {"device-like but longer", "console", "console"},
      {"invalid UTF-8 byte",
       "a\xFF"
       "b",
       "a_b"},
      {"cut-off character at the end", "ab\xE4\xB8", "ab__"},
      {"very long CJK name cut on a character", longCjk, longCjk.substr(0, 180)},
      {"long name whose cut ends in a blank", Repeated("a", 179) + "  b", Repeated("a", 179)},
      {"device name at the length bound", "con." + Repeated("数", 58) + "ab",
       "_con." + Repeated("数", 58) + "a"},
      {"device name at the bound ending in a character", "aux.ab" + Repeated("数", 58),
       "_aux.ab" + Repeated("数", 57)},
      {"cut falls inside a character", "x" + longCjk, "x" + longCjk.substr(0, 177)},
  };
  for (const NameCase& c : cases) {
    const std::string safe = SafeFileName(c.input);
    EXPECT_EQ(safe, c.expected) << c.name;
    // The bound counts the device prefix. "con." plus 58 three-byte characters plus "ab" is 180
    // bytes, and the "_" makes 181, so "b" goes and "a" stays. With the characters last, the cut
    // lands inside one and the whole character goes. "x" plus the 360-byte name keeps 1 + 177
    // bytes for the same reason.
    EXPECT_LE(safe.size(), 180u) << c.name;
    EXPECT_TRUE(IsValidUtf8(safe)) << c.name;
    // Making a safe name safe again changes nothing.
    EXPECT_EQ(SafeFileName(safe), safe) << c.name;
  }
}

TEST(StatePaths, FixedFiles) {
  const StatePaths paths("/opt/kestrova");
  EXPECT_EQ(paths.DataDir(), "/opt/kestrova/data");
  EXPECT_EQ(paths.DownloadDir(), "/opt/kestrova/download");
  EXPECT_EQ(paths.CookieFile(), "/opt/kestrova/data/cookie.txt");
  EXPECT_EQ(PathToUtf8(paths.CourseListFile()), "/opt/kestrova/data/我的课程.txt");
  EXPECT_EQ(paths.ResumeIni(), "/opt/kestrova/data/download.ini");
  EXPECT_EQ(paths.ResumeDataFile(), "/opt/kestrova/data/download.dat");
}

struct CoursePathCase {
  const char* name;
  std::string course;
  std::string lesson;
  std::string lessonFile;  // relative to the run folder
  std::string videoFile;   // relative to the run folder
};

TEST(StatePaths, PagesCannotLeadOutside) {
  // In the data folder, a course name equal to the cookie file's or course list's stem, in any
  // letter case, gets a "_" prefix so that its .txt cannot be either file. "download" keeps its
  // name, since its .txt differs from download.ini. Folders under download keep every name.
  const std::vector<CoursePathCase> cases = {
      {"plain names", "数据结构", "第1课-导论", "data/数据结构.txt",
       "download/数据结构/第1课-导论.flv"},
      {"climbing course name", "../../etc", "../x", "data/.._.._etc.txt",
       "download/.._.._etc/.._x.flv"},
      {"absolute course name", "/tmp/x", "a", "data/_tmp_x.txt", "download/_tmp_x/a.flv"},
      {"parent as course and lesson", "..", "..", "data/_.txt", "download/_/_.flv"},
      {"course named like the cookie file", "cookie", "a", "data/_cookie.txt",
       "download/cookie/a.flv"},
      {"course named like the cookie file in capitals", "COOKIE", "a", "data/_COOKIE.txt",
       "download/COOKIE/a.flv"},
      {"course named like the course list", "我的课程", "a", "data/_我的课程.txt",
       "download/我的课程/a.flv"},
      {"course named like the marker", "download", "a", "data/download.txt",
       "download/download/a.flv"},
  };
  const StatePaths paths("/run");
  for (const CoursePathCase& c : cases) {
    EXPECT_EQ(PathToUtf8(paths.LessonFile(c.course)), "/run/" + c.lessonFile) << c.name;
    EXPECT_EQ(PathToUtf8(paths.VideoFile(c.course, c.lesson)), "/run/" + c.videoFile) << c.name;
    // These parent checks show that no name climbs out: the video sits directly in its course
    // folder, that folder directly in download, and the lesson file directly in data.
    EXPECT_EQ(paths.VideoFile(c.course, c.lesson).parent_path(), paths.CourseFolder(c.course))
        << c.name;
    EXPECT_EQ(paths.CourseFolder(c.course).parent_path(), paths.DownloadDir()) << c.name;
    EXPECT_EQ(paths.LessonFile(c.course).parent_path(), paths.DataDir()) << c.name;
  }
}

TEST(StatePaths, MakeFoldersOneLevel) {
  testing::TempDir temp;
  const StatePaths paths(temp.path());
  paths.MakeFolders();
  EXPECT_TRUE(std::filesystem::is_directory(paths.DataDir()));
  EXPECT_TRUE(std::filesystem::is_directory(paths.DownloadDir()));
  // Existing folders are fine.
  paths.MakeFolders();
  EXPECT_TRUE(std::filesystem::is_directory(paths.DataDir()));
  // A run folder that does not exist is not made.
  const StatePaths missing(temp.path() / "absent");
  missing.MakeFolders();
  EXPECT_FALSE(std::filesystem::exists(missing.DataDir()));
}

TEST(Paths, Utf8RoundTrip) {
  // "\xFF\xFE raw" is not valid UTF-8, yet both conversions keep its bytes, so a path's native
  // form here is the same bytes as its text.
  const std::vector<std::string> texts = {"plain", "我的课程.txt", "a b/c", "\xFF\xFE raw"};
  for (const std::string& text : texts) {
    EXPECT_EQ(PathToUtf8(PathFromUtf8(text)), text);
    EXPECT_EQ(PathFromUtf8(text).native(), text);
  }
}

TEST(Paths, RunDirHoldsTheProgram) {
  const std::filesystem::path runDir = RunDir();
  ASSERT_TRUE(runDir.is_absolute());
  char buffer[4096];
  // readlink writes no terminating NUL, so the returned length bounds the string. /proc/self/exe
  // names this test binary, whose folder RunDir must give.
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  ASSERT_GT(length, 0);
  const std::filesystem::path program(std::string(buffer, static_cast<size_t>(length)));
  EXPECT_EQ(runDir, program.parent_path());
  EXPECT_TRUE(FileExists(runDir / program.filename()));
}

}  // namespace
}  // namespace kestrova
