/*
 * Drives WebVisit against local test servers and checks both what goes out on the wire and what
 * comes back through its outputs: the fixed request lines, post bodies, completed caller headers,
 * the process-wide automatic cookie store used only without a jar, answer cookies merged into a
 * jar, redirects with their method, origin and Referer rules, the charset choice for the body, TLS
 * trust through an extra CA file, a proxy for plain HTTP only, and empty outputs when no whole
 * answer arrives. The fixture sets short time-outs and the test CA, clears the store, and restores
 * the saved settings afterwards.
 */
#include "web/web_visit.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "support/loopback.h"
#include "support/scoped_environment.h"
#include "support/slow_name.h"
#include "support/wait.h"
#include "web/text.h"

namespace kestrova {
namespace {

using testing::HttpReply;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::ReplyHead;
using testing::RouteByTarget;
using testing::ServerReply;

// WebVisit sends this form content type on every request, a GET included, right after
// Accept-Language.
const std::string kFormType = "Content-Type: application/x-www-form-urlencoded";

std::string HostLine(const HttpTestServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.port());
}

std::string DefaultAgentLine() {
  return "User-Agent: " + std::string(kDefaultUserAgent);
}

// A server that answers every request alike.
HttpTestServer::Handler Always(ServerReply reply) {
  // The reply is moved into the handler and returned on each request, so every request gets the
  // same answer.
  return [reply = std::move(reply)](const ReceivedRequest&) { return reply; };
}

// The Cookie lines a request carried, joined by " | "; "-" without one.
std::string CookiesOf(const ReceivedRequest& request) {
  // Each Cookie line of the request is kept apart, so a request that carried two lines shows both,
  // joined by " | ".
  const auto cookies = request.Headers("Cookie");
  if (cookies.empty()) return "-";
  std::string all;
  for (const auto& value : cookies) all += (all.empty() ? "" : " | ") + value;
  return all;
}

ServerReply EchoCookie(const ReceivedRequest& request) {
  // Answers with the request's Cookie lines as the body, so a test reads in WebVisit's return
  // value which cookies went out.
  return HttpReply(200, {}, CookiesOf(request));
}

class WebVisitTest : public ::testing::Test {
 protected:
  // The settings are global, so the current ones are saved here and put back in TearDown; 5-second
  // time-outs bound a hung request, and the test CA lets the TLS test servers be verified.
  void SetUp() override {
    saved_ = CurrentWebSettings();
    WebSettings settings;
    settings.connectTimeout = std::chrono::seconds(5);
    settings.stallTimeout = std::chrono::seconds(5);
    settings.extraCaFile = testing::TestCaFile().string();
    SetWebSettings(settings);
    // The automatic store is process-wide, so clearing it before and after each test keeps one
    // test's cookies out of the next.
    ClearAutomaticCookies();
  }
  void TearDown() override {
    SetWebSettings(saved_);
    ClearAutomaticCookies();
  }

  WebSettings saved_;
};

// ---- The bytes of the request ----

TEST_F(WebVisitTest, DefaultGetSendsTheFixedLinesInOrder) {
  HttpTestServer server(Always(HttpReply(200, {}, "ok")));
  // The query keeps "%20" as written, which the request line below checks.
  const std::string address = server.Address() + "/page/list.do?x=1&y=%20";

  EXPECT_EQ(WebVisit(address), "ok");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /page/list.do?x=1&y=%20 HTTP/1.1");
  // The fixed lines in order: Host, User-Agent, Referer set to the address itself, Accept,
  // Accept-Language, then the form type; a GET carries no Content-Length and no body.
  const std::vector<std::string> expected = {HostLine(server),         DefaultAgentLine(),
                                             "Referer: " + address,    "Accept: */*",
                                             "Accept-Language: zh-cn", kFormType};
  EXPECT_EQ(requests[0].headerLines, expected);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(WebVisitTest, ThePathGoesOutAsWritten) {
  // Non-ASCII text, dot segments, percent escapes and upper case must all reach the server as
  // written, not normalised.
  const std::vector<std::string> paths = {"/课程/列表.html?name=中文", "/a/../b/./c",
                                          "/p?x=%41&y=a%2Fb", "/Mixed/CASE?Q=1"};
  HttpTestServer origin(Always(HttpReply(200, {}, "direct")));
  HttpTestServer proxy(Always(HttpReply(200, {}, "proxied")));
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.port());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(WebVisit(origin.Address() + path), "direct");
    // Sent directly, the target is the path alone.
    EXPECT_EQ(origin.Requests().back().target, path);
    EXPECT_EQ(WebVisit(origin.Address() + path, {.proxy = proxyText}), "proxied");
    // Sent through the proxy, the target is the whole address.
    EXPECT_EQ(proxy.Requests().back().target, origin.Address() + path);
  }
}

// postBytes is optional so a case can pass no pointer at all, which differs from a pointer to an
// empty string.
struct PostCase {
  const char* name;
  std::string postText;
  std::optional<std::string> postBytes;  // supplied or not
  std::string sentBody;
};

TEST_F(WebVisitTest, PostSendsTheBodyBytesExactly) {
  // Method 1 is the POST of these tests. Bytes that are given and not empty go out as they are,
  // zero and control bytes included, and the text is ignored; bytes given empty take the text,
  // which is then written back into them.
  const std::vector<PostCase> cases = {
      {"text as its UTF-8 bytes", "user=名字&pass=a%2Bb c", std::nullopt, "user=名字&pass=a%2Bb c"},
      {"empty bytes take the text", "a=1", std::string(), "a=1"},
      {"bytes win over the text", "ignored=1", std::string("\x01\x00\xFF=\r\n", 6),
       std::string("\x01\x00\xFF=\r\n", 6)},
      {"empty body", "", std::nullopt, ""},
  };
  HttpTestServer server(Always(HttpReply(200, {}, "posted")));
  const std::string address = server.Address() + "/v2/api/?login";
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> postBytes = c.postBytes;
    // One server serves every case, so the count taken before each visit picks out the request
    // that case made.
    const size_t before = server.Requests().size();

    // The pointer is null when the case supplies no bytes.
    EXPECT_EQ(WebVisit(address, {.method = 1,
                                 .postText = c.postText,
                                 .postBytes = postBytes ? &*postBytes : nullptr}),
              "posted");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ReceivedRequest& request = requests.back();
    EXPECT_EQ(request.requestLine, "POST /v2/api/?login HTTP/1.1");
    // A POST adds Content-Length after the form type with the body's byte count, 0 for an empty
    // body.
    const std::vector<std::string> expected = {
        HostLine(server),
        DefaultAgentLine(),
        "Referer: " + address,
        "Accept: */*",
        "Accept-Language: zh-cn",
        kFormType,
        "Content-Length: " + std::to_string(c.sentBody.size())};
    EXPECT_EQ(request.headerLines, expected);
    EXPECT_EQ(request.body, c.sentBody);
    if (postBytes) {
      EXPECT_EQ(*postBytes, c.sentBody);  // written back when it was empty
    }
  }
}

