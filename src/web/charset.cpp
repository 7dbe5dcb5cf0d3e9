#include "web/charset.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <memory>

#include "web/text.h"

namespace kestrova {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One iconv conversion descriptor, closed with its owner.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool IsUtf8Name(std::string_view name) {
  const std::string lower = AsciiLower(name);
  return lower == "utf-8" || lower == "utf8";
}

// The "?" that stands for what cannot be converted, in the target charset.
std::string Replacement(const std::string& to) {
  Converter cd(to, "UTF-8");
  if (!cd.ok()) return "?";
  char in[] = "?";
  std::array<char, 16> out{};
  char* inPtr = in;
  size_t inLeft = 1;
  char* outPtr = out.data();
  size_t outLeft = out.size();
  if (iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) return "?";
  return std::string(out.data(), static_cast<size_t>(outPtr - out.data()));
}

// Bytes taken by the valid character at the start of `bytes` in `from`; 0 when the bytes there
// are not a valid character.
size_t ValidCharLength(const Converter& probe, std::string_view bytes) {
  if (!probe.ok()) return 0;
  for (size_t length = 1; length <= std::min<size_t>(4, bytes.size()); ++length) {
    std::string in(bytes.substr(0, length));
    std::array<char, 32> out{};
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    iconv(probe.get(), nullptr, nullptr, nullptr, nullptr);
    if (iconv(probe.get(), &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
        inLeft == 0) {
      return length;
    }
  }
  return 0;
}

}  // namespace

std::string ConvertCharset(std::string_view bytes, std::string_view fromCharset,
                           std::string_view toCharset, std::optional<long> skipBytes) {
  const std::string from = fromCharset.empty() ? "UTF-8" : std::string(fromCharset);
  const std::string to = toCharset.empty() ? "GBK" : std::string(toCharset);
  Converter cd(to, from);
  if (!cd.ok()) return {};

  if (IsUtf8Name(from) && bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
    bytes.remove_prefix(kUtf8Bom.size());
  }

  // iconv takes the input through a pointer to non-const but never writes through it, so the
  // input is not copied (a page may be tens of megabytes). The output starts with room for what
  // GBK to UTF-8, the largest common growth, needs and doubles when that is not enough.
  char* inPtr = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  std::string output(bytes.size() + bytes.size() / 2 + 16, '\0');
  size_t written = 0;
  std::string replacement;
  std::unique_ptr<Converter> probe;

  auto convert = [&](char** in, size_t* left) {
    char* outPtr = output.data() + written;
    size_t outLeft = output.size() - written;
    const size_t result = iconv(cd.get(), in, left, &outPtr, &outLeft);
    written = static_cast<size_t>(outPtr - output.data());
    return result == static_cast<size_t>(-1) ? errno : 0;
  };

  while (true) {
    const int error = convert(&inPtr, &inLeft);
    if (error == 0) break;
    if (error == E2BIG) {
      output.resize(output.size() * 2);
      continue;
    }
    // Something that cannot be converted: an invalid or cut-off sequence, or a character the
    // target cannot hold. It becomes "?" and the conversion goes on behind it.
    if (replacement.empty()) replacement = Replacement(to);
    if (output.size() - written < replacement.size()) output.resize(output.size() * 2);
    output.replace(written, replacement.size(), replacement);
    written += replacement.size();
    if (error == EINVAL) break;  // cut off at the end of the input
    if (!probe) probe = std::make_unique<Converter>("UTF-32LE", from);
    const size_t skip =
        std::max<size_t>(1, ValidCharLength(*probe, std::string_view(inPtr, inLeft)));
    inPtr += skip;
    inLeft -= skip;
  }
  // Let a stateful target charset return to its initial state.
  while (true) {
    char* outPtr = output.data() + written;
    size_t outLeft = output.size() - written;
    const size_t result = iconv(cd.get(), nullptr, nullptr, &outPtr, &outLeft);
    written = static_cast<size_t>(outPtr - output.data());
    if (result != static_cast<size_t>(-1) || errno != E2BIG) break;
    output.resize(output.size() * 2);
  }
  output.resize(written);

  if (skipBytes && *skipBytes > 0) {
    output.erase(0, std::min(output.size(), static_cast<size_t>(*skipBytes)));
  }
  return output;
}

}  // namespace kestrova
