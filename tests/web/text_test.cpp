/*
 * Checks the text helpers the web code builds on: finding text between markers, the value after a
 * colon, byte positions of a search, trimming and removing blanks, splitting, replacing, ASCII
 * lower-casing and spotting control bytes. The tests fix positions as 1-based with -1 for not
 * found, letter-case folding as ASCII only, a match never beginning inside a multi-byte UTF-8
 * character, and the full-width space as a blank while tab, CR and LF are not.
 */
#include "web/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

// One case of TextBetween: the text, the left and right markers, a 1-based start position (0 also
// starts at the first byte), and whether matching keeps letter case.
struct BetweenCase {
  const char* name;
  std::string text;
  std::string left;
  std::string right;
  int start;
  bool caseSensitive;
  std::string expected;
};

TEST(TextBetween, Cases) {
  // The result is the text from the end of the first left marker at or after the start to the next
  // right marker after it; a missing marker or an empty right marker gives empty text, and nothing
  // is trimmed. "#引号" in a marker stands for a double quote, as ReplaceAll below shows, so
  // "id=#引号" finds "id=\"". Start 2 passes the '[' at position 1, so the second pair gives "b".
  const std::vector<BetweenCase> cases = {
      {"script variable", "var x; vlist = ['abc'];", "vlist = ['", "']", 0, false, "abc"},
      {"left marker twice takes the first", "[a][b]", "[", "]", 0, false, "a"},
      {"right marker before the left does not count", "]x[y]", "[", "]", 0, false, "y"},
      {"no left marker", "abc", "[", "]", 0, false, ""},
      {"no right marker", "[abc", "[", "]", 0, false, ""},
      {"left marker ends the text", "abc[", "[", "]", 0, false, ""},
      {"empty right marker", "a[bc]", "[", "", 0, false, ""},
      {"markers adjacent", "a[]b", "[", "]", 0, false, ""},
      {"not trimmed", "[ x ]", "[", "]", 0, false, " x "},
      {"caseless by default", "TOKEN=abc;", "token=", ";", 0, false, "abc"},
      {"case-sensitive misses", "TOKEN=abc;", "token=", ";", 0, true, ""},
      {"right marker caseless too", "k=vALUEEND", "k=", "end", 0, false, "vALUE"},
      {"folding is ASCII only", "ÉCOLE=1;", "école=", ";", 0, false, ""},
      {"quote token in left marker", "id=\"42\" x", "id=#引号", "#引号", 0, false, "42"},
      {"start position skips a hit", "[a][b]", "[", "]", 2, false, "b"},
      {"start position 1 is the first byte", "[a][b]", "[", "]", 1, false, "a"},
      {"start beyond the end", "[a]", "[", "]", 10, false, ""},
      // "中" is E4 B8 AD: a marker that starts with its second byte is not found inside it.
      {"never inside a character", "中x]", "\xB8\xAD", "]", 0, false, ""},
      {"found after a character", "中[值]", "[", "]", 0, false, "值"},
      {"value holds multi-byte text", "名=张三;", "名=", ";", 0, false, "张三"},
  };
  for (const BetweenCase& c : cases) {
    EXPECT_EQ(TextBetween(c.text, c.left, c.right, c.start, c.caseSensitive), c.expected) << c.name;
  }
}

TEST(TextAfterColon, Cases) {
  // The value is what follows the first colon, trimmed of blanks at both ends, so the colons of a
  // URL after "Location:" stay; no colon or nothing after it gives empty text, and a CR is kept
  // because it is not a blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Set-Cookie:", ""},
      {"no colon here", ""},
      {"Location: http://h:8080/a?b=c:d", "http://h:8080/a?b=c:d"},
      {"X:  value  ", "value"},
      // Full-width spaces are blanks; a tab is not.
      {"X: \xE3\x80\x80\tv\xE3\x80\x80 ", "\tv"},
      {"X:\r", "\r"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(TextAfterColon(text), expected) << text;
  }
}

