/*
 * Checks the marker file that records where downloading stopped: an INI file whose download
 * section holds the keys m, n and alldowndload. WriteIniValue and WriteIniValues change keys while
 * keeping every other byte, ReadIniValue reads a value or falls back to a default, and
 * LeadingInteger turns a value into a non-negative int. The tests pin the exact bytes of fresh and
 * rewritten files, how sections and keys are found, and which writes are refused with the file
 * left untouched.
 */
#include "state/resume_ini.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "state/files.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The exit's three writes into a file that does not exist yet.
void WriteMarker(const fs::path& ini, int row, int lesson, bool all) {
  // Each write appends a key that is still missing to the end of the section, so a fresh file
  // lists m, n and alldowndload in call order.
  ASSERT_TRUE(WriteIniValue(ini, kResumeSection, kResumeRowKey, std::to_string(row)));
  ASSERT_TRUE(WriteIniValue(ini, kResumeSection, kResumeLessonKey, std::to_string(lesson)));
  ASSERT_TRUE(WriteIniValue(ini, kResumeSection, kResumeAllKey, all ? kIniTrue : kIniFalse));
}

TEST(ResumeIni, FreshMarkerBytes) {
  struct Case {
    int row;
    int lesson;
    bool all;
    std::string bytes;
  };
  // The all flag is stored as the two bytes shown for true or for false. The read value compares
  // equal to kIniTrue only for the first, so reading turns those bytes back into the text that was
  // written.
  const std::vector<Case> cases = {
      {3, 2, true, "[download]\r\nm=3\r\nn=2\r\nalldowndload=\xD5\xE6\r\n"},
      {0, 0, false, "[download]\r\nm=0\r\nn=0\r\nalldowndload=\xBC\xD9\r\n"},
  };
  for (const Case& c : cases) {
    testing::TempDir temp;
    const fs::path ini = temp.path() / "download.ini";
    WriteMarker(ini, c.row, c.lesson, c.all);
    EXPECT_EQ(testing::FileBytes(ini), c.bytes);
    EXPECT_EQ(LeadingInteger(ReadIniValue(ini, kResumeSection, kResumeRowKey)), c.row);
    EXPECT_EQ(LeadingInteger(ReadIniValue(ini, kResumeSection, kResumeLessonKey, "0")), c.lesson);
    EXPECT_EQ(ReadIniValue(ini, kResumeSection, kResumeAllKey) == kIniTrue, c.all);
  }
}

TEST(ResumeIni, SecondExitRewritesInPlace) {
  testing::TempDir temp;
  const fs::path ini = temp.path() / "download.ini";
  WriteMarker(ini, 3, 2, true);
  // Every key already exists on the second exit, so each line is replaced in place and the order
  // m, n, alldowndload stays.
  WriteMarker(ini, 1, 7, false);
  EXPECT_EQ(testing::FileBytes(ini), "[download]\r\nm=1\r\nn=7\r\nalldowndload=\xBC\xD9\r\n");
}

struct WriteCase {
  const char* name;
  std::string before;
  std::string key;
  std::string value;
  std::string after;
};

