#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

// One compiled pattern and every match it found in one subject text.
//
// Matching follows the rules the program's patterns are written for: caseless unless asked,
// `.` matches neither CR nor LF, `[^.]` crosses line breaks, `\d` is ASCII only, a global search
// resumes at the end of each match and an empty match advances one character. A match attempt
// that runs into the engine's limits (a pattern that backtracks without end over a hostile line)
// finds nothing, nor does the rest of its line; the search goes on at the next line. Texts are
// UTF-8; a character, not a byte, is one `.`. A pattern the engine refuses makes `Create` return
// false and every reading operation empty. An object belongs to the thread that made it.
class RegexObject {
 public:
  RegexObject();
  ~RegexObject();
  RegexObject(const RegexObject&) = delete;
  RegexObject& operator=(const RegexObject&) = delete;

  // Compiles `pattern`, searches `subject` and keeps every match. True when the engine accepted
  // the pattern, whether or not anything matched. With `quoteMarker`, each "#引号" in the pattern
  // stands for a double quote.
  bool Create(std::string_view pattern, std::string_view subject, bool caseSensitive = false,
              bool multiline = true, bool global = true, bool quoteMarker = false);

  // The pattern in use (after the quote-marker replacement); empty before a successful Create.
  std::string Pattern() const;

  // The held subject with the matches replaced; `replacement` understands $n, $& and $$.
  std::string Replace(std::string_view replacement = {}) const;

  int MatchCount() const;

  // Text of match `index` (1-based); empty when there is no such match. `position`, when given,
  // receives the match's 0-based byte offset in the subject (-1 when there is no such match).
  std::string MatchText(int index, int* position = nullptr) const;

  // Text of capture group `group` (1-based) of match `index` (1-based); empty when the match or
  // the group does not exist or the group took no part in the match. `position` as above.
  std::string SubMatchText(int index, int group, int* position = nullptr) const;

  // Number of capture groups of the first match; 0 when nothing matched.
  int SubMatchCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kestrova
