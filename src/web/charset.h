#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// Re-encodes `bytes` from `fromCharset` to `toCharset` (iconv names; empty means "UTF-8" and
// "GBK"). With `skipBytes`, the first `skipBytes` bytes of the encoded result are left out.
// Never fails loudly and never loops: an unknown charset name gives an empty result; a byte
// sequence that is not valid in `fromCharset`, or a character `toCharset` cannot hold, becomes
// "?" and the conversion goes on.
std::string ConvertCharset(std::string_view bytes, std::string_view fromCharset = {},
                           std::string_view toCharset = {},
                           std::optional<long> skipBytes = std::nullopt);

}  // namespace kestrova
