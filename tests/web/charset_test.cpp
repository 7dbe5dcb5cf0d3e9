/*
 * Checks ConvertCharset against a table of cases: the defaults of UTF-8 to GBK when both names are
 * empty, charset names in any letter case, empty output for an unknown charset, a skip of output
 * bytes, and '?' for a byte that is invalid, cut off or not held by the target. Two further tests
 * check that a long run of invalid bytes keeps one mark per byte and that mixed text survives a
 * round trip through GBK.
 */
#include "web/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

// One case: the input, the source and target charset names (empty takes the default), an optional
// count of output bytes dropped from the front, and the expected output.
struct ConvertCase {
  const char* name;
  std::string input;
  std::string from;
  std::string to;
  std::optional<long> skip;
  std::string expected;
};

TEST(ConvertCharset, Cases) {
  // Worked skip: the UTF-8 input converts to the two GBK bytes D6 D0, and a skip of 1 leaves D0; a
  // skip of 5 over a one-byte output leaves nothing at all.
  const std::vector<ConvertCase> cases = {
      {"empty input", "", "", "", std::nullopt, ""},
      {"defaults are UTF-8 to GBK", "\xE4\xB8\xAD", "", "", std::nullopt, "\xD6\xD0"},
      {"ASCII unchanged", "abc", "", "", std::nullopt, "abc"},
      {"GBK to UTF-8", "\xD6\xD0\xCE\xC4", "GBK", "UTF-8", std::nullopt, "中文"},
      {"skip bytes of the output", "\xE4\xB8\xAD", "", "", 1L, "\xD0"},
      {"skip more than the output", "a", "", "", 5L, ""},
      {"names ignore letter case", "\xE4\xB8\xAD", "utf-8", "gbk", std::nullopt, "\xD6\xD0"},
      {"unknown source charset", "abc", "NO-SUCH-CHARSET", "", std::nullopt, ""},
      {"unknown target charset", "abc", "", "NO-SUCH-CHARSET", std::nullopt, ""},
      {"invalid byte becomes ?",
       "a\xFF"
       "b",
       "", "", std::nullopt, "a?b"},
      {"cut-off character at the end", "a\xE4\xB8", "", "", std::nullopt, "a?"},
      {"character GBK cannot hold is one ?",
       "a\xF0\x9F\x98\x80"
       "b",
       "", "", std::nullopt, "a?b"},
      {"UTF-8 byte-order mark dropped",
       "\xEF\xBB\xBF"
       "A",
       "", "", std::nullopt, "A"},
      {"GB18030 holds what GBK cannot", "\xF0\x9F\x98\x80", "UTF-8", "GB18030", std::nullopt,
       "\x94\x39\xFC\x36"},
  };
  for (const ConvertCase& c : cases) {
    // The case name goes into the failure message so a failing row can be told apart from the
    // others.
    EXPECT_EQ(ConvertCharset(c.input, c.from, c.to, c.skip), c.expected) << c.name;
  }
}

TEST(ConvertCharset, LargeInvalidInputEndsWithOneMarkPerByte) {
  // 200000 bytes of 0xFF, none valid in UTF-8, must give exactly as many '?' marks: the conversion
  // neither stops early nor merges marks.
  const std::string garbage(200000, '\xFF');
  EXPECT_EQ(ConvertCharset(garbage), std::string(200000, '?'));
}

TEST(ConvertCharset, RoundTripOfMixedText) {
  const std::string text = "课程 Lesson 1：入门（上）€";
  // The round trip is unchanged only when GBK holds every character of the text, ASCII and
  // punctuation included.
  EXPECT_EQ(ConvertCharset(ConvertCharset(text, "UTF-8", "GBK"), "GBK", "UTF-8"), text);
}

}  // namespace
}  // namespace kestrova
