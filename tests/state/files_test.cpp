#include "state/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "state/disk_text.h"
#include "support/temp_dir.h"
#include "web/charset.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::FolderNames;

mode_t Permissions(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

struct DiskTextCase {
  const char* name;
  std::string text;  // UTF-8
  std::string disk;  // bytes on disk
};

// Text in memory and its bytes on disk, both ways.
TEST(DiskText, BothWays) {
  const std::vector<DiskTextCase> cases = {
      {"ASCII unchanged", "a=1; b=2", "a=1; b=2"},
      {"中 is D6 D0", "中", "\xD6\xD0"},
      {"true and false of the marker", "真假", "\xD5\xE6\xBC\xD9"},
      {"course list name", "我的课程", "\xCE\xD2\xB5\xC4\xBF\xCE\xB3\xCC"},
      {"line ends kept", "n=1\r\n", "n=1\r\n"},
      {"full-width space", "\xE3\x80\x80", "\xA1\xA1"},
      {"the euro sign is GBK's single byte 0x80", "\xE2\x82\xAC", "\x80"},
      {"euro between characters",
       "中\xE2\x82\xAC"
       "a",
       "\xD6\xD0\x80"
       "a"},
      // Beyond GBK: GB18030 keeps it in four bytes instead of losing it.
      {"character outside GBK", "\xF0\x9F\x98\x80", "\x94\x39\xFC\x36"},
      {"empty", "", ""},
  };
  for (const DiskTextCase& c : cases) {
    EXPECT_EQ(TextToDiskBytes(c.text), c.disk) << c.name;
    EXPECT_EQ(TextFromDiskBytes(c.disk), c.text) << c.name;
  }
}

TEST(DiskText, ReadingOnly) {
  const std::vector<DiskTextCase> cases = {
      // Files written before the euro sign went to disk as GBK's 0x80 hold GB18030's form.
      {"GB18030's euro sign", "\xE2\x82\xAC", "\xA2\xE3"},
      // 0x80 as the second byte of a pair is part of that character, not a euro sign.
      {"0x80 as a second byte", "亐", "\x81\x80"},
      {"invalid byte becomes a question mark", "a?b",
       "a\xFF"
       "b"},
      {"cut-off pair at the end", "a?", "a\xD6"},
  };
  for (const DiskTextCase& c : cases) {
    EXPECT_EQ(TextFromDiskBytes(c.disk), c.text) << c.name;
  }
}

// Every character of the GBK code page goes to disk as its GBK bytes, so that a GBK reader reads
// what the program wrote, and comes back from them unchanged.
TEST(DiskText, EveryGbkCharacterRoundTripsByteForByte) {
  std::vector<std::string> codes = {"\x80"};
  for (int byte = 0x01; byte <= 0x7F; ++byte) codes.emplace_back(1, static_cast<char>(byte));
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      codes.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    }
  }
  int characters = 0;
  for (const std::string& code : codes) {
    const std::string character = ConvertCharset(code, "GBK", "UTF-8");
    // Codes the code page leaves unassigned have no character to write.
    if (code != "?" && character.find('?') != std::string::npos) continue;
    // GB18030's two-byte euro sign is read as the euro sign too; a GBK writer gives it 0x80.
    if (code == "\xA2\xE3") continue;
    ++characters;
    SCOPED_TRACE(::testing::PrintToString(code));
    EXPECT_EQ(TextFromDiskBytes(code), character);
    EXPECT_EQ(TextToDiskBytes(character), code);
  }
  // The code page holds more than twenty thousand characters; a broken converter gives none.
  EXPECT_GT(characters, 20000);
}

TEST(Files, TextFileHoldsGbkBytesAndNothingMore) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "t.txt";
  ASSERT_TRUE(WriteTextFile(file, "n=1&t=甲&u=/v/1.flv\r\n"));
  EXPECT_EQ(testing::FileBytes(file), "n=1&t=\xBC\xD7&u=/v/1.flv\r\n");
  EXPECT_EQ(ReadTextFile(file), "n=1&t=甲&u=/v/1.flv\r\n");
  // A text of no bytes leaves an empty file, replacing what was there.
  ASSERT_TRUE(WriteTextFile(file, ""));
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(testing::FileBytes(file), "");
}

