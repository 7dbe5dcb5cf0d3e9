#include "regex/regex_object.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "web/text.h"

namespace kestrova {
namespace {

constexpr std::string_view kQuoteMarker = "#引号";

// What the search loop puts where a subject byte is not valid UTF-8: the ASCII "substitute"
// control character, one byte for one byte, so every offset stays the same.
constexpr char kInvalidByteStandIn = '\x1A';

// Backtracking room for the JIT code; an attempt that needs more is one past the engine's limits.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

// The subject with every byte of an invalid sequence replaced by the stand-in.
std::string WithInvalidBytesReplaced(std::string_view text) {
  std::string result(text);
  for (size_t at = 0; at < text.size();) {
    const size_t length = ValidUtf8Length(text, at);
    if (length == 0) {
      result[at] = kInvalidByteStandIn;
      ++at;
    } else {
      at += length;
    }
  }
  return result;
}

bool IsUtfError(int code) {
  return code <= PCRE2_ERROR_UTF8_ERR1 && code >= PCRE2_ERROR_UTF8_ERR21;
}

// The failures of one match attempt that ran out of room: backtracking steps, depth, heap or the
// JIT code's stack.
bool IsLimitError(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT ||
         code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_JIT_STACKLIMIT ||
         code == PCRE2_ERROR_NOMEMORY;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The position of the character after the one at `at` in valid UTF-8.
size_t NextCharacter(std::string_view text, size_t at) {
  return at + std::max<size_t>(1, ValidUtf8Length(text, at));
}

// The start of the line after the one that holds `at` (lines end at CR, LF or CR LF); nothing
// when that line is the last.
std::optional<size_t> NextLineStart(std::string_view text, size_t at) {
  const size_t end = text.find_first_of("\r\n", at);
  if (end == std::string_view::npos) return std::nullopt;
  return end + (text.substr(end, 2) == "\r\n" ? 2 : 1);
}

bool IsAsciiLetter(uint32_t unit) {
  return (unit >= 'a' && unit <= 'z') || (unit >= 'A' && unit <= 'Z');
}

// The bytes at which a match of the compiled pattern may begin, from the start information the
// engine's own search skips by: one first byte (in both cases when it is an ASCII letter, as a
// "(?i)" inside the pattern may make it caseless), or a set of first bytes. Every byte when the
// engine knows none, or when its one first byte begins a character of several bytes.
std::array<bool, 256> PossibleFirstBytes(const pcre2_code* code) {
  std::array<bool, 256> possible{};
  uint32_t type = 0;
  const uint8_t* bitmap = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type);
  if (type == 1) {
    uint32_t unit = 0;
    pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit);
    if (unit < 0x80) {
      possible[unit] = true;
      if (IsAsciiLetter(unit)) possible[unit ^ 0x20] = true;
      return possible;
    }
  } else if (type == 0 && pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &bitmap) == 0 &&
             bitmap != nullptr) {
    for (size_t byte = 0; byte < possible.size(); ++byte) {
      possible[byte] = (bitmap[byte / 8] & (1u << (byte % 8))) != 0;
    }
    return possible;
  }
  possible.fill(true);
  return possible;
}

// Owners of the engine's objects for the length of one search.
struct CodeDeleter {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* p) const { pcre2_jit_stack_free(p); }
};

using CodePointer = std::unique_ptr<pcre2_code, CodeDeleter>;

// The pattern compiled with `options` and newlines CR, LF and CR LF, JIT-compiled where the
// engine can; nothing when the engine refuses the pattern.
CodePointer Compile(std::string_view pattern, uint32_t options) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> compileContext(
      pcre2_compile_context_create(nullptr));
  if (!compileContext) return nullptr;
  pcre2_set_newline(compileContext.get(), PCRE2_NEWLINE_ANYCRLF);
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  CodePointer code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 options, &errorCode, &errorOffset, compileContext.get()));
  // Without JIT support the interpreter runs the same pattern, only slower.
  if (code) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace

struct RegexObject::State {
  bool compiled = false;
  std::string pattern;
  std::string subject;
  // Capture groups of the pattern, not counting the whole match.
  int groupCount = 0;
  // For every match, (groupCount + 1) pairs of start and end byte offsets: the whole match first,
  // then each group; PCRE2_UNSET for a group that took no part.
  std::vector<size_t> offsets;

  size_t PairsPerMatch() const { return static_cast<size_t>(groupCount) + 1; }
  int MatchCount() const { return static_cast<int>(offsets.size() / (PairsPerMatch() * 2)); }

