#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The one door to the network: every conversation with the passport service and the course site
// goes through WebVisit. Each call performs one HTTP or HTTPS request (following redirects unless
// told not to) and returns the body as UTF-8 text.
namespace kestrova {

// The user agent sent when the caller's header text names none.
inline constexpr std::string_view kDefaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1; Q7ZTK; .NET CLR 2.0.50727; "
    ".NET CLR 3.0.04506.648; .NET CLR 3.5.21022)";

// Process-wide settings of every request. The program sets them once at start; tests shorten the
// time-outs and point `extraCaFile` at their test CA.
struct WebSettings {
  // Longest wait for a connection (TCP and TLS handshake) to be made.
  std::chrono::seconds connectTimeout{20};
  // A request that receives nothing for this long is abandoned (a stalled or silent server).
  std::chrono::seconds stallTimeout{60};
  // A CA certificate file (PEM) trusted next to the system's store; empty for none. Certificates
  // are always verified.
  std::string extraCaFile;
  // The largest response body taken (a course page is well under a megabyte). A larger one is
  // not received further and counts as no answer.
  size_t bodyLimit = 64 * 1024 * 1024;
};

// The settings start with the default time-outs and the extra CA file fixed when the build was
// configured.
WebSettings CurrentWebSettings();
void SetWebSettings(const WebSettings& settings);

// The optional arguments of WebVisit, in their traditional order. A pointer left null is an
// argument not supplied; a supplied pointer names the caller's variable, which is read and
// written in place. `cookieJar` and `returnedCookies` may name the same variable.
struct WebVisitOptions {
  int method = 0;          // 0 GET without a body, 1 POST with a body
  std::string postText{};  // the POST body, when `postBytes` is empty
  // In and out. Supplied: sent as the Cookie line when not empty, the response's cookies are
  // merged into it, and the automatic cookie store is left out of this request. Not supplied:
  // the automatic cookie store sends and keeps the cookies.
  std::string* cookieJar = nullptr;
  std::string* returnedCookies = nullptr;  // out: the cookie pairs the final response set
  std::string* headers = nullptr;          // in and out: extra header lines, CR LF between them
  std::string* redirectTo = nullptr;       // out: the final response's Location value
  bool noRedirect = false;                 // hand a redirect response back unfollowed
  std::string* postBytes = nullptr;        // in and out: the POST body as bytes
  // "host:port" of an HTTP proxy for every plain-HTTP request. The proxy variables of the
  // environment (http_proxy, NO_PROXY...) are never used, with a proxy or without one.
  std::optional<std::string> proxy{};
  std::string* responseHeaders = nullptr;  // out: the final response's raw header block
};

// Performs the request and returns the final response's body as UTF-8 text (a GBK page is
// decoded, a UTF-8 page kept), cut at its first zero byte. The result is empty when the address
// cannot be used (not http or https, no host, a bad port) — then no output is touched — or when
// no whole response arrives (refused, timed out, TLS refused, cut short, a body beyond the
// settings' bound). Redirects to http and https are followed: 301, 302 and 303 turn a POST into
// a GET; 307 and 308 repeat a POST only to the same origin (scheme, host, port), and are
// otherwise the final response; a redirected request to plain HTTP carries no Referer naming an
// https address, and the jar's Cookie line goes only to the address's own origin. Runs on any
// thread; the variables the options name belong to the caller, and no other thread may use them
// during the call.
std::string WebVisit(std::string_view address, const WebVisitOptions& options = {});

// Forgets every cookie of the automatic cookie store shared by the requests without a jar.
void ClearAutomaticCookies();

}  // namespace kestrova