struct ReadCase {
  const char* name;
  std::string disk;
  std::string text;
};

TEST(Files, ReadTextFileStopsAtTheFirstNul) {
  const std::vector<ReadCase> cases = {
      {"cookie text with a NUL", std::string("a=1; b=2\0; c=3", 14), "a=1; b=2"},
      {"NUL first", std::string("\0abc", 4), ""},
      {"GBK before the NUL", std::string("\xD6\xD0\0\xD6\xD0", 5), "中"},
      {"no NUL", "a=1", "a=1"},
  };
  testing::TempDir temp;
  for (const ReadCase& c : cases) {
    const fs::path file = temp.path() / "cookie.txt";
    testing::PutFileBytes(file, c.disk);
    EXPECT_EQ(ReadTextFile(file), c.text) << c.name;
  }
}

TEST(Files, BytesFileKeepsEveryByte) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "download.dat";
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes += bytes;
  ASSERT_TRUE(WriteBytesFile(file, bytes));
  EXPECT_EQ(testing::FileBytes(file), bytes);
  EXPECT_EQ(ReadBytesFile(file), bytes);
}

TEST(Files, MissingAndFolderReadAsEmpty) {
  testing::TempDir temp;
  EXPECT_EQ(ReadTextFile(temp.path() / "absent.txt"), "");
  EXPECT_EQ(ReadBytesFile(temp.path() / "absent.dat"), "");
  EXPECT_EQ(ReadTextFile(temp.path()), "");
  EXPECT_EQ(ReadBytesFile(temp.path()), "");
}

TEST(Files, ExistsOnlyForFiles) {
  testing::TempDir temp;
  const fs::path data = temp.path() / "data";
  MakeFolder(data);
  // A folder named like the marker does not count as one.
  MakeFolder(data / "download.ini");
  EXPECT_FALSE(FileExists(data / "download.ini"));
  EXPECT_FALSE(FileExists(data));
  EXPECT_FALSE(FileExists(data / "absent"));
  testing::PutFileBytes(data / "download.dat", "");
  EXPECT_TRUE(FileExists(data / "download.dat"));
}

TEST(Files, MakeFolderOneLevel) {
  testing::TempDir temp;
  MakeFolder(temp.path() / "a" / "b");
  EXPECT_FALSE(fs::exists(temp.path() / "a"));
  MakeFolder(temp.path() / "a");
  MakeFolder(temp.path() / "a");
  EXPECT_TRUE(fs::is_directory(temp.path() / "a"));
  // A file of that name stays a file.
  testing::PutFileBytes(temp.path() / "f", "x");
  MakeFolder(temp.path() / "f");
  EXPECT_EQ(testing::FileBytes(temp.path() / "f"), "x");
}

TEST(Files, DeleteRemovesFilesOnly) {
  testing::TempDir temp;
  DeleteFile(temp.path() / "absent");
  testing::PutFileBytes(temp.path() / "download.ini", "[download]\r\n");
  DeleteFile(temp.path() / "download.ini");
  EXPECT_FALSE(fs::exists(temp.path() / "download.ini"));
  MakeFolder(temp.path() / "empty");
  DeleteFile(temp.path() / "empty");
  EXPECT_TRUE(fs::is_directory(temp.path() / "empty"));
}

TEST(Files, PrivateFileIsOwnerOnly) {
  testing::TempDir temp;
  const fs::path cookie = temp.path() / "cookie.txt";
  const mode_t oldMask = umask(0);  // the widest mask a user could have
  const bool written = WritePrivateTextFile(cookie, "a=1; b=2");
  umask(oldMask);
  ASSERT_TRUE(written);
  EXPECT_EQ(Permissions(cookie), 0600u);
  EXPECT_EQ(testing::FileBytes(cookie), "a=1; b=2");

  // Replacing a readable file leaves an owner-only one.
  ASSERT_TRUE(WriteTextFile(cookie, "old"));
  ASSERT_EQ(chmod(cookie.c_str(), 0644), 0);
  ASSERT_TRUE(WritePrivateTextFile(cookie, "c=3"));
  EXPECT_EQ(Permissions(cookie), 0600u);
  EXPECT_EQ(testing::FileBytes(cookie), "c=3");
}

