#include "web/url.h"

#include "web/text.h"

namespace kestrova {
namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && AsciiLower(text.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string UrlHost(std::string_view address, bool keepPort) {
  std::string lower = AsciiLower(address);
  if (lower.empty() || lower.back() != '/') lower += '/';
  std::string host;
  if (lower.starts_with(kHttps)) {
    host = TextBetween(lower, kHttps, "/");
  } else {
    if (FindText(lower, kHttp) < 0) lower.insert(0, kHttp);
    host = TextBetween(lower, kHttp, "/");
  }
  if (!keepPort) {
    const size_t colon = host.find(':');
    if (colon != std::string::npos) host.erase(colon);
  }
  return host;
}

int UrlPort(std::string_view address) {
  const std::string hostAndPort = UrlHost(address, true);
  const size_t colon = hostAndPort.rfind(':');
  if (colon == std::string::npos) return StartsWithIgnoringCase(address, "https") ? 443 : 80;
  int port = 0;
  for (size_t at = colon + 1; at < hostAndPort.size(); ++at) {
    const char c = hostAndPort[at];
    if (c < '0' || c > '9') break;
    // Far beyond any port already: stop before the number could overflow.
    if (port > 1'000'000) break;
    port = port * 10 + (c - '0');
  }
  return port;
}

std::string UrlPath(std::string_view address) {
  const std::string host = UrlHost(address);
  // The host is looked for behind the scheme, so that a host such as "h" or "tp" is not found
  // inside "http://" itself.
  int searchFrom = 1;
  if (StartsWithIgnoringCase(address, kHttps)) {
    searchFrom = static_cast<int>(kHttps.size()) + 1;
  } else if (StartsWithIgnoringCase(address, kHttp)) {
    searchFrom = static_cast<int>(kHttp.size()) + 1;
  }
  const int hostAt = FindText(address, host, searchFrom, false);
  const int slashAt = FindText(address, "/", hostAt);
  if (slashAt < 0) return "/";
  return std::string(address.substr(static_cast<size_t>(slashAt - 1)));
}

}  // namespace kestrova