  // Start and end of group `group` (0 = whole match) of match `index` (1-based); false when there
  // is no such match or group, or the group took no part.
  bool Span(int index, int group, size_t* start, size_t* end) const {
    if (!compiled || index < 1 || index > MatchCount() || group < 0 || group > groupCount) {
      return false;
    }
    const size_t at = (static_cast<size_t>(index - 1) * PairsPerMatch() + group) * 2;
    if (offsets[at] == PCRE2_UNSET || offsets[at + 1] < offsets[at]) return false;
    *start = offsets[at];
    *end = offsets[at + 1];
    return true;
  }

  std::string Text(int index, int group, int* position) const {
    size_t start = 0;
    size_t end = 0;
    const bool found = Span(index, group, &start, &end);
    if (position != nullptr) *position = found ? static_cast<int>(start) : -1;
    if (!found) return {};
    return subject.substr(start, end - start);
  }

  // `makeAnchored` makes the same pattern anchored at the start offset, when it is first needed.
  void Search(const pcre2_code* code, const std::function<CodePointer()>& makeAnchored,
              bool global);
  void AppendReplacement(std::string& out, std::string_view replacement, int index) const;
};

void RegexObject::State::Search(const pcre2_code* code,
                                const std::function<CodePointer()>& makeAnchored, bool global) {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> matchData(
      pcre2_match_data_create_from_pattern(code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> matchContext(
      pcre2_match_context_create(nullptr));
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> jitStack(
      pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
  if (!matchData || !matchContext) return;
  if (jitStack) pcre2_jit_stack_assign(matchContext.get(), nullptr, jitStack.get());

  // The engine checks the subject's UTF-8 on the first call only: checking it again at every
  // later match would scan the rest of the subject each time, which on a page of several
  // megabytes with thousands of matches costs seconds. A subject that fails the check is searched
  // in a copy whose invalid bytes stand in as a control character; texts come from the original.
  std::string standIn;
  std::string_view searched = subject;
  uint32_t options = 0;
  const auto match = [&](const pcre2_code* which, size_t at) {
    return pcre2_match(which, reinterpret_cast<PCRE2_SPTR>(searched.data()), searched.size(), at,
                       options, matchData.get(), matchContext.get());
  };
  // After an attempt that ran into one of the engine's limits, the search tries one position at
  // a time with the anchored pattern (`stepping`), passing over the positions at which no match
  // can begin, until it has found the next match or the attempt that ran into the limit.
  CodePointer anchored;
  bool stepping = false;
  const std::array<bool, 256> possibleFirst = PossibleFirstBytes(code);
  const auto possibleStart = [&](size_t at) {
    while (at < searched.size() && !possibleFirst[static_cast<unsigned char>(searched[at])]) {
      at = NextCharacter(searched, at);
    }
    return at;
  };
  size_t start = 0;
  const size_t pairs = PairsPerMatch();
  while (start <= searched.size()) {
    int rc = 0;
    if (!stepping) {
      rc = match(code, start);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (IsUtfError(rc) && (options & PCRE2_NO_UTF_CHECK) == 0) {
        standIn = WithInvalidBytesReplaced(subject);
        searched = standIn;
        options = PCRE2_NO_UTF_CHECK;
        continue;
      }
      options = PCRE2_NO_UTF_CHECK;
      if (IsLimitError(rc)) {
        // An attempt at or after `start` ran into a limit; the engine does not say at which
        // position. Trying the positions one at a time finds it, and any match before it.
        if (!anchored) anchored = makeAnchored();
        if (!anchored) break;
        stepping = true;
        continue;
      }
    } else {
      size_t at = possibleStart(start);
      rc = match(anchored.get(), at);
      while (rc == PCRE2_ERROR_NOMATCH && at < searched.size()) {
        at = possibleStart(NextCharacter(searched, at));
        rc = match(anchored.get(), at);
      }
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (IsLimitError(rc)) {
        // The attempt at `at` counts as finding nothing, and so does the rest of its line: every
        // further position of a line that hostile would most likely run into the limit again, at
        // great cost. The search goes on at the next line with the engine's own scan, so one
        // such line hides nothing after it and the clean text after it costs no more than
        // without it; a next line as hostile sends the search back to stepping.
        const std::optional<size_t> nextLine = NextLineStart(searched, at);
        if (!nextLine) break;
        start = *nextLine;
        stepping = false;
        continue;
      }
      stepping = false;
    }
    // Any other failure ends the search with what it found.
    if (rc < 0) break;

    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData.get());
    const uint32_t available = pcre2_get_ovector_count(matchData.get());
    for (size_t pair = 0; pair < pairs; ++pair) {
      const bool present = pair < available && pair < static_cast<size_t>(rc);
      offsets.push_back(present ? ovector[2 * pair] : PCRE2_UNSET);
      offsets.push_back(present ? ovector[2 * pair + 1] : PCRE2_UNSET);
    }
    if (!global) break;

    // Resume at the end of the match; an empty match moves on by one whole character.
    size_t next = ovector[1];
    if (next <= start || ovector[0] == ovector[1]) {
      const size_t from = std::max(next, start);
      if (from >= searched.size()) break;
      next = NextCharacter(searched, from);
    }
    start = next;
  }
}

// ECMAScript replacement patterns: $$, $&, $` (text before the match), $' (text after it), $n
// and $nn for the capture groups (a two-digit reference falls back to one digit when the pattern
// has fewer groups); anything else after a "$" stays as written.
void RegexObject::State::AppendReplacement(std::string& out, std::string_view replacement,
                                           int index) const {
  size_t matchStart = 0;
  size_t matchEnd = 0;
  Span(index, 0, &matchStart, &matchEnd);
  for (size_t at = 0; at < replacement.size(); ++at) {
    const char c = replacement[at];
    if (c != '$' || at + 1 >= replacement.size()) {
      out.push_back(c);
      continue;
    }
    const char next = replacement[at + 1];
    if (next == '$') {
      out.push_back('$');
      ++at;
    } else if (next == '&') {
      out.append(subject, matchStart, matchEnd - matchStart);
      ++at;
    } else if (next == '`') {
      out.append(subject, 0, matchStart);
      ++at;
    } else if (next == '\'') {
      out.append(subject, matchEnd, std::string::npos);
      ++at;
    } else if (IsDigit(next)) {
      size_t digits = 1;
      int group = next - '0';
      if (at + 2 < replacement.size() && IsDigit(replacement[at + 2])) {
        const int twoDigit = group * 10 + (replacement[at + 2] - '0');
        if (twoDigit <= groupCount) {
          group = twoDigit;
          digits = 2;
        }
      }
      if (group >= 1 && group <= groupCount) {
        size_t groupStart = 0;
        size_t groupEnd = 0;
        if (Span(index, group, &groupStart, &groupEnd)) {
          out.append(subject, groupStart, groupEnd - groupStart);
        }
        at += digits;
      } else {
        out.push_back('$');
      }
    } else {
      out.push_back('$');
    }
  }
}

RegexObject::RegexObject() : state_(std::make_unique<State>()) {}

RegexObject::~RegexObject() = default;

bool RegexObject::Create(std::string_view pattern, std::string_view subject, bool caseSensitive,
                         bool multiline, bool global, bool quoteMarker) {
  state_ = std::make_unique<State>();
  const std::string usedPattern =
      quoteMarker ? ReplaceAll(pattern, kQuoteMarker, "\"") : std::string(pattern);

  // No PCRE2_UCP: \d, \w, \s and \b stay ASCII-only. Without multiline, "$" matches only at the
  // very end, as in ECMAScript.
  uint32_t options = PCRE2_UTF;
  if (!caseSensitive) options |= PCRE2_CASELESS;
  options |= multiline ? PCRE2_MULTILINE : PCRE2_DOLLAR_ENDONLY;

  const CodePointer code = Compile(usedPattern, options);
  if (!code) return false;

  uint32_t captures = 0;
  pcre2_pattern_info(code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);

  state_->compiled = true;
  state_->pattern = usedPattern;
  state_->subject = std::string(subject);
  state_->groupCount = static_cast<int>(captures);
  state_->Search(
      code.get(), [&] { return Compile(usedPattern, options | PCRE2_ANCHORED); }, global);
  return true;
}

std::string RegexObject::Pattern() const {
  return state_->compiled ? state_->pattern : "";
}

std::string RegexObject::Replace(std::string_view replacement) const {
  if (!state_->compiled) return {};
  const std::string& subject = state_->subject;
  std::string out;
  out.reserve(subject.size());
  size_t copied = 0;
  const int count = state_->MatchCount();
  for (int index = 1; index <= count; ++index) {
    size_t start = 0;
    size_t end = 0;
    if (!state_->Span(index, 0, &start, &end) || start < copied) continue;
    out.append(subject, copied, start - copied);
    state_->AppendReplacement(out, replacement, index);
    copied = end;
  }
  out.append(subject, copied, std::string::npos);
  return out;
}

int RegexObject::MatchCount() const {
  return state_->compiled ? state_->MatchCount() : 0;
}

std::string RegexObject::MatchText(int index, int* position) const {
  return state_->Text(index, 0, position);
}

std::string RegexObject::SubMatchText(int index, int group, int* position) const {
  if (group < 1) {
    if (position != nullptr) *position = -1;
    return {};
  }
  return state_->Text(index, group, position);
}

int RegexObject::SubMatchCount() const {
  return state_->MatchCount() > 0 ? state_->groupCount : 0;
}

}  // namespace kestrova
