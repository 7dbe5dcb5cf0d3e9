#include "state/disk_text.h"

#include <algorithm>

#include "web/charset.h"

namespace kestrova {
namespace {

constexpr std::string_view kDiskCharset = "GB18030";
constexpr std::string_view kMemoryCharset = "UTF-8";
// The euro sign: GBK's single byte 0x80, its GB18030 two-byte form, and its UTF-8 form.
constexpr char kEuroInGbk = '\x80';
constexpr std::string_view kEuroInGb18030 = "\xA2\xE3";
constexpr std::string_view kEuroInUtf8 = "\xE2\x82\xAC";

// The bytes with every single-byte 0x80 (a GBK euro sign) written the GB18030 way. Only bytes
// that stand where a character starts count: 0x80 is also a valid second byte of a pair.
std::string EuroBytesAsGb18030(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead == static_cast<unsigned char>(kEuroInGbk)) {
      result.append(kEuroInGb18030);
      ++at;
      continue;
    }
    size_t length = 1;
    if (lead >= 0x81 && lead <= 0xFE && at + 1 < bytes.size()) {
      const auto second = static_cast<unsigned char>(bytes[at + 1]);
      length = (second >= 0x30 && second <= 0x39) ? 4 : 2;
    }
    length = std::min(length, bytes.size() - at);
    result.append(bytes.substr(at, length));
    at += length;
  }
  return result;
}

}  // namespace

std::string TextToDiskBytes(std::string_view text) {
  // GB18030 would write the euro sign as A2 E3, which a GBK reader refuses; GBK's own byte is
  // 0x80. UTF-8 never holds the euro's three bytes but as that character, so the text splits
  // there on character boundaries.
  std::string bytes;
  size_t from = 0;
  for (size_t euro = text.find(kEuroInUtf8); euro != std::string_view::npos;
       euro = text.find(kEuroInUtf8, from)) {
    bytes += ConvertCharset(text.substr(from, euro - from), kMemoryCharset, kDiskCharset);
    bytes += kEuroInGbk;
    from = euro + kEuroInUtf8.size();
  }
  bytes += ConvertCharset(text.substr(from), kMemoryCharset, kDiskCharset);
  return bytes;
}

std::string TextFromDiskBytes(std::string_view bytes) {
  return ConvertCharset(EuroBytesAsGb18030(bytes), kDiskCharset, kMemoryCharset);
}

}  // namespace kestrova
