#pragma once

#include <string>
#include <string_view>

// The one place where the state files' encoding is decided: UTF-8 text in memory, GBK bytes on
// disk (written as GB18030, which is byte-identical for every GBK character but the euro sign and
// lossless for the rest, with the euro sign as GBK's single byte 0x80; read as GB18030 with the
// byte 0x80 taken as the euro sign).
namespace kestrova {

std::string TextToDiskBytes(std::string_view text);
std::string TextFromDiskBytes(std::string_view bytes);

}  // namespace kestrova