TEST(ResumeIni, WriteKeepsTheRestOfTheFile) {
  // Names match in any letter case, and a replaced line becomes key=value without blanks but keeps
  // its own line end. The first equal key in any section of that name changes. A key found nowhere
  // goes after the last key line of the first such section, ahead of blank lines. A missing
  // section is appended with CRLF lines, after a line end is added to an unended last line.
  const std::vector<WriteCase> cases = {
      {"key changed in place", "[download]\r\nm=3\r\nn=2\r\nalldowndload=\xD5\xE6\r\n", "n", "5",
       "[download]\r\nm=3\r\nn=5\r\nalldowndload=\xD5\xE6\r\n"},
      {"names matched without letter case", "[Download]\r\nM = 3\r\n", "m", "4",
       "[Download]\r\nm=4\r\n"},
      {"new key goes to the end of its section", "[download]\r\nm=1\r\n\r\n[other]\r\nx=1\r\n", "n",
       "2", "[download]\r\nm=1\r\nn=2\r\n\r\n[other]\r\nx=1\r\n"},
      {"new section goes to the end", "[other]\r\nx=1\r\n", "m", "1",
       "[other]\r\nx=1\r\n[download]\r\nm=1\r\n"},
      {"same key in another section untouched", "[other]\r\nm=9\r\n", "m", "1",
       "[other]\r\nm=9\r\n[download]\r\nm=1\r\n"},
      {"key before any section belongs to none", "m=9\r\n[download]\r\n", "m", "1",
       "m=9\r\n[download]\r\nm=1\r\n"},
      {"last line without a line end", "[download]\r\nm=1", "n", "2",
       "[download]\r\nm=1\r\nn=2\r\n"},
      {"lines ended by LF keep their ends", "[download]\nm=1\nn=2\n", "m", "7",
       "[download]\nm=7\nn=2\n"},
      {"first of two equal keys changes", "[download]\r\nn=1\r\nn=2\r\n", "n", "3",
       "[download]\r\nn=3\r\nn=2\r\n"},
      {"key in a second section of the same name",
       "[download]\r\nm=1\r\n[x]\r\n[download]\r\nn=4\r\n", "n", "5",
       "[download]\r\nm=1\r\n[x]\r\n[download]\r\nn=5\r\n"},
      {"other bytes kept exactly, even invalid ones",
       "[\xC6\xE4\xCB\xFB]\r\nk=\xFF\x80\r\n[download]\r\nm=1\r\n", "m", "2",
       "[\xC6\xE4\xCB\xFB]\r\nk=\xFF\x80\r\n[download]\r\nm=2\r\n"},
      {"empty file", "", "alldowndload", "真", "[download]\r\nalldowndload=\xD5\xE6\r\n"},
  };
  testing::TempDir temp;
  for (const WriteCase& c : cases) {
    const fs::path ini = temp.path() / "download.ini";
    testing::PutFileBytes(ini, c.before);
    ASSERT_TRUE(WriteIniValue(ini, kResumeSection, c.key, c.value)) << c.name;
    EXPECT_EQ(testing::FileBytes(ini), c.after) << c.name;
    EXPECT_EQ(ReadIniValue(ini, kResumeSection, c.key), c.value) << c.name;
  }
}

struct ReadCase {
  const char* name;
  std::string file;  // bytes on disk
  std::string key;
  std::string expected;  // with the default "dflt"
};

TEST(ResumeIni, ReadRules) {
  // Values are trimmed on both sides of blanks, tabs and the \xA1\xA1 pairs, and only the first
  // "=" splits key from value. The text ends at the first NUL, so a key after it is not found. An
  // empty value is returned as empty, not as the default.
  const std::vector<ReadCase> cases = {
      {"missing section", "[other]\r\nm=3\r\n", "m", "dflt"},
      {"missing key", "[download]\r\nn=3\r\n", "m", "dflt"},
      {"blanks around the value", "[download]\r\nm =  3 \r\n", "m", "3"},
      {"full-width blanks and tabs", "[download]\r\nm=\xA1\xA1\t3\t\xA1\xA1\r\n", "m", "3"},
      {"names without letter case", "[DOWNLOAD]\r\nALLDOWNDLOAD=\xD5\xE6\r\n", "alldowndload",
       "真"},
      {"blanks inside the section line", "[ download ]\r\nm=1\r\n", "m", "1"},
      {"empty value is not the default", "[download]\r\nm=\r\n", "m", ""},
      {"value holding =", "[download]\r\nm=a=b\r\n", "m", "a=b"},
      {"LF line ends", "[download]\nm=2\n", "m", "2"},
      {"text ends at a NUL", std::string("[download]\r\nn=1\r\n\0m=5\r\n", 23), "m", "dflt"},
      {"key of another section", "[download]\r\nn=1\r\n[x]\r\nm=5\r\n", "m", "dflt"},
  };
  testing::TempDir temp;
  const fs::path ini = temp.path() / "download.ini";
  for (const ReadCase& c : cases) {
    testing::PutFileBytes(ini, c.file);
    EXPECT_EQ(ReadIniValue(ini, kResumeSection, c.key, "dflt"), c.expected) << c.name;
  }
  EXPECT_EQ(ReadIniValue(temp.path() / "absent.ini", kResumeSection, "m", "0"), "0");
}

