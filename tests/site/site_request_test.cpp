// Requests on behalf of the signed-in user: they carry LoginCookies, and the cookies of answers
// that arrive while other requests run are all kept.
#include "site/site_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/http_test_server.h"
#include "support/wait.h"
#include "web/web_visit.h"

namespace kestrova {
namespace {

using testing::HttpReply;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::ServerReply;

using testing::kHangGuard;

// Holds each answer back until `expected` requests have arrived, so that they all run at once;
// then answers each path with a cookie named after it.
class Gate {
 public:
  explicit Gate(int expected) : expected_(expected) {}

  ServerReply Answer(const ReceivedRequest& request) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    arrivedChanged_.notify_all();
    arrivedChanged_.wait_for(lock, kHangGuard, [this] { return arrived_ >= expected_ || open_; });
    const std::string name = request.target.substr(1);
    return HttpReply(200, {"Set-Cookie: " + name + "=" + name + "; path=/"}, "page " + name);
  }
  void WaitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    arrivedChanged_.wait_for(lock, kHangGuard, [&] { return arrived_ >= count; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    arrivedChanged_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrivedChanged_;
  const int expected_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST(SiteRequestTest, CarriesLoginCookiesAndKeepsEveryAnswersCookies) {
  Gate gate(3);
  HttpTestServer server([&](const ReceivedRequest& request) { return gate.Answer(request); });
  SharedState state;
  state.SetLoginCookies("KSID=1; lang=zh-cn");

  std::vector<std::thread> requests;
  std::vector<std::string> bodies(3);
  for (int i = 0; i < 3; ++i) {
    requests.emplace_back([&, i] {
      bodies[static_cast<size_t>(i)] =
          VisitSite(state, server.Address() + "/c" + std::to_string(i));
    });
  }
  for (std::thread& request : requests) request.join();

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(bodies[static_cast<size_t>(i)], "page c" + std::to_string(i));
  const std::string cookies = state.LoginCookies();
  for (const char* cookie : {"c0=c0", "c1=c1", "c2=c2", "KSID=1", "lang=zh-cn"}) {
    EXPECT_NE(cookies.find(cookie), std::string::npos) << cookie << " in " << cookies;
  }
  for (const ReceivedRequest& request : server.Requests()) {
    EXPECT_EQ(request.Headers("Cookie"), std::vector<std::string>{"KSID=1; lang=zh-cn"});
  }
}

// A sign-out while the request runs: the late answer's cookies stay out of the empty jar.
TEST(SiteRequestTest, AnAnswerAfterASignOutAddsNothing) {
  Gate gate(2);
  HttpTestServer server([&](const ReceivedRequest& request) { return gate.Answer(request); });
  SharedState state;
  state.SetLoginCookies("KSID=1");
  std::thread request([&] { VisitSite(state, server.Address() + "/late"); });
  gate.WaitForArrivals(1);
  state.SetLoginCookies("");
  gate.Open();
  request.join();
  EXPECT_EQ(state.LoginCookies(), "");
}

TEST(SiteRequestTest, NoRedirectHandsTheLocationBack) {
  HttpTestServer server(testing::RouteByTarget(
      {{"/go", HttpReply(302, {"Location: http://127.0.0.1:1/v.flv", "Set-Cookie: k=v"}, "")}}));
  SharedState state;
  std::string redirectTo;
  SiteRequestOptions options;
  options.noRedirect = true;
  options.redirectTo = &redirectTo;
  VisitSite(state, server.Address() + "/go", options);
  EXPECT_EQ(redirectTo, "http://127.0.0.1:1/v.flv");
  EXPECT_EQ(state.LoginCookies(), "k=v");
  EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
}  // namespace kestrova