// One case of caller headers: the caller's header text, an optional jar, the text WebVisit must
// leave in the headers variable, and the lines the server sees after Host.
struct HeaderCase {
  const char* name;
  std::string callerHeaders;
  std::optional<std::string> jar;
  std::string completed;                   // "@" stands for the address
  std::vector<std::string> sentAfterHost;  // "@" stands for the address
};

// Each '@' becomes the address, which holds the server's port and so is known only at run time.
std::string WithAddress(std::string text, const std::string& address) {
  return ReplaceAll(text, "@", address);
}

TEST_F(WebVisitTest, CallerHeadersAreCompletedAndHandedBack) {
  // The last two lines of every completed header text, before any Cookie line of a jar.
  const std::string tail = "\r\nAccept-Language: zh-cn\r\n" + kFormType;
  // The caller's lines come first; Referer and Accept are added only when no caller line starts
  // with that exact name, so "accept:" adds nothing; Accept-Language and the form type follow. The
  // default User-Agent goes out first but is not written into the caller's text, and a caller's
  // own User-Agent takes its place on the wire. A jar adds its Cookie line last: the completed
  // text keeps the raw jar with its CR and LF, while the sent line drops them, so "X-Injected"
  // stays inside the Cookie value.
  const std::vector<HeaderCase> cases = {
      {"extra line first, defaults after it",
       "X-Test: 1",
       std::nullopt,
       "X-Test: 1\r\nReferer: @\r\nAccept: */*" + tail,
       {DefaultAgentLine(), "X-Test: 1", "Referer: @", "Accept: */*", "Accept-Language: zh-cn",
        kFormType}},
      {"caller's Referer and Accept are kept",
       "Referer: http://elsewhere/\r\nAccept: text/html",
       std::nullopt,
       "Referer: http://elsewhere/\r\nAccept: text/html" + tail,
       {DefaultAgentLine(), "Referer: http://elsewhere/", "Accept: text/html",
        "Accept-Language: zh-cn", kFormType}},
      {"the tests are case-sensitive",
       "accept: text/plain",
       std::nullopt,
       "accept: text/plain\r\nReferer: @\r\nAccept: */*" + tail,
       {DefaultAgentLine(), "accept: text/plain", "Referer: @", "Accept: */*",
        "Accept-Language: zh-cn", kFormType}},
      {"caller's agent replaces the default and goes out once",
       "User-Agent: Agent/2.0",
       std::nullopt,
       "User-Agent: Agent/2.0\r\nReferer: @\r\nAccept: */*" + tail,
       {"User-Agent: Agent/2.0", "Referer: @", "Accept: */*", "Accept-Language: zh-cn", kFormType}},
      {"a jar adds its Cookie line last, next to the caller's",
       "Cookie: c=1",
       std::string("j=2; k=3"),
       "Cookie: c=1\r\nReferer: @\r\nAccept: */*" + tail + "\r\nCookie: j=2; k=3",
       {DefaultAgentLine(), "Cookie: c=1", "Referer: @", "Accept: */*", "Accept-Language: zh-cn",
        kFormType, "Cookie: j=2; k=3"}},
      {"a line break inside the jar cannot start a line of its own",
       "",
       std::string("a=1\r\nX-Injected: 1"),
       "Referer: @\r\nAccept: */*" + tail + "\r\nCookie: a=1\r\nX-Injected: 1",
       {DefaultAgentLine(), "Referer: @", "Accept: */*", "Accept-Language: zh-cn", kFormType,
        "Cookie: a=1X-Injected: 1"}},
      {"an empty jar sends no Cookie line",
       "",
       std::string(),
       "Referer: @\r\nAccept: */*" + tail,
       {DefaultAgentLine(), "Referer: @", "Accept: */*", "Accept-Language: zh-cn", kFormType}},
  };
  HttpTestServer server(Always(HttpReply(200, {}, "ok")));
  const std::string address = server.Address() + "/h";
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies of the case's strings, because WebVisit writes into them.
    std::string headers = c.callerHeaders;
    std::optional<std::string> jar = c.jar;

    EXPECT_EQ(WebVisit(address, {.cookieJar = jar ? &*jar : nullptr, .headers = &headers}), "ok");

    EXPECT_EQ(headers, WithAddress(c.completed, address));
    // The sent lines follow a Host line, which the case table cannot know in advance.
    std::vector<std::string> expected = {HostLine(server)};
    for (const auto& line : c.sentAfterHost) expected.push_back(WithAddress(line, address));
    EXPECT_EQ(server.Requests().back().headerLines, expected);
  }
}

// ---- The automatic cookie store of requests without a jar ----

HttpTestServer::Handler CookieSite() {
  // "/set?name=value" answers with that pair as a Set-Cookie with "Path=/"; every other target
  // echoes the request's Cookie lines.
  return [](const ReceivedRequest& request) {
    if (request.target.starts_with("/set?")) {
      // 5 is the length of "/set?", so the rest of the target is the pair.
      const std::string pair = request.target.substr(5);
      return HttpReply(200, {"Set-Cookie: " + pair + "; Path=/"}, "set");
    }
    return EchoCookie(request);
  };
}

TEST_F(WebVisitTest, JarLessCookiesGoOutWithTheNextJarLessRequestOnAnotherThread) {
  HttpTestServer server(CookieSite());
  // Two threads joined one after the other show that the store is shared between threads and not
  // kept per thread.
  std::thread first([&] { WebVisit(server.Address() + "/set?token=abc"); });
  first.join();
  std::string echoed;
  std::thread second([&] { echoed = WebVisit(server.Address() + "/echo"); });
  second.join();

  EXPECT_EQ(echoed, "token=abc");
}

TEST_F(WebVisitTest, ConcurrentJarLessAnswersAllEnterTheStore) {
  HttpTestServer server(CookieSite());
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // Six concurrent answers each set a different cookie; the later echo must carry all six, so no
    // answer's cookie may be lost while others enter the store.
    threads.emplace_back([&, i] {
      WebVisit(server.Address() + "/set?c" + std::to_string(i) + "=v" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string echoed = WebVisit(server.Address() + "/echo");
  // Sorted because the order of cookies that entered at the same time is not fixed by the test.
  std::vector<std::string> pairs = SplitText(echoed, "; ");
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"c0=v0", "c1=v1", "c2=v2", "c3=v3", "c4=v4", "c5=v5"}));
}

TEST_F(WebVisitTest, ARequestWithAJarNeitherUsesNorFillsTheStore) {
  HttpTestServer server(CookieSite());
  // A jar-less visit puts token=abc into the store first.
  WebVisit(server.Address() + "/set?token=abc");

  std::string jar = "mine=1";
  // With a jar only the jar's cookies go out; the stored token does not.
  EXPECT_EQ(WebVisit(server.Address() + "/echo", {.cookieJar = &jar}), "mine=1");
  WebVisit(server.Address() + "/set?leak=1", {.cookieJar = &jar});
  // The answer's cookie enters the jar, new entries before the old.
  EXPECT_EQ(jar, "leak=1; mine=1");

  // The store still holds token=abc alone; leak=1 went only into the jar.
  EXPECT_EQ(WebVisit(server.Address() + "/echo"), "token=abc");
}

