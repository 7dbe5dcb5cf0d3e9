/*
 * Provides helpers for tests against the site imitation: a raw libcurl GET with header lookup, a
 * start routine that retries on random ports, and SiteWorld, which connects the program's parts to
 * a running imitation. The SiteWorld constructor starts the imitation, then points the endpoints,
 * the downloader and the web settings at it. The destructor stops the workers before releasing the
 * downloader and restores the saved settings last.
 */
#include "support/site_world.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "site/login.h"
#include "support/test_program.h"
#include "web/text.h"

namespace kestrova::testing {
namespace {

// Used for both the headers and the body: it appends each chunk to the string given as user data
// and reports all of it consumed, so libcurl does not abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string PlainAnswer::Header(const std::string& name) const {
  for (const std::string& line : SplitText(headers, "\r\n")) {
    if (AsciiLower(line).starts_with(AsciiLower(name) + ":")) {
      // The name and its colon are matched without regard to case; the first matching line wins
      // and its value is trimmed.
      return std::string(TrimAsciiSpace(line.substr(name.size() + 1)));
    }
  }
  return {};
}

PlainAnswer PlainGet(const std::string& address, const std::vector<std::string>& headerLines) {
  PlainAnswer answer;
  CURL* easy = curl_easy_init();
  // If no handle can be made, status stays 0, as for any failed request.
  if (!easy) return answer;
  curl_slist* lines = nullptr;
  for (const std::string& line : headerLines) lines = curl_slist_append(lines, line.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
  if (curl_easy_perform(easy) == CURLE_OK) {
    // The status is read only on success, so timeouts and connection errors leave it at 0.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_slist_free_all(lines);
  curl_easy_cleanup(easy);
  return answer;
}

std::unique_ptr<imitation::SiteImitation> StartSiteImitation(imitation::ImitationOptions options) {
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> fourDigits(2000, 9999);
  std::string error;
  // When Start fails, another random port from 2000 to 9999 is tried, up to 200 times, and only
  // the last error is reported.
  for (int attempt = 0; attempt < 200; ++attempt) {
    options.mainPort = fourDigits(random);
    auto site = std::make_unique<imitation::SiteImitation>(options);
    if (site->Start(&error)) return site;
  }
  // ADD_FAILURE marks the test failed without stopping it, so the caller must handle the null
  // result.
  ADD_FAILURE() << "the site imitation did not start: " << error;
  return nullptr;
}

// parts refers to members declared before it, and savedSettings_ records the web settings before
// SetWebSettings below replaces them.
SiteWorld::SiteWorld(imitation::ImitationOptions options)
    : paths(temp.path()),
      timings(ShortTimings()),
      parts{state, window, paths, endpoints, timings, workers},
      savedSettings_(CurrentWebSettings()) {
  if (options.certFolder.empty()) options.certFolder = temp.path() / "certificates";
  site = StartSiteImitation(options);
  paths.MakeFolders();
  // Without an imitation the folders still exist, but no downloader is created and the endpoints
  // stay empty; Started reports this.
  if (!site) return;
  endpoints.passportHost = site->PassportHost();
  endpoints.sitePassportHost = site->SitePassportHost();
  endpoints.mainHost = site->MainHost();
  endpoints.extraCaFile = site->CaFile().string();
  EngineOptions engine = ShortEngineOptions();
  engine.extraCaFile = endpoints.extraCaFile;
  state.CreateDownloader(engine);
  WebSettings settings;
  settings.connectTimeout = std::chrono::seconds(10);
  settings.stallTimeout = std::chrono::seconds(20);
  settings.extraCaFile = endpoints.extraCaFile;
  SetWebSettings(settings);
  // The passport's cookies of an earlier imitation must not reach this one.
  ClearAutomaticCookies();
}

SiteWorld::~SiteWorld() {
  workers.StopAndJoin(kHangGuard);
  state.ReleaseDownloader();
  SetWebSettings(savedSettings_);
}

bool SiteWorld::SignIn(std::string_view account, std::string_view password) {
  return Login(parts, account, password);
}

std::string SiteWorld::FetchBytes(const std::string& address) {
  PlainAnswer answer = PlainGet(address);
  // Any status from 1 to 399 counts, so for a redirect its own body is returned, since PlainGet
  // follows none.
  return answer.status > 0 && answer.status < 400 ? std::move(answer.body) : std::string();
}

}  // namespace kestrova::testing
