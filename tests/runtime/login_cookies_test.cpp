// LoginCookies as the window's thread and the workers share them: merges under the shared
// state's lock, and sessions that keep a late answer out of a newer sign-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "runtime/shared_state.h"
#include "web/text.h"

namespace kestrova {
namespace {

TEST(LoginCookiesTest, MergeTakesTheAnswersCookiesIntoTheCurrentJar) {
  struct Case {
    const char* name;
    std::string jar;
    std::string answer;
    std::string merged;
  };
  const Case cases[] = {
      {"new cookie first, old ones after", "KSID=1; lang=zh", "klist=3",
       "klist=3; KSID=1; lang=zh"},
      {"a cookie set again replaces its value", "KSID=1; lang=zh", "lang=en", "lang=en; KSID=1"},
      {"a deleted cookie goes", "KSID=1; lang=zh", "lang=deleted", "KSID=1"},
      {"an answer without cookies leaves the jar in its normal form", "KSID = 1;  lang=zh", "",
       "KSID=1; lang=zh"},
  };
  for (const Case& c : cases) {
    SharedState state;
    state.SetLoginCookies(c.jar);
    const auto sent = state.LoginCookiesSnapshot();
    EXPECT_EQ(sent.cookies, c.jar) << c.name;
    EXPECT_TRUE(state.MergeLoginCookies(c.answer, sent.session)) << c.name;
    EXPECT_EQ(state.LoginCookies(), c.merged) << c.name;
  }
}

// Two requests sent with the same jar: each answer's cookies land, whatever the order.
TEST(LoginCookiesTest, AnswersOfRequestsRunningAtOnceAreAllKept) {
  SharedState state;
  state.SetLoginCookies("KSID=1");
  constexpr int kThreads = 8;
  constexpr int kAnswersEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < kAnswersEach; ++i) {
        const auto sent = state.LoginCookiesSnapshot();
        state.MergeLoginCookies("c" + std::to_string(t) + "_" + std::to_string(i) + "=1",
                                sent.session);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> entries = SplitText(state.LoginCookies(), "; ");
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kAnswersEach + 1));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kAnswersEach; ++i) {
      const std::string cookie = "c" + std::to_string(t) + "_" + std::to_string(i) + "=1";
      EXPECT_NE(std::find(entries.begin(), entries.end(), cookie), entries.end()) << cookie;
    }
  }
}

// A sign-out or a new sign-in between a request and its answer: the late answer's cookies
// belong to the old session and stay out.
TEST(LoginCookiesTest, AnAnswerOfAnEarlierSessionIsNotMerged) {
  for (const std::string newJar : {"", "KSID=2"}) {
    SharedState state;
    state.SetLoginCookies("KSID=1");
    const auto sent = state.LoginCookiesSnapshot();
    state.SetLoginCookies(newJar);
    EXPECT_FALSE(state.MergeLoginCookies("klist=1", sent.session)) << newJar;
    EXPECT_EQ(state.LoginCookies(), newJar);
    // A request sent in the new session merges as usual.
    const auto now = state.LoginCookiesSnapshot();
    EXPECT_TRUE(state.MergeLoginCookies("klist=1", now.session)) << newJar;
    EXPECT_EQ(state.LoginCookies(), newJar.empty() ? "klist=1" : "klist=1; KSID=2");
  }
}

}  // namespace
}  // namespace kestrova