TEST_F(WebVisitTest, ClearingTheStoreForgetsItsCookies) {
  HttpTestServer server(CookieSite());
  WebVisit(server.Address() + "/set?token=abc");
  ClearAutomaticCookies();
  // "-" is CookiesOf's mark for a request that carried no Cookie line.
  EXPECT_EQ(WebVisit(server.Address() + "/echo"), "-");
}

// ---- Cookies of the answer: returnedCookies and the jar ----

struct CookieCase {
  // One case of an answer's cookies: an optional jar, the reply's extra header lines, the Cookie
  // line the server saw, the jar afterwards, and what returnedCookies holds.
  const char* name;
  std::optional<std::string> jar;  // supplied or not
  std::vector<std::string> replyLines;
  std::string sentCookie;  // "-" for no Cookie line
  std::string jarAfter;
  std::string returned;
};

TEST_F(WebVisitTest, AnswerCookiesAreReturnedAndMergedIntoTheJar) {
  // returnedCookies holds the name=value part of each cookie line, attributes dropped, joined by
  // "; "; with a jar the merge then rewrites it without blanks, as MergeCookies does with its new
  // cookies. A line counts when it holds "Set-Cookie" with that letter case, not only at its
  // start, so "set-cookie:" is skipped while "X-Set-Cookie-Note" counts; the pair is then taken
  // after a caseless "set-cookie:" marker, up to ';', and trimmed. The jar is always sent raw and
  // comes back normalised.
  const std::vector<CookieCase> cases = {
      {"no jar: pairs joined by a semicolon and a blank",
       std::nullopt,
       {"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2; HttpOnly"},
       "-",
       "",
       "a=1; b=2"},
      {"jar: the merge takes the blanks out of the returned cookies",
       std::string("x=9"),
       {"Set-Cookie: a=1; Path=/", "Set-Cookie: b=2; HttpOnly"},
       "x=9",
       "a=1; b=2; x=9",
       "a=1;b=2"},
      {"empty jar: no Cookie line, still merged",
       std::string(),
       {"Set-Cookie: a=1; Path=/"},
       "-",
       "a=1",
       "a=1"},
      {"the answer's cookies come first, then the old ones it did not set",
       std::string("old=1; a=0"),
       {"Set-Cookie: a=1; Path=/"},
       "old=1; a=0",
       "a=1; old=1",
       "a=1"},
      {"a deleted cookie leaves the jar",
       std::string("sid=5; keep=1"),
       {"Set-Cookie: sid=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT"},
       "sid=5; keep=1",
       "keep=1",
       "sid=deleted"},
      {"no cookies in the answer: the jar comes back normalised",
       std::string("x = 1 ;y=2; x=3"),
       {"X-Other: 1"},
       "x = 1 ;y=2; x=3",
       "x=1; y=2",
       ""},
      {"a cookie without attributes is a whole pair",
       std::nullopt,
       {"Set-Cookie: a=1", "Set-Cookie: b=2"},
       "-",
       "",
       "a=1; b=2"},
      {"the line name is matched with its letter case",
       std::nullopt,
       {"set-cookie: lower=1; Path=/", "Set-Cookie: upper=1; Path=/"},
       "-",
       "",
       "upper=1"},
      {"the pair is found ignoring the marker's letter case and trimmed",
       std::nullopt,
       {"Set-Cookie:   spaced=1  ; Path=/", "X-Set-Cookie-Note: SET-COOKIE: odd=2;"},
       "-",
       "",
       "spaced=1; odd=2"},
  };
  for (const CookieCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case answers with that case's lines and echoes the Cookie lines it got, so
    // the return value shows what went out.
    HttpTestServer server([&](const ReceivedRequest& request) {
      return HttpReply(200, c.replyLines, CookiesOf(request));
    });
    std::optional<std::string> jar = c.jar;
    // "stale" shows that returnedCookies is overwritten, and emptied when the answer sets no
    // cookie.
    std::string returned = "stale";

    const std::string sent = WebVisit(server.Address() + "/c", {.cookieJar = jar ? &*jar : nullptr,
                                                                .returnedCookies = &returned});
    // Cleared after each case, because a jar-less case fills the store and would send its cookies
    // in the next jar-less case.
    ClearAutomaticCookies();

    EXPECT_EQ(sent, c.sentCookie);
    if (jar) {
      EXPECT_EQ(*jar, c.jarAfter);
    }
    EXPECT_EQ(returned, c.returned);
  }
}

TEST_F(WebVisitTest, OneVariableAsJarAndReturnedCookiesEndsWithOnlyTheAnswersCookies) {
  struct SameVariableCase {
    const char* name;
    std::string before;
    std::vector<std::string> replyLines;
    std::string after;
  };
  // With one variable as both jar and returnedCookies, the jar goes out unchanged, and the
  // variable ends with the answer's cookies alone, repeats and deleted entries cleaned out and
  // blanks removed; an answer without cookies leaves it empty.
  const std::vector<SameVariableCase> cases = {
      {"old entries are gone",
       "old=1; keep=2",
       {"Set-Cookie: new=3; Path=/", "Set-Cookie: other = 4; Path=/"},
       "new=3; other=4"},
      {"repeats and deleted entries are cleaned up",
       "old=1",
       {"Set-Cookie: new=3", "Set-Cookie: new=3", "Set-Cookie: gone=deleted"},
       "new=3"},
      {"an answer without cookies empties it", "old=1", {}, ""},
  };
  HttpTestServer server(Always(HttpReply(200, {}, "")));
  for (const SameVariableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A 302 answer with noRedirect keeps each case to this single answer.
    server.SetHandler(Always(HttpReply(302, c.replyLines, "")));
    std::string loginCookies = c.before;

    WebVisit(server.Address() + "/api/redirect/ret/aHR0cDovL3d3dy8=",
             {.cookieJar = &loginCookies, .returnedCookies = &loginCookies, .noRedirect = true});

    // The request carried the caller's cookies exactly as they were before the visit.
    EXPECT_EQ(server.Requests().back().Header("Cookie"), c.before);
    EXPECT_EQ(loginCookies, c.after);
  }
}

// ---- Redirects ----

