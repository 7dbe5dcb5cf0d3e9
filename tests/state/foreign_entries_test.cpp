// What the state files' readers and writers do when the entry at a state file's path is not a
// file the program wrote: a FIFO, a device, a link, a file far too large.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "state/files.h"
#include "state/item_list.h"
#include "state/resume_ini.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// Longest a read may take before the test calls it hung (a hang guard, not a measure).
using testing::kHangGuard;

bool IsFifo(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

// Runs `call` on `path`; when it has not returned within the hang guard because it waits on a
// FIFO there, a writer opens and closes the FIFO so that it ends, and the test fails.
template <typename Result>
Result WithHangGuard(const fs::path& path, const std::function<Result(const fs::path&)>& call) {
  std::promise<Result> result;
  std::future<Result> future = result.get_future();
  std::thread caller([&] { result.set_value(call(path)); });
  if (future.wait_for(kHangGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the call on " << path << " hung";
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  caller.join();
  return future.get();
}

// One kind of state file as its reader sees it.
struct Kind {
  const char* name;
  size_t limit;
  std::string content;  // a small file of this kind
  std::string read;     // what its reader makes of `content`
  std::string missing;  // what its reader makes of a missing file
  // What the reader gives, as one text; `missing` for a file it does not read.
  std::function<std::string(const fs::path&)> reader;
  // Whether bytes after a NUL are part of what is read (the resume record's bytes are).
  bool readsPastNul;
};

std::string EntriesText(const std::vector<ItemEntry>& entries) {
  std::string text;
  for (const ItemEntry& entry : entries) text += entry.title + "|" + entry.address + ";";
  return text;
}

std::vector<Kind> Kinds() {
  return {
      {"cookie text", kCookieFileLimit, "uid=7; sid=abc", "uid=7; sid=abc", "",
       [](const fs::path& path) { return ReadTextFile(path); }, false},
      {"resume record", kResumeRecordLimit, std::string("KSTRESUM\x01\x00", 10),
       std::string("KSTRESUM\x01\x00", 10), "",
       [](const fs::path& path) { return ReadBytesFile(path); }, true},
      {"list", kItemListLimit, "n=1&t=\xBC\xD7&u=/v/1.flv\r\n", "甲|/v/1.flv;", "",
       [](const fs::path& path) { return EntriesText(ReadItemList(path)); }, false},
      {"marker", kResumeIniLimit, "[download]\r\nm=3\r\n", "3", "default",
       [](const fs::path& path) {
         return ReadIniValue(path, kResumeSection, kResumeRowKey, "default");
       },
       false},
  };
}

// A regular file of exactly `size` bytes: `content`, then NUL bytes.
void PutPaddedFile(const fs::path& path, const std::string& content, size_t size) {
  std::string bytes = content;
  bytes.resize(size, '\0');
  testing::PutFileBytes(path, bytes);
}

// What may lie at a state file's path, and whether the reader reads it as the file it is.
struct Entry {
  const char* name;
  std::function<void(const Kind&, const fs::path& path, const fs::path& outside)> make;
  bool read;
  // A regular file of the kind's bound plus this many bytes, padded with NUL bytes.
  std::optional<size_t> beyondLimit = std::nullopt;
};

TEST(ForeignEntries, OnlyRegularFilesWithinTheirBoundAreRead) {
  const std::vector<Entry> entries = {
      {"the file itself",
       [](const Kind& kind, const fs::path& path, const fs::path&) {
         testing::PutFileBytes(path, kind.content);
       },
       true},
      {"a link to a regular file",
       [](const Kind& kind, const fs::path& path, const fs::path& outside) {
         testing::PutFileBytes(outside, kind.content);
         fs::create_symlink(outside, path);
       },
       true},
      {"a file of exactly the bound", nullptr, true, 0},
      {"a file one byte beyond the bound", nullptr, false, 1},
      {"a FIFO",
       [](const Kind&, const fs::path& path, const fs::path&) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       false},
      {"a link to an endless device",
       [](const Kind&, const fs::path& path, const fs::path&) {
         fs::create_symlink("/dev/zero", path);
       },
       false},
      {"a folder",
       [](const Kind&, const fs::path& path, const fs::path&) { fs::create_directory(path); },
       false},
      {"a dangling link",
       [](const Kind&, const fs::path& path, const fs::path& outside) {
         fs::create_symlink(outside / "absent", path);
       },
       false},
  };
  for (const Kind& kind : Kinds()) {
    for (const Entry& entry : entries) {
      SCOPED_TRACE(std::string(kind.name) + ", " + entry.name);
      testing::TempDir temp;
      const fs::path path = temp.path() / "state";
      const fs::path outside = temp.path() / "outside";
      std::string expected = entry.read ? kind.read : kind.missing;
      if (entry.beyondLimit) {
        const size_t size = kind.limit + *entry.beyondLimit;
        PutPaddedFile(path, kind.content, size);
        if (entry.read && kind.readsPastNul) expected.resize(size, '\0');
      } else {
        entry.make(kind, path, outside);
      }

      const std::string got = WithHangGuard(path, kind.reader);
      if (got.size() < 256 && expected.size() < 256) {
        EXPECT_EQ(got, expected);
      } else {
        // Compared without printing: a padded file holds megabytes.
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
      }
    }
  }
}

TEST(ForeignEntries, OnlyRegularFilesExist) {
  testing::TempDir temp;
  testing::PutFileBytes(temp.path() / "file", "x");
  fs::create_symlink(temp.path() / "file", temp.path() / "link");
  ASSERT_EQ(::mkfifo((temp.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", temp.path() / "device");

  EXPECT_TRUE(FileExists(temp.path() / "file"));
  EXPECT_TRUE(FileExists(temp.path() / "link"));
  EXPECT_FALSE(FileExists(temp.path() / "fifo"));
  EXPECT_FALSE(FileExists(temp.path() / "device"));
}

// One way of writing a state file, and the bytes it puts on disk.
struct Writer {
  const char* name;
  std::function<bool(const fs::path&)> write;
  std::string bytes;
  // Whether the lines of the file it replaces are kept (the marker keeps every other key).
  bool keepsOtherLines = false;
};

std::vector<Writer> Writers() {
  return {
      {"cookie text", [](const fs::path& path) { return WritePrivateTextFile(path, "a=1"); },
       "a=1"},
      {"list",
       [](const fs::path& path) {
         return WriteItemList(path, {{"t", "/u"}});
       },
       "n=1&t=t&u=/u\r\n"},
      {"resume record", [](const fs::path& path) { return WriteBytesFile(path, "RD"); }, "RD"},
      {"marker", [](const fs::path& path) { return WriteIniValue(path, kResumeSection, "m", "1"); },
       "[download]\r\nm=1\r\n", true},
  };
}

TEST(ForeignEntries, AWriteNeverReplacesAFifo) {
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    testing::TempDir temp;
    const fs::path path = temp.path() / "state";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    EXPECT_FALSE(WithHangGuard(path, writer.write));

    EXPECT_TRUE(IsFifo(path));
    // Nothing is left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
  }
}

TEST(ForeignEntries, AWriteReplacesALinkAndNeverWritesThroughIt) {
  for (const Writer& writer : Writers()) {
    SCOPED_TRACE(writer.name);
    testing::TempDir temp;
    const fs::path data = temp.path() / "data";
    fs::create_directory(data);
    const fs::path victim = temp.path() / "victim.txt";
    testing::PutFileBytes(victim, "precious");
    fs::create_symlink(victim, data / "state");

    EXPECT_TRUE(writer.write(data / "state"));

    EXPECT_EQ(testing::FileBytes(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(data / "state"));
    EXPECT_EQ(testing::FileBytes(data / "state"),
              (writer.keepsOtherLines ? "precious\r\n" : "") + writer.bytes);
  }
}

TEST(ForeignEntries, AMarkerBeyondItsBoundIsLeftAsItIs) {
  testing::TempDir temp;
  const fs::path ini = temp.path() / "download.ini";
  PutPaddedFile(ini, "[download]\r\nm=3\r\n", kResumeIniLimit + 1);

  // Rewriting the marker would drop what it holds: the key is not written.
  EXPECT_FALSE(WriteIniValue(ini, kResumeSection, kResumeLessonKey, "2"));

  EXPECT_EQ(fs::file_size(ini), kResumeIniLimit + 1);
}

}  // namespace
}  // namespace kestrova
