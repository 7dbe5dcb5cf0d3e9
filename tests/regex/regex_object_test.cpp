/*
 * Tests a regex object that runs its whole search when Create is called. Create takes the pattern,
 * the subject and four flags, then the other calls read back what it found: match and group texts
 * with their byte offsets, the counts, the pattern as used, and replacements. Matches and groups
 * are numbered from 1. Any index out of range reads as empty text with position -1. Each table
 * case builds a fresh object, and a second Create on one object replaces everything the first one
 * found. The cases cover UTF-8 characters, line breaks, backtracking limits on hostile lines,
 * replacement syntax and a course page of over 5 MB.
 */
#include "regex/regex_object.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrova {
namespace {

// Caseless, multiline, global and no quote marker by default, so a designated initializer such as
// {.caseSensitive = true} changes one flag and keeps the other three.
struct Flags {
  bool caseSensitive = false;
  bool multiline = true;
  bool global = true;
  bool quoteMarker = false;
};

// One search: every match as {whole match, group 1, group 2, ...}.
struct MatchCase {
  const char* name;
  std::string pattern;
  std::string subject;
  Flags flags;
  // What Create must return. Every refused case also expects no matches, since ExpectMatches runs
  // on it as well.
  bool created;
  std::vector<std::vector<std::string>> matches;
};

// ASSERT_EQ on the count leaves the function early, so the loop never indexes past the expected
// matches. Expected match i is looked up as match i + 1.
void ExpectMatches(const RegexObject& regex, const MatchCase& c) {
  ASSERT_EQ(regex.MatchCount(), static_cast<int>(c.matches.size())) << c.name;
  for (size_t i = 0; i < c.matches.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const std::vector<std::string>& expected = c.matches[i];
    EXPECT_EQ(regex.MatchText(index), expected[0]) << c.name << " match " << index;
    for (size_t g = 1; g < expected.size(); ++g) {
      EXPECT_EQ(regex.SubMatchText(index, static_cast<int>(g)), expected[g])
          << c.name << " match " << index << " group " << g;
    }
    // A group beyond the pattern's groups reads as empty.
    EXPECT_EQ(regex.SubMatchText(index, static_cast<int>(expected.size())), "") << c.name;
  }
  // Index 0 and one past the last match both read empty, because match numbering starts at 1.
  EXPECT_EQ(regex.MatchText(0), "") << c.name;
  EXPECT_EQ(regex.MatchText(regex.MatchCount() + 1), "") << c.name;
  EXPECT_EQ(regex.SubMatchText(regex.MatchCount() + 1, 1), "") << c.name;
  // SubMatchCount is taken from the first expected match. With no match it must be 0 even when the
  // pattern has groups, as in "case-sensitive when asked", where two groups find nothing.
  EXPECT_EQ(regex.SubMatchCount(),
            c.matches.empty() ? 0 : static_cast<int>(c.matches[0].size()) - 1)
      << c.name;
}

TEST(RegexObject, MatchCases) {
  const Flags caseSensitive{.caseSensitive = true};
  const Flags singleLine{.multiline = false};
  const Flags firstOnly{.global = false};
  const Flags quotes{.quoteMarker = true};
  const std::string links =
      "<a title=\"Go\" href=\"/c/1.html\"> and <a title=\"C++\" href=\"/c/2.html\">";
  // Worked cases: "\d{5,10}" splits the address into 1266915 and 128693, and from 12 digits it
  // takes 10, leaving "12", which is too short to match again. "x*" on "a中b" gives four empty
  // matches, one before each character and one at the end, so 中 advances as one character, not
  // three bytes. In "n=1&t=x&u=y&u=z" greedy group 2 takes "x&u=y", since group 3 needs only the
  // last "&u=".
  const std::vector<MatchCase> cases = {
      {"no match", "abc", "xyz", {}, true, {}},
      {"empty subject", "a", "", {}, true, {}},
      {"course number in an address",
       "\\d{5,10}",
       "http://www.kestrova.example/1266915-128693.html",
       {},
       true,
       {{"1266915"}, {"128693"}}},
      {"12 digits give their first 10", "\\d{5,10}", "x123456789012y", {}, true, {{"1234567890"}}},
      {"4 digits are too short", "\\d{5,10}", "/1234.html", {}, true, {}},
      {"\\d is ASCII only",
       "\\d+",
       "\xEF\xBC\x91\xEF\xBC\x92"
       "45",
       {},
       true,
       {{"45"}}},
      {"ItemList line ending in CR LF",
       "n=(.+)&t=(.+)&u=(.+)",
       "n=1&t=A&u=B\r\n",
       {},
       true,
       {{"n=1&t=A&u=B", "1", "A", "B"}}},
      {"ItemList line with two &u=",
       "n=(.+)&t=(.+)&u=(.+)",
       "n=1&t=x&u=y&u=z",
       {},
       true,
       {{"n=1&t=x&u=y&u=z", "1", "x&u=y", "z"}}},
      {"ItemList lines in LF, CR and CR LF",
       "n=(.+)&t=(.+)&u=(.+)",
       "n=1&t=a&u=b\nn=2&t=c&u=d\rn=3&t=e&u=f\r\n",
       {},
       true,
       {{"n=1&t=a&u=b", "1", "a", "b"},
        {"n=2&t=c&u=d", "2", "c", "d"},
        {"n=3&t=e&u=f", "3", "e", "f"}}},
      {"lazy groups stop at their own quote",
       "title=\"(.+?)\" href=\"(.+?)\">",
       links,
       {},
       true,
       {{"title=\"Go\" href=\"/c/1.html\">", "Go", "/c/1.html"},
        {"title=\"C++\" href=\"/c/2.html\">", "C++", "/c/2.html"}}},
      {"case ignored by default",
       "title=\"(.+?)\" href=\"(.+?)\">",
       "<A TITLE=\"GO\" HREF=\"/C/1.HTML\">",
       {},
       true,
       {{"TITLE=\"GO\" HREF=\"/C/1.HTML\">", "GO", "/C/1.HTML"}}},
      {"case-sensitive when asked",
       "title=\"(.+?)\" href=\"(.+?)\">",
       "<A TITLE=\"GO\" HREF=\"/C/1.HTML\">",
       caseSensitive,
       true,
       {}},
      {"caseless beyond ASCII", "école", "ÉCOLE", {}, true, {{"ÉCOLE"}}},
      {"dot matches neither CR nor LF", "a.b", "a\rb a\nb a\r\nb axb", {}, true, {{"axb"}}},
      {"greedy dot stops at the line end", ".+", "ab\r\ncd\r\n", {}, true, {{"ab"}, {"cd"}}},
      {"[^.] crosses line breaks", "x[^.]+y", "x1\r\n2\n3y", {}, true, {{"x1\r\n2\n3y"}}},
      {"[^.] stops at a full stop", "x[^.]+y", "x1.2y", {}, true, {}},
      {"a Chinese character is one dot", "a.b", "a中b", {}, true, {{"a中b"}}},
      {"bounded repeat counts characters", ".{2}", "中文字", {}, true, {{"中文"}}},
      {"empty matches advance one character", "x*", "a中b", {}, true, {{""}, {""}, {""}, {""}}},
      {"empty match then a real one", "x*", "ax", {}, true, {{""}, {"x"}, {""}}},
      {"matches never overlap", "aa", "aaaaa", {}, true, {{"aa"}, {"aa"}}},
      {"global off keeps the first", "\\d", "123", firstOnly, true, {{"1"}}},
      {"^ at every line start", "^\\w", "ab\r\ncd\nef", {}, true, {{"a"}, {"c"}, {"e"}}},
      {"^ at the start only without multiline", "^\\w", "ab\r\ncd", singleLine, true, {{"a"}}},
      {"$ before a line break with multiline", "b$", "ab\r\ncb", {}, true, {{"b"}, {"b"}}},
      {"$ at the very end only without multiline", "b$", "ab\n", singleLine, true, {}},
      {"group that took no part", "(a)|(b)", "b", {}, true, {{"b", "", "b"}}},
      {"quote marker stands for a double quote", "a#引号b", "xa\"by", quotes, true, {{"a\"b"}}},
      {"quote marker without the flag is literal",
       "a#引号b",
       "a#引号b a\"b",
       {},
       true,
       {{"a#引号b"}}},
      {"refused pattern", "(", "((", {}, false, {}},
      {"refused pattern of invalid UTF-8", "a\xFF", "a\xFF", {}, false, {}},
      {"invalid UTF-8 in the subject does not stop the search",
       "ok\\d",
       "ok1 \xFF\xFE ok2 \xC3( ok3",
       {},
       true,
       {{"ok1"}, {"ok2"}, {"ok3"}}},
      {"an invalid byte is one character and comes back as it was",
       "a.b",
       "a\xFF"
       "b",
       {},
       true,
       {{"a\xFF"
         "b"}}},
      // The second alternative backtracks past the engine's limits wherever a run of a's starts:
      // that attempt finds nothing and the rest of its line is passed over, but the search goes
      // on, without crashing or hanging.
      {"an attempt past the limit ends at its line",
       "x|(a+)+b",
       "x" + std::string(40, 'a') + "!b",
       {},
       true,
       {{"x", ""}}},
      {"later lines are still searched after an attempt past the limit",
       "x|(a+)+b",
       "x x " + std::string(40, 'a') + "!b x\r\nab x\n" + std::string(40, 'a') + "!bx\rx",
       {},
       true,
       {{"x", ""}, {"x", ""}, {"ab", "a"}, {"x", ""}, {"x", ""}}},
      {"an attempt past the limit several lines after the last match",
       "x|(a+)+b",
       "x\r\nno\r\nnone\r\n" + std::string(40, 'a') + "!b\r\nx",
       {},
       true,
       {{"x", ""}, {"x", ""}}},
  };
  // Each case gets a fresh object. In the second limit case, the x after each run of 40 a's and
  // "!b" sits on the rest of that hostile line and is passed over, which gives five matches rather
  // than seven.
  for (const MatchCase& c : cases) {
    RegexObject regex;
    EXPECT_EQ(regex.Create(c.pattern, c.subject, c.flags.caseSensitive, c.flags.multiline,
                           c.flags.global, c.flags.quoteMarker),
              c.created)
        << c.name;
    ExpectMatches(regex, c);
  }
}

TEST(RegexObject, PatternAfterQuoteMarker) {
  RegexObject regex;
  EXPECT_EQ(regex.Pattern(), "");
  // Only the quote marker flag differs from the defaults here. Pattern then shows the marker
  // already turned into a double quote.
  ASSERT_TRUE(regex.Create("a#引号b", "", false, true, true, true));
  EXPECT_EQ(regex.Pattern(), "a\"b");
  // A refused pattern also clears what Pattern returns.
  EXPECT_FALSE(regex.Create("(", "x"));
  EXPECT_EQ(regex.Pattern(), "");
}

TEST(RegexObject, EmptyBeforeCreate) {
  RegexObject regex;
  EXPECT_EQ(regex.MatchCount(), 0);
  // Any value but -1 works, so the check shows that MatchText writes -1 when there is no match.
  int position = 7;
  EXPECT_EQ(regex.MatchText(1, &position), "");
  EXPECT_EQ(position, -1);
  EXPECT_EQ(regex.SubMatchText(1, 1), "");
  EXPECT_EQ(regex.SubMatchCount(), 0);
  // With no Create there is no subject, so Replace gives empty text rather than an unchanged
  // subject.
  EXPECT_EQ(regex.Replace("x"), "");
}

TEST(RegexObject, SecondCreateForgetsTheFirst) {
  RegexObject regex;
  // Three matches with two groups each; the next Create must drop all of them.
  ASSERT_TRUE(regex.Create("(\\d)(\\d)", "12 34 56"));
  ASSERT_EQ(regex.MatchCount(), 3);
  ASSERT_TRUE(regex.Create("([a-z])", "q"));
  EXPECT_EQ(regex.MatchCount(), 1);
  EXPECT_EQ(regex.MatchText(1), "q");
  EXPECT_EQ(regex.MatchText(2), "");
  EXPECT_EQ(regex.SubMatchText(1, 2), "");
  EXPECT_EQ(regex.SubMatchCount(), 1);
  // "$1" refers to the new pattern's group, so the earlier "(\d)(\d)" leaves no trace.
  EXPECT_EQ(regex.Replace("<$1>"), "<q>");
  // A refused pattern leaves nothing of the search before it.
  EXPECT_FALSE(regex.Create("[", "q"));
  EXPECT_EQ(regex.MatchCount(), 0);
  EXPECT_EQ(regex.MatchText(1), "");
  EXPECT_EQ(regex.Replace("x"), "");
}

// Where a line that makes the pattern run into the engine's limits stands among the matches.
enum class HostileAt { kBefore, kBetween, kTwoBetween, kAfter };

struct HostileCase {
  const char* name;
  std::string pattern;
  bool caseSensitive;
  std::string hostileLine;  // without its line break
  // Each is placed on a line of its own and must come back in this order.
  std::vector<std::string> matches;
};

// The matches each on a line of its own with ordinary lines around them, and the hostile line
// (or two of them) at `at`.
std::string PageWithHostileLine(const HostileCase& c, HostileAt at) {
  // Contains a full stop and non-ASCII letters, so the search must step over multi-byte characters
  // between the matches.
  const std::string ordinary = "<p>a page of a book: 课程, Рус, A-Z.</p>\r\n";
  const std::string hostile = c.hostileLine + "\r\n";
  std::string page = ordinary;
  // With two matches and kBetween, the page is: ordinary, ordinary, match 1, ordinary, hostile,
  // ordinary, ordinary, match 2, ordinary.
  if (at == HostileAt::kBefore) page += hostile + ordinary;
  for (size_t i = 0; i < c.matches.size(); ++i) {
    page += ordinary + c.matches[i] + "\r\n" + ordinary;
    if (i == 0 && at == HostileAt::kBetween) page += hostile + ordinary;
    // Two hostile lines in a row, so a second attempt that runs into the limits starts right after
    // the first.
    if (i == 0 && at == HostileAt::kTwoBetween) page += hostile + hostile + ordinary;
  }
  if (at == HostileAt::kAfter) page += hostile + ordinary;
  return page;
}

// A hostile line hides nothing outside it, whatever the search may skip while it looks for the
// attempt that ran into the limits: matches in both letter cases, with a first character of one
// byte or several, or with no fixed first character.
TEST(RegexObject, HostileLineHidesNoOtherMatch) {
  // The hostile lines are written in the other letter case than the patterns, and so is the
  // match after them: a search that passed over that case would miss both.
  const std::string run(40, 'A');
  // In each case the hostile line cannot match, because "!" stands where b is needed. The nested
  // "(a+)+" makes the attempt on 40 letters back off too far.
  const std::vector<HostileCase> cases = {
      {"caseless, ASCII first character", "a(a+)+b", false, run + "!", {"AAB", "AaB", "aab"}},
      {"caseless inside a case-sensitive pattern",
       "(?i)a(a+)+b",
       true,
       run + "!",
       {"AAB", "AaB", "aab"}},
      {"case-sensitive, first character of several bytes",
       "课(a+)+b",
       true,
       "课" + std::string(40, 'a') + "!",
       {"课aab", "课aaab"}},
      {"caseless, first character whose cases begin with different bytes",
       "р(a+)+b",
       false,
       "Р" + run + "!",
       {"Рaab", "РAAB", "рaab"}},
      {"a few possible first characters", "x|(a+)+b", false, run + "!", {"X", "AAB", "x"}},
      {"any first character", ".(a+)+b", false, "-" + run + "!", {"Zaab", "课AAB", "-aAb"}},
  };
  const std::vector<std::pair<HostileAt, const char*>> places = {
      {HostileAt::kBefore, "before the matches"},
      {HostileAt::kBetween, "between the matches"},
      {HostileAt::kTwoBetween, "two between the matches"},
      {HostileAt::kAfter, "after the matches"},
  };
  // Six cases at four places make 24 pages. Create gets three arguments, so multiline and global
  // stay at their defaults.
  for (const HostileCase& c : cases) {
    for (const auto& [at, place] : places) {
      const std::string page = PageWithHostileLine(c, at);
      RegexObject regex;
      ASSERT_TRUE(regex.Create(c.pattern, page, c.caseSensitive)) << c.name;
      std::vector<std::string> found;
      for (int index = 1; index <= regex.MatchCount(); ++index) {
        found.push_back(regex.MatchText(index));
      }
      EXPECT_EQ(found, c.matches) << c.name << ", hostile line " << place;
    }
  }
}

struct PositionCase {
  const char* name;
  std::string pattern;
  std::string subject;
  int index;
  int group;  // 0: the whole match
  std::string text;
  // Byte offset from the start of the subject, or -1 when the match or group does not exist or
  // took no part.
  int position;
};

// In "a中b", 中 takes three bytes, so b is at 1 + 3 = 4. In "中1 中22", the second 中 starts at 5 and
// "22" at 8. In "<x> <文字>", 文字 starts right after the "<" at 4, so at 5.
TEST(RegexObject, Positions) {
  const std::vector<PositionCase> cases = {
      {"byte offset after a Chinese character", "b", "a中b", 1, 0, "b", 4},
      {"second match", "\\d+", "中1 中22", 2, 0, "22", 8},
      {"group at its own offset", "a(a)", "aa", 1, 1, "a", 1},
      {"group in a later match", "<(.+?)>", "<x> <文字>", 2, 1, "文字", 5},
      {"empty match at the end", "$", "ab", 1, 0, "", 2},
      {"group that took no part", "(a)|(b)", "b", 1, 1, "", -1},
      {"no such match", "a", "a", 2, 0, "", -1},
      {"match 0", "a", "a", 0, 0, "", -1},
      {"no such group", "(a)", "a", 1, 2, "", -1},
      {"group 0 of SubMatchText does not exist", "(a)", "a", 1, -1, "", -1},
  };
  for (const PositionCase& c : cases) {
    RegexObject regex;
    ASSERT_TRUE(regex.Create(c.pattern, c.subject)) << c.name;
    // A value no case expects, so each check shows the position was written.
    int position = 12345;
    // std::max turns group -1 into 0, which asks SubMatchText for group 0. That group does not
    // exist and reads empty with -1.
    const std::string text = c.group == 0
                                 ? regex.MatchText(c.index, &position)
                                 : regex.SubMatchText(c.index, std::max(c.group, 0), &position);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(position, c.position) << c.name;
  }
}

struct ReplaceCase {
  const char* name;
  std::string pattern;
  std::string subject;
  bool global;
  std::string replacement;
  std::string expected;
};

// "$10" with one group is read as $1 followed by "0", giving "a0". With eleven groups "$11" is k
// and "$01" is group 1, giving "ka". "x*" on "ab" matches empty before a, before b and at the end,
// giving "-a-b-".
TEST(RegexObject, Replace) {
  const std::vector<ReplaceCase> cases = {
      {"groups swapped", "(\\w+)@(\\w+)", "a@b c@d", true, "$2@$1", "b@a d@c"},
      {"whole match twice", "\\d+", "x12y3", true, "$&$&", "x1212y33"},
      {"dollar sign", "\\d", "a1b", true, "$$", "a$b"},
      {"lone dollar at the end", "\\d", "a1b", true, "$", "a$b"},
      {"dollar before another character", "\\d", "a1b", true, "$x", "a$xb"},
      {"text before and after the match", "-", "ab-cd", true, "[$`|$']", "ab[ab|cd]cd"},
      {"group beyond the pattern stays literal", "(a)", "a", true, "$2", "$2"},
      {"$0 stays literal", "(a)", "a", true, "$0", "$0"},
      {"two digits fall back to one", "(a)", "a", true, "$10", "a0"},
      {"two-digit group", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "abcdefghijk", true, "$11$01", "ka"},
      {"group that took no part is empty", "(a)|(b)", "b", true, "[$1]", "[]"},
      {"first match only without global", "\\d", "1 2 3", false, "#", "# 2 3"},
      {"empty replacement removes", "\\s+", "a b  c", true, "", "abc"},
      {"empty matches", "x*", "ab", true, "-", "-a-b-"},
      {"no match leaves the subject", "z", "abc", true, "-", "abc"},
      {"multi-byte text kept", "课", "第1课第2课", true, "节", "第1节第2节"},
      {"caseless", "abc", "ABC abc", true, "x", "x x"},
  };
  for (const ReplaceCase& c : cases) {
    RegexObject regex;
    // Caseless and multiline, with only global taken from the case.
    ASSERT_TRUE(regex.Create(c.pattern, c.subject, false, true, c.global)) << c.name;
    EXPECT_EQ(regex.Replace(c.replacement), c.expected) << c.name;
  }
}

TEST(RegexObject, ReplaceLeavesTheSearchAlone) {
  RegexObject regex;
  ASSERT_TRUE(regex.Create("(b)", "abcb"));
  // With no argument the matches are removed, so "abcb" becomes "ac". Neither call changes the
  // match state checked below.
  EXPECT_EQ(regex.Replace(), "ac");
  EXPECT_EQ(regex.Replace("$1$1"), "abbcbb");
  EXPECT_EQ(regex.MatchCount(), 2);
  EXPECT_EQ(regex.SubMatchText(2, 1), "b");
}

// The lesson pattern as the course page reader builds it from the site's home address: the
// home address goes in without its final "/" and unescaped.
std::string LessonPattern(const std::string& homeAddress) {
  return "<div class=\"p_left\">(.+?)</div>[^.]+<span class=\"\">(.+?)</span>[^.]+href=\"(" +
         homeAddress.substr(0, homeAddress.size() - 1) + ".+html)\" ";
}

// Each helper takes the lesson number, so match i can be checked against lesson i.
std::string LessonTitle(int i) {
  return "第" + std::to_string(i) + "课 基础";
}
std::string LessonSpan(int i) {
  return "课时 " + std::to_string(i) + " 内容介绍";
}
std::string LessonAddress(int i) {
  return "http://www.kestrova.example/lesson/6021-" + std::to_string(i) + ".html";
}

// A course page of about 5 MB: 2000 lesson blocks with paragraphs between them, some blocks
// written in capitals, and every hundredth block preceded by a p_left box that is no lesson.
std::string LargeCoursePage(int lessons) {
  std::string filler;
  // Grows the filler to at least 2400 bytes. Its full stops keep "[^.]+" from running from one
  // lesson block into the next.
  while (filler.size() < 2400) {
    filler += "本课程介绍数据结构与算法的基础知识. Each lesson has notes and exercises. ";
  }
  std::string page =
      "<!DOCTYPE html>\r\n<html><head><title>课程. Kestrova</title></head>\r\n"
      "<body>\r\n<ul class=\"lessons\">\r\n";
  for (int i = 1; i <= lessons; ++i) {
    if (i % 100 == 0) {
      // The decoy box's "No span here." has a full stop, so its p_left cannot pair with the next
      // lesson's span. The pattern then starts at that lesson's own box instead.
      page += "<div class=\"p_left\">广告</div>\r\n<p>No span here.</p>\r\n";
    }
    // Every seventh link is written "HREF". It still matches because two-argument Create is
    // caseless, which the count of 2000 depends on.
    const bool capitals = i % 7 == 0;
    page += "<li class=\"lesson\">\r\n  <div class=\"p_left\">" + LessonTitle(i) + "</div>\r\n";
    page += std::string("  <div class=\"p_mid\"><span class=\"\">") + LessonSpan(i) +
            "</span></div>\r\n";
    page += std::string("  <a class=\"btn\" ") + (capitals ? "HREF" : "href") + "=\"" +
            LessonAddress(i) + "\" target=\"_blank\">观看</a>\r\n</li>\r\n";
    page += "<p>" + filler + "</p>\r\n";
  }
  page += "</ul>\r\n</body></html>\r\n";
  return page;
}

TEST(RegexObject, LessonPatternOverALargePage) {
  const std::string page = LargeCoursePage(2000);
  // 2000 blocks of over 2400 bytes of filler each make sure the page is above 5 MB.
  ASSERT_GE(page.size(), 5u * 1024 * 1024);
  RegexObject regex;
  ASSERT_TRUE(regex.Create(LessonPattern("http://www.kestrova.example/"), page));
  ASSERT_EQ(regex.MatchCount(), 2000);
  ASSERT_EQ(regex.SubMatchCount(), 3);
  for (int i = 1; i <= 2000; ++i) {
    ASSERT_EQ(regex.SubMatchText(i, 1), LessonTitle(i)) << i;
    ASSERT_EQ(regex.SubMatchText(i, 2), LessonSpan(i)) << i;
    ASSERT_EQ(regex.SubMatchText(i, 3), LessonAddress(i)) << i;
  }
}

TEST(RegexObject, LessonPatternNeedsTheSiteHost) {
  const std::string page = LargeCoursePage(3);
  RegexObject regex;
  ASSERT_TRUE(regex.Create(LessonPattern("http://other.example/"), page));
  EXPECT_EQ(regex.MatchCount(), 0);
  // The dots of the home address are not escaped: any character stands in their place.
  std::string altered = page;
  for (size_t at = altered.find("www.kestrova"); at != std::string::npos;
       at = altered.find("www.kestrova", at)) {
    // Offset 3 is the full stop after "www", which becomes "-".
    altered[at + 3] = '-';
  }
  ASSERT_TRUE(regex.Create(LessonPattern("http://www.kestrova.example/"), altered));
  // The unescaped dot in the pattern matches "-" as well, so all three lessons are still found.
  EXPECT_EQ(regex.MatchCount(), 3);
}

}  // namespace
}  // namespace kestrova