TEST_F(WebVisitTest, NoRedirectHandsBackThe302) {
  // The server starts with an empty handler because the Location must hold the server's own
  // address, known only once it listens.
  HttpTestServer server(Always(ServerReply{}));
  // The colons in the query show that the whole Location value is taken, not cut at a colon.
  const std::string target = server.Address() + "/video/file.flv?key=1:2";
  server.SetHandler(Always(HttpReply(302, {"Location: " + target}, "moved here")));
  std::string redirectTo;
  std::string responseHeaders;

  const std::string body = WebVisit(
      server.Address() + "/lookup",
      {.redirectTo = &redirectTo, .noRedirect = true, .responseHeaders = &responseHeaders});

  EXPECT_EQ(body, "moved here");
  // With noRedirect the 302's own body and headers come back, redirectTo gets its Location, and
  // exactly one request is made.
  EXPECT_EQ(redirectTo, target);
  EXPECT_TRUE(responseHeaders.starts_with("HTTP/1.1 302 Found\r\n"));
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WebVisitTest, RedirectsAreFollowedToTheFinalAnswer) {
  const ServerReply final = HttpReply(200, {"X-Final: yes"}, "done");
  // Two hops, a 302 and then a 301, with Location values relative to the server.
  HttpTestServer server(RouteByTarget({
      {"/start", HttpReply(302, {"Location: /middle?a=1"}, "")},
      {"/middle?a=1", HttpReply(301, {"Location: /final"}, "")},
      {"/final", final},
  }));
  std::string redirectTo;
  std::string responseHeaders;
  const std::string address = server.Address() + "/start";

  EXPECT_EQ(WebVisit(address, {.redirectTo = &redirectTo, .responseHeaders = &responseHeaders}),
            "done");

  // Both outputs hold the final answer's header block; that answer has no Location, so redirectTo
  // falls back to the block.
  EXPECT_EQ(responseHeaders, ReplyHead(final));
  EXPECT_EQ(redirectTo, ReplyHead(final));  // no Location: the whole header block
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/middle?a=1");
  EXPECT_EQ(requests[2].target, "/final");
  // Every hop carries the first address as its Referer, not the address of the hop before.
  for (const auto& request : requests) EXPECT_EQ(request.Header("Referer"), address);
}

TEST_F(WebVisitTest, OnlyTheFinalAnswersCookiesAreReturned) {
  HttpTestServer server(RouteByTarget({
      {"/start", HttpReply(302, {"Set-Cookie: hop=1; Path=/", "Location: /end"}, "")},
      {"/end", HttpReply(200, {"Set-Cookie: end=2; Path=/"}, "end")},
  }));
  std::string jar = "old=0";
  std::string returned;

  EXPECT_EQ(
      WebVisit(server.Address() + "/start", {.cookieJar = &jar, .returnedCookies = &returned}),
      "end");

  // Only the final answer's cookies are returned and merged; hop=1 of the redirect answer is
  // dropped.
  EXPECT_EQ(returned, "end=2");
  EXPECT_EQ(jar, "end=2; old=0");
  // With a jar nothing of the first answer is kept for the second request.
  EXPECT_EQ(server.Requests()[1].Header("Cookie"), "old=0");
}

TEST_F(WebVisitTest, HeaderLinesEndedByLineFeedAloneAreReadAsLines) {
  // A raw reply whose lines end with a bare LF; responseHeaders comes back with every line and the
  // closing empty line ended by CRLF.
  HttpTestServer server(Always(ServerReply{
      "HTTP/1.1 200 OK\nSet-Cookie: a=1; Path=/\nLocation: /next\nContent-Length: 2\n\nhi"}));
  std::string returned;
  std::string redirectTo;
  std::string responseHeaders;

  EXPECT_EQ(WebVisit(server.Address() + "/lf", {.returnedCookies = &returned,
                                                .redirectTo = &redirectTo,
                                                .responseHeaders = &responseHeaders}),
            "hi");

  EXPECT_EQ(responseHeaders,
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nLocation: /next\r\n"
            "Content-Length: 2\r\n\r\n");
  EXPECT_EQ(returned, "a=1");
  EXPECT_EQ(redirectTo, "/next");
}

TEST_F(WebVisitTest, RedirectStatusDecidesWhetherAPostStaysAPost) {
  struct MethodCase {
    int status;
    std::string method;
    std::string body;
  };
  // 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 resend it, body
  // included, to the same origin.
  const std::vector<MethodCase> cases = {
      {301, "GET", ""},     {302, "GET", ""},     {303, "GET", ""},
      {307, "POST", "a=1"}, {308, "POST", "a=1"},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.status);
    HttpTestServer server(RouteByTarget({
        {"/form", HttpReply(c.status, {"Location: /next"}, "")},
        {"/next", HttpReply(200, {}, "next")},
    }));

    EXPECT_EQ(WebVisit(server.Address() + "/form", {.method = 1, .postText = "a=1"}), "next");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body);
  }
}

TEST_F(WebVisitTest, A307Or308ResendsAPostOnlyToItsOwnOrigin) {
  HttpTestServer other(Always(HttpReply(200, {}, "other")));
  HttpTestServer secure(Always(HttpReply(200, {}, "secure")), testing::TestServerTls());
  struct OriginCase {
    int status;
    std::string location;
  };
  const std::vector<OriginCase> cases = {
      {307, other.Address() + "/next"},
      {308, other.Address() + "/next"},
      {307, secure.Address() + "/next"},
      {308, "http://localhost:" + std::to_string(other.port()) + "/next"},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " to " + c.location);
    // A new form server per case, since status and Location differ.
    HttpTestServer form(Always(HttpReply(c.status, {"Location: " + c.location}, "moved")));
    std::string redirectTo;
    std::string responseHeaders;

    EXPECT_EQ(WebVisit(form.Address() + "/login", {.method = 1,
                                                   .postText = "user=a&password=b",
                                                   .redirectTo = &redirectTo,
                                                   .responseHeaders = &responseHeaders}),
              "moved");

    EXPECT_EQ(redirectTo, c.location);
    EXPECT_TRUE(responseHeaders.starts_with("HTTP/1.1 " + std::to_string(c.status)));
  }
  EXPECT_EQ(other.Requests().size(), 0u);
  EXPECT_EQ(secure.Requests().size(), 0u);
}

TEST_F(WebVisitTest, RedirectsToAnotherOriginAreFollowedWithoutTheBody) {
  HttpTestServer other(Always(HttpReply(200, {}, "other")));
  struct FollowCase {
    int status;
    int method;
  };
  // A 303 (or 301, 302) turns the POST into a GET; a GET goes on as a GET after any redirect.
  const std::vector<FollowCase> cases = {{303, 1}, {302, 1}, {307, 0}, {308, 0}};
  for (const FollowCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.method == 1 ? " after a POST" : " after a GET"));
    HttpTestServer form(
        Always(HttpReply(c.status, {"Location: " + other.Address() + "/next"}, "moved")));
    // The other server serves every case, so its count before the visit picks out this case's
    // request.
    const size_t before = other.Requests().size();

    EXPECT_EQ(WebVisit(form.Address() + "/f", {.method = c.method, .postText = "a=1"}), "other");

    const auto requests = other.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The other origin always receives a GET without a body.
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().body, "");
  }
}