TEST(FindText, PositionsAndCase) {
  // Positions are 1-based bytes: 'c' in "abcabc" is at 3 and, searching from 4, at 6; "文" in "中文"
  // is at 4 because "中" takes three bytes. Letter case counts unless the fourth argument is false,
  // an empty needle is found at the start position, and a start past the end finds nothing.
  EXPECT_EQ(FindText("abcabc", "c"), 3);
  EXPECT_EQ(FindText("abcabc", "c", 4), 6);
  EXPECT_EQ(FindText("abc", "x"), -1);
  EXPECT_EQ(FindText("abc", "B"), -1);
  EXPECT_EQ(FindText("abc", "B", 1, false), 2);
  EXPECT_EQ(FindText("中文", "文"), 4);
  EXPECT_EQ(FindText("中文", "\xAD"), -1);  // a continuation byte is never a start
  EXPECT_EQ(FindText("", "a"), -1);
  EXPECT_EQ(FindText("abc", "", 2), 2);
  EXPECT_EQ(FindText("abc", "a", 4), -1);
}

TEST(Blanks, TrimAndRemove) {
  // Blanks are the ASCII space and the full-width space; a tab, CR and LF are none, so they
  // survive both trimming and removal.
  EXPECT_EQ(TrimBlanks("  a b  "), "a b");
  EXPECT_EQ(TrimBlanks("\xE3\x80\x80 a\xE3\x80\x80"), "a");
  EXPECT_EQ(TrimBlanks("\ta\t"), "\ta\t");
  EXPECT_EQ(TrimBlanks("   "), "");
  EXPECT_EQ(RemoveBlanks(" a = 1 ;\xE3\x80\x80 b=2"), "a=1;b=2");
  EXPECT_EQ(RemoveBlanks("a\tb\r\n"), "a\tb\r\n");
}

TEST(SplitText, Cases) {
  using Pieces = std::vector<std::string>;
  // A text splits at each separator, but one trailing separator adds no empty piece: "a;b;" gives
  // two pieces and ";" gives one empty piece, while empty text gives none.
  const std::vector<std::pair<std::string, Pieces>> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a;b", {"a", "b"}},
      {"a;;b", {"a", "", "b"}},
      {"a;b;", {"a", "b"}},
      {";", {""}},
      {";a", {"", "a"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(SplitText(text, ";"), expected) << text;
  }
  // A separator of several characters is matched whole, so the blanks after each ';' do not stay
  // in the pieces.
  EXPECT_EQ(SplitText("a; b; c", "; "), (Pieces{"a", "b", "c"}));
}

TEST(ReplaceAll, LeftToRightAllOccurrences) {
  // Replacement goes left to right and does not rescan its own output, so "aaa" with "aa" becomes
  // "ba"; an empty pattern changes nothing.
  EXPECT_EQ(ReplaceAll("a#引号b#引号", "#引号", "\""), "a\"b\"");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  // Only A to Z are lowered, so "Ä" keeps its bytes.
  EXPECT_EQ(AsciiLower("HTTPS://Ä.B"), "https://Ä.b");
}

// Control bytes are the C0 controls and DEL; the bytes of a multi-byte character are none.
TEST(ControlBytes, C0AndDelOnly) {
  // Multi-byte characters, lone bytes of 0x80 and above, and the full-width space are not control
  // bytes; tab, CR, LF, NUL, 0x1F and DEL are. The NUL case is built with an explicit length so
  // the string keeps its zero byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},     {"W/\"x\" ~", false}, {"中文 \xE3\x80\x80", false},   {"\x80\xFF", false},
      {"a\tb", true},  {"a\r\nb", true},     {std::string("a\0b", 3), true}, {"\x1F", true},
      {"a\x7F", true},
  };
  for (const auto& [text, control] : cases) {
    EXPECT_EQ(HasControlByte(text), control) << text;
  }
}

}  // namespace
}  // namespace kestrova
