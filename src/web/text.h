#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers over UTF-8 text. Positions are 1-based byte positions, -1 when nothing is found.
// Searches step character by character, so a marker is never found inside a multi-byte
// character. Case folding touches the ASCII letters only. Blanks are the ASCII space and the
// full-width space U+3000; tabs and line breaks are not blanks.
namespace kestrova {

// 1-based byte position of the first `needle` at or after byte `startPosition` (values below 1
// mean the first byte), or -1. An empty needle is found at the start position.
int FindText(std::string_view text, std::string_view needle, int startPosition = 1,
             bool caseSensitive = true);

// The text between the first `leftMarker` (searched from `startPosition`) and the first
// `rightMarker` after it; empty when either is missing. "#引号" in a marker stands for '"'.
std::string TextBetween(std::string_view text, std::string_view leftMarker,
                        std::string_view rightMarker, int startPosition = 0,
                        bool caseSensitive = false);

// Everything after the first ':' with blanks trimmed; empty when there is no colon.
std::string TextAfterColon(std::string_view text);

// Blanks removed from both ends / from everywhere.
std::string TrimBlanks(std::string_view text);
std::string RemoveBlanks(std::string_view text);

// Pieces between separators, in order; empty pieces stay; an empty text gives no pieces.
std::vector<std::string> SplitText(std::string_view text, std::string_view separator);

// Every occurrence of `from` replaced by `to`, left to right, case-sensitive.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Length of the valid UTF-8 character at byte `at` (0-based), 0 when the bytes there are not one
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut off).
size_t ValidUtf8Length(std::string_view text, size_t at);

// ASCII white space (space, tab, CR, LF) removed from both ends, as HTTP header names and values
// are trimmed.
std::string_view TrimAsciiSpace(std::string_view text);

// ASCII letters lowered; every other byte unchanged.
std::string AsciiLower(std::string_view text);

// The ASCII control characters: bytes below 0x20 and DEL (0x7F). Bytes from 0x80 on, the parts of
// multi-byte characters, are none.
bool IsControlByte(char c);
// Whether any byte of `text` is one; such text cannot go into a header line, an address or a
// file name, where a line break or a NUL would change what it says.
bool HasControlByte(std::string_view text);

}  // namespace kestrova