TEST_F(WebVisitTest, NoHttpsAddressGoesOutAsRefererOverPlainHttp) {
  HttpTestServer plainEnd(Always(HttpReply(200, {}, "plain")));
  HttpTestServer secureEnd(Always(HttpReply(200, {}, "secure")), testing::TestServerTls());
  // Filled in after secureStart listens; the handler reads it by reference when a request arrives.
  std::string secureStartAddress;
  // Redirects by path: to the plain end, to the secure end, or on to the secure start.
  const HttpTestServer::Handler redirecting = [&](const ReceivedRequest& request) {
    if (request.target == "/to-plain") {
      return HttpReply(302, {"Location: " + plainEnd.Address() + "/end"}, "");
    }
    if (request.target == "/to-secure") {
      return HttpReply(302, {"Location: " + secureEnd.Address() + "/end"}, "");
    }
    return HttpReply(302, {"Location: " + secureStartAddress + "/to-plain"}, "");
  };
  // Both start servers share the redirecting handler, one over TLS and one plain.
  HttpTestServer secureStart(redirecting, testing::TestServerTls());
  HttpTestServer plainStart(redirecting);
  secureStartAddress = secureStart.Address();
  struct RefererCase {
    const char* name;
    std::string address;
    const HttpTestServer* end;
    std::string body;
    std::optional<std::string> referer;  // as the end saw it
  };
  // The Referer is always the first address; it is left out only when that address is HTTPS and
  // the end is plain HTTP. The last case passes through HTTPS, yet its first address is plain, so
  // the plain end still gets a Referer.
  const std::vector<RefererCase> cases = {
      {"https to http", secureStartAddress + "/to-plain", &plainEnd, "plain", std::nullopt},
      {"https to https", secureStartAddress + "/to-secure", &secureEnd, "secure",
       secureStartAddress + "/to-secure"},
      {"http to http", plainStart.Address() + "/to-plain", &plainEnd, "plain",
       plainStart.Address() + "/to-plain"},
      // The Referer names the first address, which is plain HTTP itself.
      {"http to https to http", plainStart.Address() + "/on", &plainEnd, "plain",
       plainStart.Address() + "/on"},
  };
  for (const RefererCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WebVisit(c.address), c.body);
    ASSERT_FALSE(c.end->Requests().empty());
    // Header gives an empty optional when the request had no such line.
    EXPECT_EQ(c.end->Requests().back().Header("Referer"), c.referer);
  }
}

