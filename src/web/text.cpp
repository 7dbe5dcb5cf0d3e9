/*
 * Byte-level helpers for UTF-8 text. Searching, splitting and replacing walk the text one
 * character at a time with NextChar and compare at each boundary with EqualAt. Positions come back
 * 1-based, and TextBetween turns them back into 0-based offsets. BlankAt is shared by TrimBlanks
 * and RemoveBlanks. ValidUtf8Length checks strictly, while CharLength only says how far to step.
 */
#include "web/text.h"

#include <algorithm>

namespace kestrova {
namespace {

constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";  // U+3000
constexpr std::string_view kQuoteToken = "#引号";

// Length of the UTF-8 character that starts with `lead`; a stray byte counts as one.
size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // Leads 0xF8 to 0xFF step one byte, like stray continuation bytes; nothing is validated here, so
  // stepping always moves forward.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

size_t NextChar(std::string_view text, size_t at) {
  // The step is capped at the text's end, so a character cut off at the end never carries the
  // position past size().
  return std::min(text.size(), at + CharLength(static_cast<unsigned char>(text[at])));
}

char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualAt(std::string_view text, size_t at, std::string_view needle, bool caseSensitive) {
  // Callers keep at no greater than text.size(), so this subtraction cannot wrap.
  if (text.size() - at < needle.size()) return false;
  if (caseSensitive) return text.compare(at, needle.size(), needle) == 0;
  for (size_t i = 0; i < needle.size(); ++i) {
    if (FoldAscii(text[at + i]) != FoldAscii(needle[i])) return false;
  }
  return true;
}

// Length of the blank that starts at `at`, 0 when none does.
size_t BlankAt(std::string_view text, size_t at) {
  if (text[at] == ' ') return 1;
  if (text.substr(at, kFullWidthSpace.size()) == kFullWidthSpace) return kFullWidthSpace.size();
  return 0;
}

}  // namespace

int FindText(std::string_view text, std::string_view needle, int startPosition,
             bool caseSensitive) {
  const size_t start = startPosition <= 1 ? 0 : static_cast<size_t>(startPosition - 1);
  // Even an empty needle is not found once the start lies past the last byte: "ab" with start
  // position 3 gives -1.
  if (start >= text.size()) return -1;
  // Stepping begins at byte 0, not at start, so matches stay on character boundaries. In "中a"
  // (bytes E4 B8 AD 61), start position 2 skips to byte 3 and finds "a" at 4.
  for (size_t at = 0; at < text.size(); at = NextChar(text, at)) {
    if (at >= start && EqualAt(text, at, needle, caseSensitive)) return static_cast<int>(at + 1);
  }
  return -1;
}

std::string TextBetween(std::string_view text, std::string_view leftMarker,
                        std::string_view rightMarker, int startPosition, bool caseSensitive) {
  const std::string left = ReplaceAll(leftMarker, kQuoteToken, "\"");
  const std::string right = ReplaceAll(rightMarker, kQuoteToken, "\"");
  const int leftAt = FindText(text, left, startPosition, caseSensitive);
  if (leftAt < 0) return {};
  // valueAt is the 1-based position just after the left marker. In "a[xy]b" with "[" and "]":
  // leftAt 2, valueAt 3, rightAt 5, so substr(2, 2) gives "xy".
  const int valueAt = leftAt + static_cast<int>(left.size());
  const int rightAt = FindText(text, right, valueAt, caseSensitive);
  if (rightAt < 0) return {};
  return std::string(
      text.substr(static_cast<size_t>(valueAt - 1), static_cast<size_t>(rightAt - valueAt)));
}

std::string TextAfterColon(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  return TrimBlanks(text.substr(colon + 1));
}

std::string TrimBlanks(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t blank = BlankAt(text, begin);
    if (blank == 0) break;
    begin += blank;
  }
  size_t end = text.size();
  // The full-width check needs at least three bytes between begin and end, so the trailing trim
  // never reaches back before begin.
  while (end > begin) {
    if (text[end - 1] == ' ') {
      --end;
    } else if (end - begin >= kFullWidthSpace.size() &&
               text.substr(end - kFullWidthSpace.size(), kFullWidthSpace.size()) ==
                   kFullWidthSpace) {
      end -= kFullWidthSpace.size();
    } else {
      break;
    }
  }
  return std::string(text.substr(begin, end - begin));
}

std::string RemoveBlanks(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t blank = BlankAt(text, at);
    if (blank != 0) {
      at += blank;
      continue;
    }
    const size_t next = NextChar(text, at);
    result.append(text.substr(at, next - at));
    at = next;
  }
  return result;
}

std::vector<std::string> SplitText(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t pieceStart = 0;
  for (size_t at = 0; at < text.size();) {
    if (EqualAt(text, at, separator, true)) {
      pieces.emplace_back(text.substr(pieceStart, at - pieceStart));
      at += separator.size();
      pieceStart = at;
    } else {
      at = NextChar(text, at);
    }
  }
  // A separator at the very end adds no empty last piece: "a;" gives one piece, while ";a" gives
  // "" and "a".
  if (pieceStart < text.size()) pieces.emplace_back(text.substr(pieceStart));
  return pieces;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without moving at, so the text is returned
  // unchanged.
  if (from.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (EqualAt(text, at, from, true)) {
      result.append(to);
      at += from.size();
    } else {
      const size_t next = NextChar(text, at);
      result.append(text.substr(at, next - at));
      at = next;
    }
  }
  return result;
}

size_t ValidUtf8Length(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // These bounds reject overlong forms (E0, F0), surrogates (ED) and code points beyond U+10FFFF
  // (F4). Leads C0, C1 and F5 upward fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Length is checked before any continuation byte is read, so a character cut off at the end
  // gives 0.
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

std::string_view TrimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  // The result points into the caller's text and is valid only as long as that text.
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string AsciiLower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = FoldAscii(c);
  return result;
}

bool IsControlByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool HasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), IsControlByte);
}

}  // namespace kestrova
