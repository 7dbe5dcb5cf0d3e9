#include "web/web_visit.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "config/endpoints.h"
#include "web/charset.h"
#include "web/cookies.h"
#include "web/text.h"
#include "web/tls.h"
#include "web/url.h"

namespace kestrova {
namespace {

// A header block larger than this is taken as abuse: the request is abandoned.
constexpr size_t kMaxHeaderBlock = 256 * 1024;
// Redirects followed in one call before the last redirect response is handed back as it is.
constexpr int kMaxRedirects = 20;
// The body's first "utf-8" counts when it begins at a 1-based position below this.
constexpr int kUtf8MarkLimit = 500;

// ---- Process-wide state: libcurl's global set-up and the automatic cookie store ----

class AutomaticCookieStore {
 public:
  AutomaticCookieStore() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<AutomaticCookieStore*>(self)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<AutomaticCookieStore*>(self)->MutexFor(data).unlock();
  }
  std::mutex& MutexFor(curl_lock_data data) {
    const auto index = static_cast<size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Made on first use and kept to the end of the process: a request may still run on a worker
// thread while the process ends.
AutomaticCookieStore& Store() {
  static auto* store = new AutomaticCookieStore();
  return *store;
}

std::mutex settingsMutex;

WebSettings& SettingsLocked() {
  static WebSettings settings{.extraCaFile = ConfiguredEndpoints().extraCaFile};
  return settings;
}

// ---- Small text helpers ----

std::string TrimLineBreak(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return std::string(line);
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = ValidUtf8Length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// ---- Where one request of the call goes ----

struct Hop {
  bool https = false;
  std::string host;
  int port = 0;
  std::string target;  // path and query, sent as they are

  std::string Origin() const {
    return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port);
  }
  bool SameOrigin(const Hop& other) const {
    return https == other.https && port == other.port && AsciiLower(host) == AsciiLower(other.host);
  }
};

// The scheme of an address ("http", "ftp"...), lower-cased; empty when it names none.
std::string SchemeOf(std::string_view address) {
  const size_t mark = address.find("://");
  if (mark == std::string_view::npos || mark == 0) return {};
  const std::string_view scheme = address.substr(0, mark);
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(scheme.front())) return {};
  for (const char c : scheme) {
    const bool ok = isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return AsciiLower(scheme);
}

// The first request of a call; nothing when the address is not one we may visit.
std::optional<Hop> FirstHop(std::string_view address) {
  if (HasControlByte(address)) return std::nullopt;
  const std::string scheme = SchemeOf(address);
  if (!scheme.empty() && scheme != "http" && scheme != "https") return std::nullopt;
  Hop hop{scheme == "https", UrlHost(address), UrlPort(address), UrlPath(address)};
  if (hop.host.empty() || hop.port < 1 || hop.port > 65535) return std::nullopt;
  return hop;
}

// The request a redirect leads to: `location` resolved against the current request. Nothing when
// it cannot be resolved or leads anywhere but http or https.
std::optional<Hop> RedirectHop(const Hop& from, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::nullopt;
  const unsigned int flags = CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME;
  const std::string base = from.Origin() + from.target;
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), flags) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which, unsigned int getFlags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, getFlags) != CURLUE_OK) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !host || !port || !path) return std::nullopt;
  const std::string lowerScheme = AsciiLower(*scheme);
  if (lowerScheme != "http" && lowerScheme != "https") return std::nullopt;
  Hop hop{lowerScheme == "https", *host, std::atoi(port->c_str()), *path};
  if (const auto query = part(CURLUPART_QUERY, 0)) hop.target += "?" + *query;
  if (hop.host.empty() || hop.port < 1 || hop.port > 65535) return std::nullopt;
  if (HasControlByte(hop.target)) return std::nullopt;
  return hop;
}

// ---- One exchange with libcurl ----