TEST_F(WebVisitTest, RedirectToAnotherSchemeIsNotFollowed) {
  // File, ftp and gopher Locations are not followed: the redirect answer comes back with its
  // Location in redirectTo, after one request.
  for (const std::string location :
       {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1:70/"}) {
    SCOPED_TRACE(location);
    HttpTestServer server(Always(HttpReply(302, {"Location: " + location}, "stay")));
    std::string redirectTo;

    EXPECT_EQ(WebVisit(server.Address() + "/r", {.redirectTo = &redirectTo}), "stay");

    EXPECT_EQ(redirectTo, location);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(WebVisitTest, EndlessRedirectsEndWithTheLastRedirectAnswer) {
  // Every answer redirects to itself; WebVisit stops after some hops and hands back the last
  // redirect answer. The test asks only for more than two requests, not for a count.
  HttpTestServer server(Always(HttpReply(302, {"Location: /again"}, "again")));
  std::string redirectTo;

  EXPECT_EQ(WebVisit(server.Address() + "/again", {.redirectTo = &redirectTo}), "again");

  EXPECT_EQ(redirectTo, "/again");
  EXPECT_GT(server.Requests().size(), 2u);
}

TEST_F(WebVisitTest, TheJarsCookieLineStaysWithTheAddressesOrigin) {
  // other echoes its Cookie lines, which shows whether the jar's line reached another origin.
  HttpTestServer other(EchoCookie);
  HttpTestServer site(RouteByTarget({
      {"/same", HttpReply(302, {"Location: /echo"}, "")},
      {"/away", HttpReply(302, {"Location: " + other.Address() + "/echo"}, "")},
      {"/echo", HttpReply(200, {}, "site")},
  }));
  std::string jar = "sid=1";

  // A redirect within the same site keeps the jar's Cookie line.
  EXPECT_EQ(WebVisit(site.Address() + "/same", {.cookieJar = &jar}), "site");
  EXPECT_EQ(site.Requests().back().Header("Cookie"), "sid=1");

  // Across origins no Cookie line goes out, so the echo is "-", while the first request still
  // carried it and the Referer stays the first address.
  EXPECT_EQ(WebVisit(site.Address() + "/away", {.cookieJar = &jar}), "-");
  EXPECT_EQ(site.Requests().back().Header("Cookie"), "sid=1");
  EXPECT_EQ(other.Requests().back().Header("Referer"), site.Address() + "/away");
}

struct LocationCase {
  const char* name;
  std::vector<std::string> replyLines;
  std::string before;  // the caller's redirectTo
  std::string after;   // "@" stands for the whole header block
};

TEST_F(WebVisitTest, RedirectToTakesTheLastLocationLineOrFallsBack) {
  // redirectTo takes the value of the last line named Location or Content-Location, matched with
  // letter case; without one it keeps a caller's non-empty value, and an empty one gets the whole
  // header block.
  const std::vector<LocationCase> cases = {
      {"Location value", {"Location: http://h/a"}, "", "http://h/a"},
      {"Content-Location counts as a Location line",
       {"Content-Location: /alt.html"},
       "",
       "/alt.html"},
      {"a later line replaces an earlier one", {"Location: /a", "Content-Location: /b"}, "", "/b"},
      {"no Location: the whole header block", {"X-Other: 1"}, "", "@"},
      {"no Location: the caller's value survives", {"X-Other: 1"}, "kept", "kept"},
      {"a Location replaces the caller's value", {"Location: /new"}, "kept", "/new"},
      {"the name is matched with its letter case", {"location: /lower"}, "", "@"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerReply reply = HttpReply(200, c.replyLines, "page");
    HttpTestServer server(Always(reply));
    std::string redirectTo = c.before;

    EXPECT_EQ(WebVisit(server.Address() + "/p", {.redirectTo = &redirectTo}), "page");

    // "@" becomes the header block of this case's reply.
    EXPECT_EQ(redirectTo, c.after == "@" ? ReplyHead(reply) : c.after);
  }
}

// ---- The body's charset and its end ----

struct BodyCase {
  const char* name;
  std::vector<std::string> replyLines;
  std::string body;
  std::string text;
};

TEST_F(WebVisitTest, TheCharsetRuleDecidesBetweenUtf8AndGbk) {
  const std::string gbkZhong = "\xD6\xD0";  // 中 in GBK
  // The body stays UTF-8 when the Content-Type header names UTF-8 in any letter case, or when
  // lower-case "utf-8" starts within its first 499 bytes; otherwise it is converted from GBK.
  // Worked bound: 498 spaces put "utf-8" at byte 499 and the text is kept, 499 spaces put it at
  // byte 500 and the GBK bytes are converted. Either way the body ends at its first zero byte, and
  // an invalid byte becomes '?'.
  const std::vector<BodyCase> cases = {
      {"utf-8 named early in the body: kept",
       {},
       "<meta charset=\"utf-8\">中文",
       "<meta charset=\"utf-8\">中文"},
      {"no mark anywhere: GBK", {}, "\xD6\xD0\xCE\xC4", "中文"},
      {"header names UTF-8 in upper case: kept",
       {"Content-Type: text/html; charset=UTF-8"},
       "中文",
       "中文"},
      {"body names UTF-8 only in upper case: GBK",
       {},
       "charset=UTF-8 " + gbkZhong,
       "charset=UTF-8 中"},
      {"utf-8 at byte 499: kept",
       {},
       std::string(498, ' ') + "utf-8 中",
       std::string(498, ' ') + "utf-8 中"},
      {"utf-8 at byte 500: GBK",
       {},
       std::string(499, ' ') + "utf-8 " + gbkZhong,
       std::string(499, ' ') + "utf-8 中"},
      {"a broken UTF-8 page is repaired", {}, "utf-8 \xFF!", "utf-8 ?!"},
      {"cut at the first zero byte", {}, std::string("utf-8 a\0b", 9), "utf-8 a"},
      {"cut at the first zero byte of a GBK page", {}, std::string("\xD6\xD0\0\xCE\xC4", 5), "中"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(Always(HttpReply(200, c.replyLines, c.body)));
    EXPECT_EQ(WebVisit(server.Address() + "/page"), c.text);
  }
}

// ---- TLS ----

TEST_F(WebVisitTest, HttpsIsVerifiedAgainstTheExtraCa) {
  struct TlsCase {
    const char* name;
    std::string extraCaFile;
    std::string body;
  };
  // Without the test CA, or with a CA that issued nothing here, the handshake must fail before any
  // request reaches the server, leaving the body and responseHeaders empty.
  const std::vector<TlsCase> cases = {
      {"the test CA is trusted", testing::TestCaFile().string(), "secure"},
      {"no extra CA: refused", "", ""},
      {"a CA that issued nothing here: refused", testing::UntrustedCaFile().string(), ""},
  };
  HttpTestServer server(Always(HttpReply(200, {}, "secure")), testing::TestServerTls());
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    WebSettings settings = CurrentWebSettings();
    settings.extraCaFile = c.extraCaFile;
    SetWebSettings(settings);
    const size_t before = server.Requests().size();
    // "stale" shows that a refused handshake empties responseHeaders.
    std::string responseHeaders = "stale";

    EXPECT_EQ(WebVisit(server.Address() + "/sec?x=1", {.responseHeaders = &responseHeaders}),
              c.body);

    const bool answered = !c.body.empty();
    // The server counts a request only when the handshake was accepted.
    EXPECT_EQ(server.Requests().size(), before + (answered ? 1 : 0));
    if (answered) {
      EXPECT_EQ(server.Requests().back().requestLine, "GET /sec?x=1 HTTP/1.1");
      EXPECT_TRUE(responseHeaders.starts_with("HTTP/1.1 200 OK\r\n"));
    } else {
      EXPECT_EQ(responseHeaders, "");
    }
  }
}

// ---- The proxy serves plain HTTP only ----

TEST_F(WebVisitTest, PlainHttpGoesThroughTheProxy) {
  HttpTestServer origin(Always(HttpReply(200, {}, "origin")));
  HttpTestServer proxy(Always(HttpReply(200, {}, "from proxy")));
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.port());

  // Through the proxy the request line carries the whole origin address, and the origin itself
  // sees nothing.
  EXPECT_EQ(WebVisit(origin.Address() + "/p?q=1", {.proxy = proxyText}), "from proxy");

  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].requestLine, "GET " + origin.Address() + "/p?q=1 HTTP/1.1");
  EXPECT_EQ(origin.Requests().size(), 0u);
}

TEST_F(WebVisitTest, HttpsNeverGoesThroughTheProxy) {
  HttpTestServer secure(Always(HttpReply(200, {}, "secure")), testing::TestServerTls());
  // The proxy answers every request with a redirect to the HTTPS server.
  HttpTestServer proxy(Always(HttpReply(302, {"Location: " + secure.Address() + "/after"}, "")));
  const std::string proxyText = "127.0.0.1:" + std::to_string(proxy.port());

  // Directly, and after a plain-HTTP request through the proxy was redirected to HTTPS.
  EXPECT_EQ(WebVisit(secure.Address() + "/direct", {.proxy = proxyText}), "secure");
  // The start address points at a port that refuses connections, so it can be answered only
  // through the proxy, whose redirect then leads to HTTPS.
  const testing::RefusingPort unreachable;
  const std::string start = "http://127.0.0.1:" + std::to_string(unreachable.port()) + "/start";
  EXPECT_EQ(WebVisit(start, {.proxy = proxyText}), "secure");

  const auto proxied = proxy.Requests();
  ASSERT_EQ(proxied.size(), 1u);
  EXPECT_EQ(proxied[0].requestLine, "GET " + start + " HTTP/1.1");
  const auto direct = secure.Requests();
  // Both HTTPS requests, the direct one and the one after the proxy's redirect, went straight to
  // the secure server.
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0].target, "/direct");
  EXPECT_EQ(direct[1].target, "/after");
}

using testing::ScopedEnvironment;

TEST_F(WebVisitTest, ProxyVariablesOfTheEnvironmentChangeNothing) {
  HttpTestServer origin(Always(HttpReply(200, {}, "origin")));
  HttpTestServer secure(Always(HttpReply(200, {}, "secure")), testing::TestServerTls());
  HttpTestServer configured(Always(HttpReply(200, {}, "configured proxy")));
  HttpTestServer planted(Always(HttpReply(200, {}, "planted proxy")));
  const std::string configuredText = "127.0.0.1:" + std::to_string(configured.port());
  const std::string plantedAddress = planted.Address();
  struct ProxyCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string address;
    std::optional<std::string> proxy;
    std::string body;
  };
  // Proxy variables in both letter cases and bypass lists must neither add a proxy nor take the
  // configured one away; the planted proxy never sees a request.
  const std::vector<ProxyCase> cases = {
      {"proxy variables without a configured proxy",
       {{"http_proxy", plantedAddress},
        {"HTTP_PROXY", plantedAddress},
        {"ALL_PROXY", plantedAddress},
        {"all_proxy", plantedAddress}},
       origin.Address() + "/p",
       std::nullopt,
       "origin"},
      {"an https proxy variable",
       {{"https_proxy", plantedAddress}, {"HTTPS_PROXY", plantedAddress}},
       secure.Address() + "/p",
       std::nullopt,
       "secure"},
      {"a bypass list for every host",
       {{"NO_PROXY", "*"}, {"no_proxy", "*"}},
       origin.Address() + "/p",
       configuredText,
       "configured proxy"},
      {"a bypass list naming the host",
       {{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}},
       origin.Address() + "/p",
       configuredText,
       "configured proxy"},
      {"another proxy in the variables",
       {{"http_proxy", plantedAddress}, {"ALL_PROXY", plantedAddress}},
       origin.Address() + "/p",
       configuredText,
       "configured proxy"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The variables are set for this case only.
    const ScopedEnvironment environment(c.environment);
    EXPECT_EQ(WebVisit(c.address, {.proxy = c.proxy}), c.body);
  }
  EXPECT_EQ(planted.Requests().size(), 0u);
}