TEST(Files, OrdinaryFilesFollowTheUmask) {
  testing::TempDir temp;
  const mode_t oldMask = umask(022);
  const bool written = WriteTextFile(temp.path() / "a.txt", "x");
  umask(oldMask);
  ASSERT_TRUE(written);
  EXPECT_EQ(Permissions(temp.path() / "a.txt"), 0644u);
}

TEST(Files, FailedWritesLeaveTheOldFile) {
  testing::TempDir temp;
  const fs::path list = temp.path() / "list.txt";
  ASSERT_TRUE(WriteTextFile(list, "n=1&t=甲&u=/v/1.flv\r\n"));
  const std::string before = testing::FileBytes(list);

  // The target is a folder: the rename fails.
  MakeFolder(temp.path() / "folder.txt");
  testing::PutFileBytes(temp.path() / "folder.txt" / "inside", "x");
  EXPECT_FALSE(WriteTextFile(temp.path() / "folder.txt", "y"));
  // The folder does not exist.
  EXPECT_FALSE(WriteTextFile(temp.path() / "absent" / "a.txt", "y"));
  EXPECT_FALSE(WriteBytesFile(temp.path() / "absent" / "a.dat", "y"));
  EXPECT_FALSE(WritePrivateTextFile(temp.path() / "absent" / "cookie.txt", "y"));
  // No file name at all.
  EXPECT_FALSE(WriteTextFile(temp.path() / "", "y"));

  // The disk refuses more than a few bytes in the middle of the write: the process's file size
  // limit stands in for a full disk.
  struct sigaction ignore {};
  struct sigaction oldAction {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &oldAction);
  rlimit oldLimit{};
  getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit small = oldLimit;
  small.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = WriteTextFile(list, std::string(4096, 'z'));
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &oldAction, nullptr);

  EXPECT_FALSE(written);
  EXPECT_EQ(testing::FileBytes(list), before);
  EXPECT_EQ(FolderNames(temp.path()), (std::vector<std::string>{"folder.txt", "list.txt"}));
}

// A reader that refuses links reads only the file itself: a link at the path, to a file or to
// nothing, is refused as it stands; the default follows it.
TEST(Files, StateFileReadRefusesLinksWhenAsked) {
  struct LinkCase {
    const char* name;
    const char* entry;  // "file", "link" (to a file beside), "dangling" or "missing"
    Links links;
    StateFileRead::Outcome outcome;
  };
  const std::vector<LinkCase> cases = {
      {"the file, links refused", "file", Links::kRefuse, StateFileRead::kRead},
      {"a link, followed", "link", Links::kFollow, StateFileRead::kRead},
      {"a link, refused", "link", Links::kRefuse, StateFileRead::kRefused},
      {"a dangling link, followed", "dangling", Links::kFollow, StateFileRead::kMissing},
      {"a dangling link, refused", "dangling", Links::kRefuse, StateFileRead::kRefused},
      {"nothing, links refused", "missing", Links::kRefuse, StateFileRead::kMissing},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const fs::path path = temp.path() / "record";
    const fs::path beside = temp.path() / "elsewhere";
    const std::string entry = c.entry;
    if (entry == "file") testing::PutFileBytes(path, "bytes");
    if (entry == "link") {
      testing::PutFileBytes(beside, "bytes");
      fs::create_symlink(beside, path);
    }
    if (entry == "dangling") fs::create_symlink(beside, path);

    const StateFileRead read = ReadStateFile(path, kResumeRecordLimit, c.links);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.bytes, c.outcome == StateFileRead::kRead ? "bytes" : "");
  }
}

}  // namespace
}  // namespace kestrova
