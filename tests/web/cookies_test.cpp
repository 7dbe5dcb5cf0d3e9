/*
 * Checks the cookie helpers: MergeCookies, which folds new cookies into a jar, writes the result
 * into the jar and returns it, and also rewrites its new-cookies argument without blanks, plus
 * CookieName, HasCookieName, IndexOfText and RemoveDuplicateEntries. The tables run on copies of
 * their strings because the merge changes both of its arguments.
 */
#include "web/cookies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

// A jar and new cookies before the merge, and the text that both the jar and the return value must
// equal afterwards.
struct MergeCase {
  const char* name;
  std::string jar;
  std::string newCookies;
  std::string merged;
};

TEST(MergeCookies, Cases) {
  // Worked case: jar "x=1; y=2" with new "y=3; z=4" gives "y=3; z=4; x=1": new entries first, then
  // jar entries whose names were not set again, so y=2 drops out. "name=deleted" removes that name
  // and itself, a repeat of the same name in the jar keeps the first, and names keep their letter
  // case.
  const std::vector<MergeCase> cases = {
      {"empty with empty", "", "", ""},
      {"new cookies into an empty jar", "", "a=1; b=2", "a=1; b=2"},
      {"response first, then the old names it did not set", "x=1; y=2", "y=3; z=4",
       "y=3; z=4; x=1"},
      {"jar alone comes back normalised", " a = 1; b=2; a=3; c=deleted; b=2", "", "a=1; b=2"},
      {"name=deleted removes the old entry and itself", "sid=1; x=2", "sid=deleted", "x=2"},
      {"deleted without '=' stays", "deleted; a=1", "", "deleted; a=1"},
      {"same name twice in the response, both stay", "a=0", "a=1; a=2", "a=1; a=2"},
      {"exact repeats dropped", "", "a=1; a=1", "a=1"},
      {"names keep their letter case", "SID=1", "sid=2", "sid=2; SID=1"},
      {"blank inside a value is removed", "", "a=x y", "a=xy"},
      {"full-width blank removed", "a=1\xE3\x80\x80; b=2", "", "a=1; b=2"},
      {"adjacent semicolons leave an empty entry", "a=1;;b=2", "", "a=1; ; b=2"},
      {"value holding '='", "t=a=b", "u=1", "u=1; t=a=b"},
  };
  for (const MergeCase& c : cases) {
    std::string jar = c.jar;
    std::string newCookies = c.newCookies;
    const std::string result = MergeCookies(jar, newCookies);
    EXPECT_EQ(jar, c.merged) << c.name;
    EXPECT_EQ(result, c.merged) << c.name;
    // The new-cookies argument is rewritten too, and must come back without any blank.
    EXPECT_EQ(newCookies.find(' '), std::string::npos) << c.name;
  }
}

TEST(MergeCookies, NewCookiesComeBackWithoutBlanks) {
  std::string jar = "a=1";
  std::string newCookies = "b = 2; c=3";
  MergeCookies(jar, newCookies);
  // The new cookies come back joined by ";" without a blank, while the jar joins its entries with
  // "; ".
  EXPECT_EQ(newCookies, "b=2;c=3");
  EXPECT_EQ(jar, "b=2; c=3; a=1");
}

TEST(MergeCookies, SameVariableAsJarAndNewCookies) {
  std::string both = "a=1; b=2; a=1; c=deleted";
  // One string as both arguments must still end as the normalised jar, with the repeat and the
  // deleted entry gone.
  MergeCookies(both, both);
  EXPECT_EQ(both, "a=1; b=2");
}

TEST(CookieName, Cases) {
  // The name is the trimmed text before the first '='; an entry without '=' is its own name, and
  // "=x" has an empty one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a=1", "a"}, {" a =1", "a"}, {"a=b=c", "a"}, {"abc", "abc"}, {"=x", ""}, {"", ""},
  };
  for (const auto& [entry, name] : cases) EXPECT_EQ(CookieName(entry), name) << entry;
}

TEST(CookieLists, HasCookieNameAndIndexOfText) {
  const std::vector<std::string> entries = {"a=1", "B=2", "c"};
  EXPECT_TRUE(HasCookieName(entries, "a"));
  EXPECT_TRUE(HasCookieName(entries, "c"));
  EXPECT_FALSE(HasCookieName(entries, "b"));
  // IndexOfText matches a whole entry exactly and counts from 1: "B=2" is the second entry, and
  // "B" matches none, giving -1. HasCookieName compares with letter case, so "b" is not found.
  EXPECT_EQ(IndexOfText(entries, "B=2"), 2);
  EXPECT_EQ(IndexOfText(entries, "B"), -1);
}

TEST(RemoveDuplicateEntries, Cases) {
  // Only exact repeats go, the later copy removed, so "a=1; a=2" stays whole; empty entries repeat
  // each other, so "a; ; ; b" keeps one empty entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a; b; a", "a; b"},
      {"a=1; a=2", "a=1; a=2"},
      {"a; ; ; b", "a; ; b"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(RemoveDuplicateEntries(text, "; "), expected) << text;
  }
}

}  // namespace
}  // namespace kestrova