// ---- When no whole answer arrives ----

// The test bound of a response body, small so that going past it costs nothing.
constexpr size_t kTestBodyLimit = 64 * 1024;

// Encodes a body as HTTP chunks of at most 4096 bytes, each led by its size in hex, then the
// zero-size last chunk. Example: 65537 bytes give sixteen chunks of size 1000 (hex for 4096) and
// one of size 1.
std::string Chunked(const std::string& body) {
  std::string encoded;
  for (size_t at = 0; at < body.size(); at += 4096) {
    const std::string chunk = body.substr(at, 4096);
    char size[16];
    // %zx writes a size_t in hex, the form a chunk size takes.
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    encoded += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  return encoded + "0\r\n\r\n";
}

TEST_F(WebVisitTest, NoAnswerLeavesEmptyOutputsAndANormalisedJar) {
  WebSettings settings = CurrentWebSettings();
  // A 1-second stall time-out keeps the silent and stalled cases short; the bound makes the
  // over-limit bodies small.
  settings.stallTimeout = std::chrono::seconds(1);
  settings.bodyLimit = kTestBodyLimit;
  SetWebSettings(settings);

  HttpTestServer silent(Always(ServerReply::Silence()));
  const testing::RefusingPort refusing;
  // Padding lines of about 1000 bytes until the head holds at least 400 KiB.
  std::string hugeHead = "HTTP/1.1 200 OK\r\n";
  while (hugeHead.size() < 400 * 1024) hugeHead += "X-Padding: " + std::string(1000, 'p') + "\r\n";
  HttpTestServer huge(
      Always(ServerReply{hugeHead + "Set-Cookie: a=1\r\nContent-Length: 2\r\n\r\nhi"}));
  // Announces 100 body bytes but sends only 7.
  HttpTestServer cutShort(
      Always(ServerReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true}));

  // One byte of the body, then nothing (few bytes keep the measured speed under the stall limit).
  HttpTestServer stalled(
      Always(ServerReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\np", false, true}));
  // A whole redirect answer, then a cut-off final one: still no answer.
  HttpTestServer redirectToCutShort(
      Always(HttpReply(302, {"Location: " + cutShort.Address() + "/y", "Set-Cookie: r=1"}, "")));
  // Bodies one byte beyond the bound: announced, ended by the close, chunked, and as the body of
  // a redirect answer.
  const std::string overLimit(kTestBodyLimit + 1, 'x');
  HttpTestServer tooLarge(Always(HttpReply(200, {"Set-Cookie: a=1"}, overLimit)));
  HttpTestServer tooLargeUntilClose(
      Always(ServerReply{"HTTP/1.1 200 OK\r\n\r\n" + overLimit, true}));
  HttpTestServer tooLargeChunked(Always(
      ServerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(overLimit)}));
  HttpTestServer tooLargeRedirect(
      Always(HttpReply(302, {"Location: " + tooLarge.Address() + "/y"}, overLimit)));
  // Each case ends without a whole answer: a body past the bound however its end is marked, no
  // answer, a refused connection, a head past the bound, a body cut short or stalled, or a sound
  // redirect leading to a cut-off answer.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a body beyond the bound", tooLarge.Address()},
      {"a body beyond the bound, ended by the close", tooLargeUntilClose.Address()},
      {"a chunked body beyond the bound", tooLargeChunked.Address()},
      {"a redirect answer with a body beyond the bound", tooLargeRedirect.Address()},
      {"a server that never answers", silent.Address()},
      {"a redirect to a body cut short", redirectToCutShort.Address()},
      {"a refused connection", "http://127.0.0.1:" + std::to_string(refusing.port())},
      {"a header block beyond the bound", huge.Address()},
      {"a body cut short", cutShort.Address()},
      {"a server that stalls in the body", stalled.Address()},
  };
  for (const auto& [name, base] : cases) {
    SCOPED_TRACE(name);
    // A jar with blanks shows that it is normalised even when no answer comes.
    std::string jar = " a = 1 ;b=2";
    std::string returned = "stale";
    std::string redirectTo;
    std::string responseHeaders = "stale";
    std::string headers;

    const std::string body = WebVisit(base + "/x", {.cookieJar = &jar,
                                                    .returnedCookies = &returned,
                                                    .headers = &headers,
                                                    .redirectTo = &redirectTo,
                                                    .responseHeaders = &responseHeaders});

    // The size and the first 40 bytes show what came back when the expectation fails.
    EXPECT_TRUE(body.empty()) << body.size() << " bytes: " << body.substr(0, 40);

    // Every output is emptied, the "stale" values included, even after a whole redirect answer
    // with a cookie.
    EXPECT_EQ(responseHeaders, "");
    EXPECT_EQ(redirectTo, "");
    EXPECT_EQ(returned, "");
    EXPECT_EQ(jar, "a=1; b=2");
    // The completed header text still carries the raw jar, blanks and all, on its Cookie line.
    EXPECT_EQ(headers, "Referer: " + base + "/x\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n" +
                           kFormType + "\r\nCookie:  a = 1 ;b=2");
  }
}

// A host whose name takes longer to look up than the connect time-out allows: the request ends
// with no answer at the time-out, while the look-up still hangs.
TEST_F(WebVisitTest, ALookUpBeyondTheConnectTimeOutEndsTheRequest) {
  WebSettings settings = CurrentWebSettings();
  settings.connectTimeout = std::chrono::seconds(1);
  SetWebSettings(settings);
  testing::SlowName slow;
  std::future<std::string> body =
      std::async(std::launch::async, [&] { return WebVisit("http://" + slow.Host() + "/x"); });
  // Waits until the look-up has begun, so the connect time-out runs while it hangs.
  ASSERT_TRUE(slow.WaitForLookUps());
  const bool returned = body.wait_for(testing::kHangGuard) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the request waits for the look-up";
  // The look-up still hangs after the request has returned, which shows the request did not wait
  // for it.
  EXPECT_EQ(slow.Hanging(), 1);
  // Lets the hanging look-up end before the test does.
  slow.LetGo();
  EXPECT_EQ(body.get(), "");
}

