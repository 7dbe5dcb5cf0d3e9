/*
 * Pins the item list format, where each entry is one line "n=<position>&t=<title>&u=<address>"
 * ended by CRLF. FormatItemList builds that text, and WriteItemList stores it with titles
 * re-encoded. ParseItemList and ReadItemList read entries back under a lenient rule that skips or
 * reshapes some lines. The tests fix the exact bytes, the reading rule case by case, what a
 * write-then-read round trip changes, and that CountItemLines also counts written entries the
 * reader leaves out.
 */
#include "state/item_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

// The positions 1 to 3 in the expected text come from list order, since entries carry no number of
// their own.
const std::vector<ItemEntry> kThreeLessons = {
    {"甲", "/v/1.flv"}, {"乙", "/v/2.flv"}, {"丙", "/v/3.flv"}};

TEST(ItemList, ThreeEntriesExactly) {
  EXPECT_EQ(FormatItemList(kThreeLessons),
            "n=1&t=甲&u=/v/1.flv\r\nn=2&t=乙&u=/v/2.flv\r\nn=3&t=丙&u=/v/3.flv\r\n");
  EXPECT_EQ(FormatItemList({}), "");

  testing::TempDir temp;
  const fs::path file = temp.path() / "课程.txt";
  ASSERT_TRUE(WriteItemList(file, kThreeLessons));
  // On disk each title has bytes other than its formatted UTF-8 text, while addresses stay as they
  // are. The read-back below still equals the list, so writing and reading re-encode titles in
  // matching ways.
  EXPECT_EQ(testing::FileBytes(file),
            "n=1&t=\xBC\xD7&u=/v/1.flv\r\nn=2&t=\xD2\xD2&u=/v/2.flv\r\n"
            "n=3&t=\xB1\xFB&u=/v/3.flv\r\n");
  const std::vector<ItemEntry> back = ReadItemList(file);
  EXPECT_EQ(back, kThreeLessons);
  for (const ItemEntry& entry : back) {
    // The CR of each CRLF line end is dropped along with the LF, never left at the end of an
    // address.
    EXPECT_EQ(entry.address.find('\r'), std::string::npos);
  }
}

TEST(ItemList, EmptyListIsAnEmptyFile) {
  testing::TempDir temp;
  const fs::path file = temp.path() / "list.txt";
  ASSERT_TRUE(WriteItemList(file, kThreeLessons));
  // Writing an empty list over a full one leaves a file of zero bytes rather than removing it.
  ASSERT_TRUE(WriteItemList(file, {}));
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE(ReadItemList(file).empty());
  EXPECT_TRUE(ReadItemList(temp.path() / "absent.txt").empty());
}

std::string Repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

struct ParseCase {
  const char* name;
  std::string text;
  std::vector<ItemEntry> entries;
};

TEST(ItemList, ReadingRule) {
  // Read together, the cases give the rule. The title runs from after the last "&t=" to the last
  // "&u=", markers match in any letter case, and an entry with an empty title or empty address is
  // skipped. Written numbers are ignored, lines may end in CRLF, LF or nothing, and lines holding
  // no entry are passed over.
  const std::vector<ParseCase> cases = {
      {"empty text", "", {}},
      {"empty title in the middle moves the third up",
       "n=1&t=a&u=/1\r\nn=2&t=&u=/2\r\nn=3&t=c&u=/3\r\n",
       {{"a", "/1"}, {"c", "/3"}}},
      {"empty address is skipped", "n=1&t=a&u=\r\nn=2&t=b&u=/2\r\n", {{"b", "/2"}}},
      {"title holding &u= reads back whole", "n=1&t=A&u=B&u=/v.flv\r\n", {{"A&u=B", "/v.flv"}}},
      {"title holding &t= loses its start", "n=1&t=A&t=B&u=/v.flv\r\n", {{"B", "/v.flv"}}},
      {"address holding &u= is cut at it", "n=1&t=T&u=x&u=y\r\n", {{"T&u=x", "y"}}},
      {"written numbers are not used", "n=7&t=a&u=b\r\nn=3&t=c&u=d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"letter case of the markers ignored", "N=1&T=a&U=b\r\n", {{"a", "b"}}},
      {"lines ended by LF alone", "n=1&t=a&u=b\nn=2&t=c&u=d\n", {{"a", "b"}, {"c", "d"}}},
      {"last line without a line end", "n=1&t=a&u=b", {{"a", "b"}}},
      {"foreign lines between entries",
       "junk\r\nn=1&t=a&u=b\r\n\r\n# x\r\nn=2&t=c&u=d\r\n",
       {{"a", "b"}, {"c", "d"}}},
      // A line no entry can be read from, long enough to run the pattern into the engine's
      // backtracking limit, hides no entry after it.
      {"a hostile line hides nothing after it",
       "n=1&t=a&u=b\r\n" + Repeated("n=1&t=", 3000) + "\r\nn=2&t=c&u=d\r\n",
       {{"a", "b"}, {"c", "d"}}},
      {"multi-byte title and address",
       "n=1&t=第1课-导论&u=http://h/视频.flv\r\n",
       {{"第1课-导论", "http://h/视频.flv"}}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(ParseItemList(c.text), c.entries) << c.name;
  }
}

TEST(ItemList, WrittenAndReadBack) {
  struct RoundTrip {
    const char* name;
    std::vector<ItemEntry> written;
    std::vector<ItemEntry> read;
  };
  // Titles and addresses are not escaped on writing, so one holding "&t=" or line breaks is
  // reshaped by the reading rule.
  const std::vector<RoundTrip> cases = {
      {"empty title drops the entry",
       {{"a", "/1"}, {"", "/2"}, {"c", "/3"}},
       {{"a", "/1"}, {"c", "/3"}}},
      {"title of the form A&u=B", {{"A&u=B", "/v"}}, {{"A&u=B", "/v"}}},
      {"title of the form A&t=B", {{"A&t=B", "/v"}}, {{"B", "/v"}}},
      // A redirect answer without a Location line stands as the address with its line breaks;
      // only its first line comes back.
      {"address holding a header block",
       {{"a", "HTTP/1.1 302 Found\r\nServer: test\r\n\r\n"}, {"b", "/2"}},
       {{"a", "HTTP/1.1 302 Found"}, {"b", "/2"}}},
      {"euro sign in a title", {{"价格€", "/v"}}, {{"价格€", "/v"}}},
  };
  testing::TempDir temp;
  for (const RoundTrip& c : cases) {
    const fs::path file = temp.path() / "list.txt";
    ASSERT_TRUE(WriteItemList(file, c.written)) << c.name;
    EXPECT_EQ(ReadItemList(file), c.read) << c.name;
  }
}

// Every written entry is counted, those the reading rule leaves out too.
TEST(ItemList, CountItemLines) {
  struct Case {
    const char* text;
    int lines;
  };
  const Case cases[] = {
      {"", 0},
      {"n=1&t=a&u=b\r\n", 1},
      {"n=1&t=a&u=b\r\nn=2&t=c&u=\r\nn=3&t=d&u=e\r\n", 3},
      {"n=1&t=a&u=b\nn=2&t=&u=c", 2},
      {"n=1&t=a&u=b\r\n\r\nx=2&t=c&u=d\r\n n=3\r\n", 1},
  };
  for (const Case& c : cases) {
    // The fifth case counts one: the blank line, the line whose first key is x and the line
    // starting with a blank are not entry lines. Empty titles and addresses in the earlier cases
    // still count.
    EXPECT_EQ(CountItemLines(c.text), c.lines) << c.text;
  }
}

}  // namespace
}  // namespace kestrova