TEST(ResumeIni, OnlyTrueMeansTrue) {
  // Blanks are trimmed before the comparison, so the true bytes with blanks still count. "1",
  // "true" and an empty value do not count as true.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\xD5\xE6", true}, {" \xD5\xE6 ", true}, {"\xBC\xD9", false},
      {"1", false},       {"true", false},      {"", false},
  };
  testing::TempDir temp;
  const fs::path ini = temp.path() / "download.ini";
  for (const auto& [value, expected] : cases) {
    testing::PutFileBytes(ini, "[download]\r\nalldowndload=" + value + "\r\n");
    EXPECT_EQ(ReadIniValue(ini, kResumeSection, kResumeAllKey) == kIniTrue, expected) << value;
  }
}

TEST(ResumeIni, RefusedWrites) {
  testing::TempDir temp;
  const fs::path ini = temp.path() / "download.ini";
  WriteMarker(ini, 3, 2, true);
  const std::string before = testing::FileBytes(ini);
  // A line break would turn the value into lines of their own.
  EXPECT_FALSE(WriteIniValue(ini, kResumeSection, "n", "1\r\nm=9"));
  EXPECT_FALSE(WriteIniValue(ini, kResumeSection, "n\n", "1"));
  EXPECT_EQ(testing::FileBytes(ini), before);
  // A folder in the marker's place is neither read nor replaced.
  const fs::path folder = temp.path() / "folder.ini";
  MakeFolder(folder);
  testing::PutFileBytes(folder / "inside", "x");
  EXPECT_FALSE(WriteIniValue(folder, kResumeSection, "m", "1"));
  EXPECT_EQ(ReadIniValue(folder, kResumeSection, "m", "0"), "0");
}

// The worker keeps the marker current while it downloads: all three keys change in one write,
// over a file that holds them in another order and keys of its own.
TEST(ResumeIni, SeveralKeysInOneWrite) {
  testing::TempDir temp;
  const fs::path ini = temp.path() / "download.ini";
  ASSERT_TRUE(
      WriteIniValues(ini, kResumeSection, {{"m", "2"}, {"n", "5"}, {"alldowndload", kIniTrue}}));
  EXPECT_EQ(testing::FileBytes(ini), "[download]\r\nm=2\r\nn=5\r\nalldowndload=\xD5\xE6\r\n");

  testing::PutFileBytes(ini, "[download]\r\nn=1\r\nx=keep\r\n");
  // The existing n is replaced in place and x is kept. The missing m and alldowndload are appended
  // after x in the order given, so the file's order is not the order passed.
  EXPECT_TRUE(
      WriteIniValues(ini, kResumeSection, {{"m", "3"}, {"n", "0"}, {"alldowndload", kIniFalse}}));
  EXPECT_EQ(testing::FileBytes(ini),
            "[download]\r\nn=0\r\nx=keep\r\nm=3\r\nalldowndload=\xBC\xD9\r\n");

  // One bad entry refuses the whole write.
  const std::string before = testing::FileBytes(ini);
  // The bad value is in the second pair, yet m=4 from the first pair is not written either, so
  // every pair is checked before the file changes.
  EXPECT_FALSE(WriteIniValues(ini, kResumeSection, {{"m", "4"}, {"n", "1\r\nm=9"}}));
  EXPECT_EQ(testing::FileBytes(ini), before);
}

TEST(ResumeIni, LeadingInteger) {
  // Reads the ASCII digits after leading blanks and stops at the first other byte, so "4 5" gives
  // 4. A sign counts as a non-digit, so "-3" and "+3" give 0, and no digits gives 0. Values beyond
  // INT_MAX give INT_MAX, as "99999999999" shows.
  const std::vector<std::pair<std::string, int>> cases = {
      {"12abc", 12},
      {"3", 3},
      {"007", 7},
      {" 7", 7},
      {"", 0},
      {"abc", 0},
      {"-3", 0},
      {"+3", 0},
      {"0", 0},
      {"4 5", 4},
      {"99999999999", INT_MAX},
      {"2147483647", INT_MAX},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(LeadingInteger(value), expected) << value;
  }
}

}  // namespace
}  // namespace kestrova
