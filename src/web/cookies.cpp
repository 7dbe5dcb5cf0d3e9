/*
 * Keeps a cookie jar as one text of name=value entries. MergeCookies cleans both texts with
 * RemoveBlanks and splits them at ';'. CookieName and HasCookieName let the response's entries win
 * by name. The survivors are joined with "; " and passed to RemoveDuplicateEntries, which drops
 * exact repeats with IndexOfText.
 */
#include "web/cookies.h"

#include "web/text.h"

namespace kestrova {
namespace {

constexpr std::string_view kDeletedSuffix = "=deleted";
constexpr std::string_view kJarSeparator = "; ";

bool EndsWithDeleted(std::string_view entry) {
  return entry.size() >= kDeletedSuffix.size() &&
         entry.substr(entry.size() - kDeletedSuffix.size()) == kDeletedSuffix;
}

void DropLastBytes(std::string& text, size_t count) {
  // Clamps at zero, so trimming the trailing separator from an empty join leaves an empty text
  // instead of wrapping the size.
  text.resize(text.size() >= count ? text.size() - count : 0);
}

}  // namespace

std::string MergeCookies(std::string& jar, std::string& newCookies) {
  jar = RemoveBlanks(jar);
  newCookies = RemoveBlanks(newCookies);
  const std::vector<std::string> oldList = SplitText(jar, ";");
  std::vector<std::string> newList = SplitText(newCookies, ";");

  // The response's cookies come first; an old entry follows only when the response did not set
  // its name. The list grows as it goes, so of two old entries with one name only the first stays.
  for (const std::string& entry : oldList) {
    if (!HasCookieName(newList, CookieName(entry))) newList.push_back(entry);
  }

  std::string merged;
  for (const std::string& entry : newList) {
    // The suffix is compared byte for byte with letter case counting, so "x=Deleted" stays in the
    // jar.
    if (EndsWithDeleted(entry)) continue;
    merged.append(entry).append(kJarSeparator);
  }
  DropLastBytes(merged, kJarSeparator.size());
  // Only whole repeats go. New cookies "a=1;a=1" end as "a=1", but "a=1;a=2" keep both, because
  // names are checked only when old entries are added.
  jar = RemoveDuplicateEntries(merged, kJarSeparator);
  return jar;
}

std::string CookieName(std::string_view entry) {
  const size_t equals = entry.find('=');
  return TrimBlanks(equals == std::string_view::npos ? entry : entry.substr(0, equals));
}

bool HasCookieName(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (CookieName(entry) == name) return true;
  }
  return false;
}

int IndexOfText(const std::vector<std::string>& entries, std::string_view text) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == text) return static_cast<int>(i + 1);
  }
  return -1;
}

std::string RemoveDuplicateEntries(std::string_view text, std::string_view separator) {
  std::vector<std::string> taken;
  std::string result;
  for (std::string& piece : SplitText(text, separator)) {
    if (IndexOfText(taken, piece) != -1) continue;
    result.append(piece).append(separator);
    taken.push_back(std::move(piece));
  }
  DropLastBytes(result, separator.size());
  return result;
}

}  // namespace kestrova