struct Exchange {
  CURL* easy = nullptr;
  size_t bodyLimit = 0;
  std::string headerBlock;  // status line and header lines, each ended by CR LF, then CR LF
  std::string location;     // the value of the header named Location, for following
  std::string body;
  bool tooLarge = false;  // the header block or the body went beyond its bound
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string line = TrimLineBreak(std::string_view(data, size * count));
  // A new status line starts a new response (after an interim 1xx one).
  if (line.starts_with("HTTP/")) {
    exchange->headerBlock.clear();
    exchange->location.clear();
  }
  if (exchange->headerBlock.size() + line.size() + 2 > kMaxHeaderBlock) {
    exchange->tooLarge = true;
    return 0;
  }
  exchange->headerBlock += line;
  exchange->headerBlock += "\r\n";
  if (AsciiLower(line).starts_with("location:")) {
    exchange->location = TrimAsciiSpace(std::string_view(line).substr(line.find(':') + 1));
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string& body = exchange->body;
  const size_t length = size * count;
  if (length > exchange->bodyLimit - body.size()) {
    // Receiving stops here: the answer counts as none.
    exchange->tooLarge = true;
    return 0;
  }
  if (body.size() + length > body.capacity()) {
    // Room for the announced length at once, or the usual doubling; never beyond the bound.
    curl_off_t announced = -1;
    curl_easy_getinfo(exchange->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    size_t wanted = std::max(body.size() + length, 2 * body.capacity());
    if (announced > 0 && static_cast<unsigned long long>(announced) <= exchange->bodyLimit) {
      wanted = std::max(wanted, static_cast<size_t>(announced));
    }
    body.reserve(std::min(wanted, exchange->bodyLimit));
  }
  body.append(data, length);
  return length;
}

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Whether a header line is a Referer naming an https address.
bool IsHttpsReferer(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  return AsciiLower(TrimAsciiSpace(line.substr(0, colon))) == "referer" &&
         AsciiLower(TrimAsciiSpace(line.substr(colon + 1))).starts_with("https:");
}

// The lines as libcurl sends them; a stray CR or LF inside a line is left out, so that no text
// can start a header line of its own.
CurlList MakeHeaderList(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (std::string line : lines) {
    std::erase_if(line, [](char c) { return c == '\r' || c == '\n'; });
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) break;
    list = longer;
  }
  return CurlList(list);
}

// ---- The steps of a call ----

std::string UserAgentOf(const std::string& headers) {
  const int at = FindText(headers, "User-Agent:", 1, false);
  if (at < 0) return std::string(kDefaultUserAgent);
  const size_t valueAt = static_cast<size_t>(at - 1) + std::string_view("User-Agent:").size();
  const size_t end = headers.find("\r\n", valueAt);
  return TrimBlanks(std::string_view(headers).substr(
      valueAt, end == std::string::npos ? std::string::npos : end - valueAt));
}

// Completes the caller's header text with the default lines, in their fixed order.
std::string CompleteHeaders(std::string headers, std::string_view address, const std::string& jar) {
  if (headers.find("Referer:") == std::string::npos) {
    headers += headers.empty() ? "Referer: " : "\r\nReferer: ";
    headers += address;
  }
  if (headers.find("Accept:") == std::string::npos) headers += "\r\nAccept: */*";
  if (headers.find("Accept-Language:") == std::string::npos) {
    headers += "\r\nAccept-Language: zh-cn";
  }
  if (headers.find("Content-Type:") == std::string::npos) {
    headers += "\r\nContent-Type: application/x-www-form-urlencoded";
  }
  if (!jar.empty()) headers += "\r\nCookie: " + jar;
  return headers;
}

// The cookie pair of one Set-Cookie line: what lies between "Set-Cookie:" and the first ";",
// or the rest of the line when no ";" follows (a cookie without attributes).
std::string CookiePairOf(const std::string& line) {
  const std::string pair = TextBetween(line, "Set-Cookie:", ";");
  if (!pair.empty()) return TrimBlanks(pair);
  const int markAt = FindText(line, "Set-Cookie:", 1, false);
  if (markAt < 0) return {};
  const size_t valueAt = static_cast<size_t>(markAt - 1) + std::string_view("Set-Cookie:").size();
  if (line.find(';', valueAt) != std::string::npos) return {};
  return TrimBlanks(std::string_view(line).substr(valueAt));
}

// Decides the body's charset: UTF-8 when it names "utf-8" near its start or the header block
// names it in any letter case; GBK otherwise. Returns UTF-8 text.
std::string BodyAsUtf8(std::string body, const std::string& headerBlock) {
  const int mark = FindText(body, "utf-8");
  const bool utf8 =
      (mark >= 1 && mark < kUtf8MarkLimit) || FindText(headerBlock, "utf-8", 1, false) >= 0;
  if (!utf8) return ConvertCharset(body, "GBK", "UTF-8");
  // Keep a UTF-8 page byte for byte; only a broken one is repaired, with "?" for what is broken.
  if (IsValidUtf8(body)) return body;
  return ConvertCharset(body, "UTF-8", "UTF-8");
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

WebSettings CurrentWebSettings() {
  std::lock_guard lock(settingsMutex);
  return SettingsLocked();
}

void SetWebSettings(const WebSettings& settings) {
  std::lock_guard lock(settingsMutex);
  SettingsLocked() = settings;
}

void ClearAutomaticCookies() {
  CURLSH* share = Store().share();  // also sets libcurl up, once
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
  curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL");
}

std::string WebVisit(std::string_view address, const WebVisitOptions& options) {
  const bool mergeCookies = options.cookieJar != nullptr;
  const bool useProxy = options.proxy.has_value();
  const bool post = options.method == 1;

  const std::optional<Hop> first = FirstHop(address);
  if (!first) return {};
  CURLSH* share = Store().share();  // also sets libcurl up, once
  std::unique_ptr<CURL, EasyDeleter> easyHandle(curl_easy_init());
  if (!easyHandle) return {};
  CURL* easy = easyHandle.get();
  const WebSettings settings = CurrentWebSettings();

  // The header text to send, completed and handed back to the caller.
  const std::string callerHeaders = options.headers ? *options.headers : std::string();
  const std::string agent = UserAgentOf(callerHeaders);
  const std::string jar = mergeCookies ? *options.cookieJar : std::string();
  const std::string headers = CompleteHeaders(callerHeaders, address, jar);
  if (options.headers) *options.headers = headers;

  std::string postBody;
  if (post) {
    std::string scratch;
    std::string& bytes = options.postBytes ? *options.postBytes : scratch;
    if (bytes.empty()) bytes = options.postText;
    postBody = bytes;
  }

  // The lines of one request of the call. The jar's Cookie line goes only to the origin of the
  // address. A redirect to plain HTTP carries no Referer naming an https address (the address
  // of a TLS page is not shown to the network); every other line goes to every request.
  std::vector<std::string> lines = SplitText(CompleteHeaders(callerHeaders, address, {}), "\r\n");
  lines.emplace_back("Expect:");  // never wait for a "100 Continue"
  const auto linesFor = [&](const Hop& hop, bool redirected) {
    std::vector<std::string> hopLines;
    for (const std::string& line : lines) {
      if (redirected && !hop.https && IsHttpsReferer(line)) continue;
      hopLines.push_back(line);
    }
    if (!jar.empty() && hop.SameOrigin(*first)) hopLines.push_back("Cookie: " + jar);
    return MakeHeaderList(hopLines);
  };

  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A look-up that outlasts the connect time-out is left to finish on its own: waiting for it
  // would hold the request for as long as the name server takes.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller wrote it
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings.connectTimeout).count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stallTimeout.count()));
  // An announced body beyond the bound is refused before it is received.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.bodyLimit));
  // The program takes no settings from the environment: a configured proxy serves every
  // plain-HTTP request, whatever NO_PROXY says (an empty bypass list), and without one no proxy
  // is used (an empty proxy, set for every request below).
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  VerifyPeers(easy, settings.extraCaFile);
  if (!mergeCookies) {
    // Without a jar the automatic store sends and keeps the cookies; with one, the cookie engine
    // stays off for this request.
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
  Exchange exchange;
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);

  Hop hop = *first;
  bool postThisHop = post;
  bool answered = false;
  for (int redirects = 0;; ++redirects) {
    exchange = Exchange{};
    exchange.easy = easy;
    exchange.bodyLimit = settings.bodyLimit;
    const std::string origin = hop.Origin();
    std::string url;
    if (useProxy && !hop.https) {
      // A proxy takes the whole address in its request line.
      url = origin + hop.target;
      const std::string proxyAddress = "http://" + *options.proxy;
      curl_easy_setopt(easy, CURLOPT_PROXY, proxyAddress.c_str());
      curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, static_cast<char*>(nullptr));
    } else {
      url = origin + "/";
      curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct, whatever the environment says
      curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, hop.target.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    const CurlList hopLines = linesFor(hop, redirects > 0);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hopLines.get());
    if (postThisHop) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    // Only the answer of the last request counts: a whole redirect answer followed by a broken
    // one is no answer.
    answered = curl_easy_perform(easy) == CURLE_OK && !exchange.tooLarge;
    if (!answered) break;

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (!redirect || options.noRedirect || exchange.location.empty() ||
        redirects >= kMaxRedirects) {
      break;
    }
    const std::optional<Hop> next = RedirectHop(hop, exchange.location);
    if (!next) break;  // not http or https: handed back unfollowed
    // 301, 302 and 303 turn a POST into a GET; 307 and 308 repeat it, but only to the same
    // origin (scheme, host and port): a form's body (a password) never goes anywhere else, and
    // the redirect answer is handed back instead.
    if (status == 301 || status == 302 || status == 303) {
      postThisHop = false;
    } else if (postThisHop && !next->SameOrigin(hop)) {
      break;
    }
    hop = *next;
  }
  if (!answered) exchange = Exchange{};  // nothing whole arrived: no body, no header block

  // Cookies and Location of the final response's header block.
  const std::string& block = exchange.headerBlock;
  std::string scratchCookies;
  std::string& returnedCookies =
      options.returnedCookies ? *options.returnedCookies : scratchCookies;
  std::string redirectTo = options.redirectTo ? *options.redirectTo : std::string();
  returnedCookies.clear();
  for (const std::string& line : SplitText(block, "\r\n")) {
    if (line.find("Location:") != std::string::npos) redirectTo = TextAfterColon(line);
    if (line.find("Set-Cookie") != std::string::npos) {
      returnedCookies += CookiePairOf(line);
      returnedCookies += "; ";
    }
  }
  if (returnedCookies.size() >= 2) returnedCookies.resize(returnedCookies.size() - 2);
  if (mergeCookies) MergeCookies(*options.cookieJar, returnedCookies);
  if (redirectTo.empty()) redirectTo = block;
  if (options.redirectTo) *options.redirectTo = redirectTo;
  if (options.responseHeaders) *options.responseHeaders = block;

  std::string text = BodyAsUtf8(std::move(exchange.body), block);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

}  // namespace kestrova
