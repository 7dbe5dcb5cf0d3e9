#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The ItemList text shared by the course list and the lesson lists: lines
// "n=" + number + "&t=" + title + "&u=" + address + CR LF, numbered from 1.
namespace kestrova {

struct ItemEntry {
  std::string title;
  std::string address;
  bool operator==(const ItemEntry&) const = default;
};

std::string FormatItemList(const std::vector<ItemEntry>& entries);

// Reads entries with the pattern "n=(.+)&t=(.+)&u=(.+)": one match an entry, in file order;
// an entry with an empty title or address does not match and later entries move up.
std::vector<ItemEntry> ParseItemList(std::string_view text);

// The entries written into `text`: its lines that begin with "n=", those the reading rule leaves
// out (an empty title or address) included.
int CountItemLines(std::string_view text);

bool WriteItemList(const std::filesystem::path& path, const std::vector<ItemEntry>& entries);
std::vector<ItemEntry> ReadItemList(const std::filesystem::path& path);

}  // namespace kestrova
