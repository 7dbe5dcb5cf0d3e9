// Joining a course, headless against the site imitation: the dialog, the two numbers, the order
// request, the answer.
#include "site/join_course.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/site_world.h"

namespace kestrova {
namespace {

using testing::SiteWorld;

constexpr std::string_view kExample = "<example>";  // stands for the dialog's example address

struct JoinCase {
  const char* name;
  std::string account;  // empty: not signed in
  std::string password;
  std::optional<std::string> typed;  // nothing: cancelled
  std::string message;
  int style;
  std::string order;  // the order request's numbers, "sid=..&courseid=.."; empty: no request
  bool joinsFreeCourse;

  friend void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }
};

class JoinCourseTest : public ::testing::TestWithParam<JoinCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.Started()); }
  SiteWorld world_;
};

TEST_P(JoinCourseTest, AsksForTheAddressAndOrdersTheCourse) {
  const JoinCase& c = GetParam();
  // An empty account leaves the session signed out, which is what the NotSignedIn case needs;
  // every other case signs in before the dialog is scripted.
  if (!c.account.empty()) {
    ASSERT_TRUE(world_.SignIn(c.account, c.password));
  }
  // The example address depends on the main host of the running imitation, so it can only be built
  // after the world has started, never inside the case table.
  const std::string example = "http://" + world_.endpoints.mainHost + "/1266915-128693.html";
  EXPECT_EQ(JoinExampleAddress(world_.endpoints), example);
  std::optional<std::string> typed = c.typed;
  // A typed text equal to kExample becomes the example address built above, while every other
  // text, including the empty one, reaches the dialog exactly as written.
  if (typed && *typed == kExample) typed = example;
  // ScriptTexts queues the dialog's single answer; std::nullopt is what the dialog returns when it
  // is cancelled.
  world_.window.ScriptTexts({typed});
  // Both counts are taken after sign-in, so the comparisons below see only the events and requests
  // that JoinCourse caused.
  const size_t eventsBefore = world_.window.Events().size();
  const size_t requestsBefore = world_.site->Requests().size();

  JoinCourse(world_.parts);

  const auto questions = world_.window.Questions();
  // Exactly one question is asked in every case, including a cancelled dialog and text with no
  // number in it.
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].prompt, "输入要加入的课程地址\r\n例如：" + example);
  EXPECT_EQ(questions[0].title, "加入课程");
  // The dialog opens already filled with the example address, so accepting it unchanged orders sid
  // 1266915 and courseid 128693.
  EXPECT_EQ(questions[0].initial, example);
  // One message box and nothing else on the window: no pane, row or caption changes.
  EXPECT_EQ(world_.window.EventsSince(eventsBefore),
            std::vector<std::string>{"message: " + c.message});
  const auto messages = world_.window.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().title, "提示");
  EXPECT_EQ(messages.back().style, c.style);

  const auto requests = world_.site->Requests();
  std::vector<std::string> sent;
  // Only the targets of requests sent after the mark are kept, so the sign-in traffic does not
  // count.
  for (size_t i = requestsBefore; i < requests.size(); ++i) sent.push_back(requests[i].target);
  std::vector<std::string> expected;
  // An empty order means no request may be sent at all; this happens when no number is found or
  // the dialog is cancelled, and the box then uses the warning style.
  if (!c.order.empty()) {
    // The query ends with a fixed r value that is compared literally, so the request must carry
    // exactly this text after the two numbers.
    expected.push_back("/?mod=order&act=create&do=freebuy&" + c.order + "&r=0.20283602667041123");
  }
  EXPECT_EQ(sent, expected);
  if (!c.account.empty()) {
    // This checks the site's side and not only the message box: only the first two cases leave
    // course 1266915 among the account's joined courses.
    const auto joined = world_.site->JoinedCourses(c.account);
    EXPECT_EQ(std::find(joined.begin(), joined.end(), "1266915") != joined.end(),
              c.joinsFreeCourse);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, JoinCourseTest,
    ::testing::Values(
        JoinCase{"ExampleAddressAcceptedUnchanged", "newbie", "newbie-123", std::string(kExample),
                 "加入成功！", kStyleInformation, "sid=1266915&courseid=128693", true},
        JoinCase{"ShortNumbersInFrontAreSkipped", "student", "secret-123",
                 "http://127.0.0.1:8080/v2/1234/1266915-128693.html", "加入成功！",
                 kStyleInformation, "sid=1266915&courseid=128693", true},
        JoinCase{"ThreeNumbersUseTheFirstTwo", "newbie", "newbie-123", "12345-1266915-128693",
                 "加入失败！", kStyleInformation, "sid=12345&courseid=1266915", false},
        JoinCase{"OneNumberSendsAnEmptyCourseId", "newbie", "newbie-123", "1266915", "加入失败！",
                 kStyleInformation, "sid=1266915&courseid=", false},
        JoinCase{"ALongRunGivesItsFirstTenDigits", "newbie", "newbie-123", "126691512869312",
                 "加入失败！", kStyleInformation, "sid=1266915128&courseid=69312", false},
        JoinCase{"NoNumber", "newbie", "newbie-123", "http://127.0.0.1/abc.html", "课程地址有误！",
                 kStyleWarning, "", false},
        JoinCase{"EmptyText", "newbie", "newbie-123", "", "课程地址有误！", kStyleWarning, "",
                 false},
        JoinCase{"Cancelled", "newbie", "newbie-123", std::nullopt, "课程地址有误！", kStyleWarning,
                 "", false},
        JoinCase{"PaidCourse", "newbie", "newbie-123", "http://h/2300008-230008.html", "加入失败！",
                 kStyleInformation, "sid=2300008&courseid=230008", false},
        JoinCase{"AlreadyJoined", "student", "secret-123", "http://h/2300001-230001.html",
                 "加入失败！", kStyleInformation, "sid=2300001&courseid=230001", false},
        JoinCase{"NotSignedIn", "", "", std::string(kExample), "加入失败！", kStyleInformation,
                 "sid=1266915&courseid=128693", false}),
    testing::CaseName);

}  // namespace
}  // namespace kestrova