// A server for one connection that answers with a body of `size` bytes, announced or ended by
// the close, and tells afterwards whether the client took all of it.
class OneLongAnswer {
 public:
  // port_ is declared first, so it is set to 0 before BindLoopback fills it; the socket listens
  // before the serving thread starts, so Address works as soon as the constructor returns.
  OneLongAnswer(size_t size, bool announced) : listenFd_(testing::BindLoopback(port_, true)) {
    thread_ = std::thread([this, size, announced] { Serve(size, announced); });
  }
  // Joins the thread when a test did not call Finish itself.
  ~OneLongAnswer() { Finish(); }
  OneLongAnswer(const OneLongAnswer&) = delete;
  OneLongAnswer& operator=(const OneLongAnswer&) = delete;

  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits for the answer to end and says whether every byte of it went out.
  bool Finish() {
    // After the first call the thread is no longer joinable, so a second call only returns the
    // stored flag.
    if (thread_.joinable()) {
      ::shutdown(listenFd_, SHUT_RDWR);  // ends a wait for a connection that never came
      thread_.join();
      ::close(listenFd_);
    }
    return sentEverything_;
  }

 private:
  void Serve(size_t size, bool announced) {
    // accept fails once Finish shuts the socket down, ending the thread with nothing sent and the
    // flag left false.
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char buffer[4096];
    // Reads until the end of the request head; a closed or failed read ends the wait.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, static_cast<size_t>(got));
    }
    std::string bytes = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    if (announced) bytes += "Content-Length: " + std::to_string(size) + "\r\n";
    bytes += "\r\n";
    bytes.append(size, 'x');
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL makes a send to a closed client fail instead of raising SIGPIPE; a failed
      // send stops the loop and leaves the flag false.
      const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<size_t>(wrote);
    }
    // Written on the serving thread and read by Finish only after the join.
    sentEverything_ = sent == bytes.size();
    ::close(fd);
  }

  int port_ = 0;
  int listenFd_ = -1;
  bool sentEverything_ = false;
  std::thread thread_;
};

TEST_F(WebVisitTest, ABodyBeyondTheBoundIsNotReceivedToItsEnd) {
  WebSettings settings = CurrentWebSettings();
  settings.bodyLimit = kTestBodyLimit;
  SetWebSettings(settings);
  // Far more than the socket buffers between the two ends hold.
  const size_t size = 1024 * kTestBodyLimit;
  // Both ways of ending a body: announced with Content-Length, or ended by the close.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "ended by the close");
    OneLongAnswer server(size, announced);

    // The visit must give up on the body and close, so the server's sends fail before its end.
    EXPECT_EQ(WebVisit(server.Address() + "/page").size(), 0u);

    // False shows that the client stopped reading before every byte went out.
    EXPECT_FALSE(server.Finish());
  }
}

TEST_F(WebVisitTest, ABodyOfExactlyTheBoundIsTakenWhole) {
  WebSettings settings = CurrentWebSettings();
  settings.bodyLimit = kTestBodyLimit;
  SetWebSettings(settings);
  // A body of exactly the bound is still taken, for each of the three ways its end is marked.
  const std::string body(kTestBodyLimit, 'x');
  const std::vector<std::pair<const char*, ServerReply>> cases = {
      {"announced", HttpReply(200, {}, body)},
      {"ended by the close", ServerReply{"HTTP/1.1 200 OK\r\n\r\n" + body, true}},
      {"chunked",
       ServerReply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body)}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    HttpTestServer server(Always(reply));
    // EXPECT_TRUE on == avoids printing two 64 KiB strings when it fails.
    EXPECT_TRUE(WebVisit(server.Address() + "/page") == body);
  }
}

// ---- A large header block is read whole ----

TEST_F(WebVisitTest, AHeaderBlockBeyondFiveThousandBytesIsReadWhole) {
  std::vector<std::string> lines;
  std::string expectedCookies;
  // 40 cookies with 150-letter values and their attributes make the head well over 5000 bytes, as
  // the assertion checks; 'a' plus i mod 26 gives each value its own letter.
  for (int i = 0; i < 40; ++i) {
    const std::string pair =
        "cookie" + std::to_string(i) + "=" + std::string(150, 'a' + static_cast<char>(i % 26));
    lines.push_back("Set-Cookie: " + pair + "; Path=/; Domain=127.0.0.1; HttpOnly");
    expectedCookies += (expectedCookies.empty() ? "" : "; ") + pair;
  }
  lines.push_back("Location: /after-login");
  const ServerReply reply = HttpReply(302, lines, "big");
  ASSERT_GT(ReplyHead(reply).size(), 5000u);
  HttpTestServer server(Always(reply));
  std::string returned;
  std::string redirectTo;
  std::string responseHeaders;

  EXPECT_EQ(WebVisit(server.Address() + "/login", {.returnedCookies = &returned,
                                                   .redirectTo = &redirectTo,
                                                   .noRedirect = true,
                                                   .responseHeaders = &responseHeaders}),
            "big");

  EXPECT_EQ(responseHeaders, ReplyHead(reply));
  // returnedCookies keeps each name=value pair in order, attributes dropped, joined by "; ".
  EXPECT_EQ(returned, expectedCookies);
  EXPECT_EQ(redirectTo, "/after-login");
}

// ---- Addresses ----

TEST_F(WebVisitTest, AnAddressWithoutSchemeIsPlainHttp) {
  HttpTestServer server(Always(HttpReply(200, {}, "plain")));
  // Without a scheme the address is visited as plain HTTP, and the path and query go out as the
  // target.
  EXPECT_EQ(WebVisit("127.0.0.1:" + std::to_string(server.port()) + "/a?b=c"), "plain");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/a?b=c");
}

TEST_F(WebVisitTest, AnAddressThatCannotBeVisitedTouchesNothing) {
  HttpTestServer server(Always(HttpReply(200, {}, "answered")));
  const std::string port = std::to_string(server.port());
  // File, ftp and gopher schemes, port 0, a port above 65535, an empty host, and a CR LF inside
  // the path: none of these addresses may be sent.
  const std::vector<std::string> addresses = {
      "file:///etc/passwd",
      "ftp://127.0.0.1:" + port + "/x",
      "gopher://127.0.0.1:" + port + "/",
      "http://127.0.0.1:0/",
      "http://127.0.0.1:70000/",
      "http:///no-host",
      "http://127.0.0.1:" + port + "/a\r\nX-Injected: 1",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    std::string jar = " a = 1 ";
    std::string headers = "X-Mine: 1";
    std::string redirectTo = "before";
    std::string responseHeaders = "before";
    std::string returned = "before";

    EXPECT_EQ(WebVisit(address, {.cookieJar = &jar,
                                 .returnedCookies = &returned,
                                 .headers = &headers,
                                 .redirectTo = &redirectTo,
                                 .responseHeaders = &responseHeaders}),
              "");

    // Unlike a visit that gets no answer, these leave every output untouched, even the jar with
    // its blanks.
    EXPECT_EQ(jar, " a = 1 ");
    EXPECT_EQ(headers, "X-Mine: 1");
    EXPECT_EQ(redirectTo, "before");
    EXPECT_EQ(responseHeaders, "before");
    EXPECT_EQ(returned, "before");
  }
  // The server was never reached, not even by the addresses that name its port.
  EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
}  // namespace kestrova
