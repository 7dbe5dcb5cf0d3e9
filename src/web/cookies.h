#pragma once

#include <string>
#include <string_view>
#include <vector>

// Cookie jars: texts of name=value entries joined by "; ".
namespace kestrova {

// Merges `newCookies` into `jar`: the response's cookies first, then the old entries whose names
// the response did not set; entries ending in "=deleted" dropped; blanks removed; exact repeats
// dropped. Writes the merged jar back into `jar`, writes `newCookies` back without blanks, and
// returns the merged jar. `jar` and `newCookies` may be the same variable.
std::string MergeCookies(std::string& jar, std::string& newCookies);

// The text before the first '=' (the whole entry without one), blanks trimmed.
std::string CookieName(std::string_view entry);

// True when some entry's name equals `name` exactly (letter case counts).
bool HasCookieName(const std::vector<std::string>& entries, std::string_view name);

// 1-based index of the first entry equal to `text`, or -1.
int IndexOfText(const std::vector<std::string>& entries, std::string_view text);

// `text` split at `separator` with repeated pieces (whole text) left out, joined again.
std::string RemoveDuplicateEntries(std::string_view text, std::string_view separator);

}  // namespace kestrova
