/*
 * Turns title and address entries into numbered CR LF lines and back, and stores them through the
 * state files' GBK text layer. Parsing goes through the regex; CountItemLines checks the start of
 * each line directly, so it also counts lines the pattern skips.
 */
#include "state/item_list.h"

#include "regex/regex_object.h"
#include "state/files.h"

namespace kestrova {

namespace {
constexpr std::string_view kItemPattern = "n=(.+)&t=(.+)&u=(.+)";
}  // namespace

std::string FormatItemList(const std::vector<ItemEntry>& entries) {
  std::string text;
  int number = 0;
  for (const ItemEntry& entry : entries) {
    // Numbers start at 1: the second entry becomes "n=2&t=<title>&u=<address>" and a CR LF.
    text += "n=" + std::to_string(++number) + "&t=" + entry.title + "&u=" + entry.address + "\r\n";
  }
  return text;
}

std::vector<ItemEntry> ParseItemList(std::string_view text) {
  std::vector<ItemEntry> entries;
  RegexObject regex;
  // A pattern that cannot be set up gives an empty list.
  if (!regex.Create(kItemPattern, text)) return entries;
  const int count = regex.MatchCount();
  entries.reserve(static_cast<size_t>(count));
  // The written number (group 1) is not used: entries are numbered by their order alone.
  for (int i = 1; i <= count; ++i) {
    entries.push_back({regex.SubMatchText(i, 2), regex.SubMatchText(i, 3)});
  }
  return entries;
}

int CountItemLines(std::string_view text) {
  int lines = 0;
  size_t at = 0;
  while (at < text.size()) {
    if (text.compare(at, 2, "n=") == 0) ++lines;
    const size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) break;
    // Runs of CR and LF are skipped together, so blank lines never count.
    at = text.find_first_not_of("\r\n", end);
    if (at == std::string_view::npos) break;
  }
  return lines;
}

bool WriteItemList(const std::filesystem::path& path, const std::vector<ItemEntry>& entries) {
  return WriteTextFile(path, FormatItemList(entries));
}

std::vector<ItemEntry> ReadItemList(const std::filesystem::path& path) {
  // A missing file, or one over kItemListLimit, reads as "" and gives no entries.
  return ParseItemList(ReadTextFile(path, kItemListLimit));
}

}  // namespace kestrova
