// The my-courses fetch, headless against the site imitation: the rows, the course list file's
// bytes, the status line and the resume files.
#include "site/my_courses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "site/login.h"
#include "state/disk_text.h"
#include "state/files.h"
#include "state/item_list.h"
#include "support/case_name.h"
#include "support/http_test_server.h"
#include "support/site_world.h"

namespace kestrova {
namespace {

using testing::FileBytes;
using testing::PutFileBytes;
using testing::SiteWorld;

class MyCoursesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.Started());
    // An unfinished download and an older list, from an earlier run.
    PutFileBytes(world_.paths.ResumeIni(), "[download]\r\nm=1\r\n");
    PutFileBytes(world_.paths.ResumeDataFile(), "resume");
    PutFileBytes(world_.paths.CourseListFile(), kOldList);
  }

  std::string Address(std::string_view page) {
    return "http://" + world_.endpoints.mainHost + std::string(page);
  }
  void ExpectResumeFilesGone() {
    EXPECT_FALSE(std::filesystem::exists(world_.paths.ResumeIni()));
    EXPECT_FALSE(std::filesystem::exists(world_.paths.ResumeDataFile()));
  }

  static constexpr std::string_view kOldList = "n=1&t=old&u=http://old/\r\n";
  SiteWorld world_;
};

struct AccountCase {
  const char* name;
  std::string account;
  std::string password;
  std::vector<std::pair<std::string, std::string>> courses;  // name, page

  friend void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }
};

class MyCoursesListTest : public MyCoursesTest,
                          public ::testing::WithParamInterface<AccountCase> {};

TEST_P(MyCoursesListTest, FillsTheListAndWritesTheFile) {
  const AccountCase& c = GetParam();
  ASSERT_TRUE(world_.SignIn(c.account, c.password));
  const size_t eventsBefore = world_.window.Events().size();

  FetchMyCourses(world_.parts);

  std::vector<std::array<std::string, kColumnCount>> rows;
  std::string list;
  int number = 0;
  for (const auto& [name, page] : c.courses) {
    rows.push_back({name, Address(page), "未下载"});
    list += "n=" + std::to_string(++number) + "&t=" + name + "&u=" + Address(page) + "\r\n";
  }
  EXPECT_EQ(world_.window.Rows(), rows);
  EXPECT_EQ(FileBytes(world_.paths.CourseListFile()), TextToDiskBytes(list));
  // Names holding "&u=" or Chinese read back unchanged.
  const std::vector<ItemEntry> entries = ReadItemList(world_.paths.CourseListFile());
  ASSERT_EQ(entries.size(), c.courses.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].title, c.courses[i].first);
    EXPECT_EQ(entries[i].address, Address(c.courses[i].second));
  }

  std::vector<std::string> expected = {"pane 0: 正在获取 我的课程信息..."};
  for (const auto& row : rows) expected.push_back("row: " + row[0] + " | " + row[1] + " | 未下载");
  expected.push_back("pane 0: 我的课程信息获取完成！");
  expected.push_back("beep");
  EXPECT_EQ(world_.window.EventsSince(eventsBefore), expected);
  EXPECT_EQ(world_.window.PaneText(kPaneLoginState), "已登录");
  ExpectResumeFilesGone();
  // The page's cookie joined the others.
  EXPECT_TRUE(world_.state.LoginCookies().starts_with("klist=")) << world_.state.LoginCookies();
  EXPECT_NE(world_.state.LoginCookies().find("KSID="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, MyCoursesListTest,
    ::testing::Values(AccountCase{"ChineseAccount",
                                  "课程学员",
                                  "kx&a=b+c%41",
                                  {{"Linux: 权限*管理?", "/2300001-230001.html"},
                                   {"a/b 网络基础", "/2300002-230002.html"},
                                   {"../𠮷 数据结构", "/2300003-230003.html"}}},
                      AccountCase{"AsciiAccount",
                                  "student",
                                  "secret-123",
                                  {{"Linux: 权限*管理?", "/2300001-230001.html"},
                                   {"旧版课程 GBK", "/2300004-230004.html"},
                                   {"Moved course", "/2300005-230005.html"},
                                   {"缺视频的课程", "/2300006-230006.html"},
                                   {"问答&u=技巧", "/2300007-230007.html"}}}),
    testing::CaseName);

// The file holds GBK bytes (GB18030 for a character GBK lacks), lines ended by CR LF.
TEST_F(MyCoursesTest, TheListFileIsGbk) {
  ASSERT_TRUE(world_.SignIn("课程学员", "kx&a=b+c%41"));
  FetchMyCourses(world_.parts);
  const std::string bytes = FileBytes(world_.paths.CourseListFile());
  const std::string first = "n=1&t=Linux: \xC8\xA8\xCF\xDE*\xB9\xDC\xC0\xED?&u=http://";
  EXPECT_EQ(bytes.substr(0, first.size()), first);
  EXPECT_NE(bytes.find("n=3&t=../\x95\x34\xB2\x35 "), std::string::npos);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

// The site refuses the cookies, or cannot be reached: the page lacks its title marker.
TEST_F(MyCoursesTest, WithoutAValidSessionAsksToSignInAgain) {
  struct Case {
    const char* name;
    std::string cookies;
    bool reachable;
  };
  const Case cases[] = {
      {"no cookies", "", true},
      {"cookies the site does not know", "KSID=00000000000000000000000000000000", true},
      {"site not reachable", "KSID=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::optional<testing::RefusingPort> refusing;
    const std::string mainHost = world_.endpoints.mainHost;
    if (!c.reachable) {
      refusing.emplace();
      world_.endpoints.mainHost = "127.0.0.1:" + std::to_string(refusing->port());
    }
    world_.state.SetLoginCookies(c.cookies);
    world_.window.SetPaneText(kPaneLoginState, kSignedIn);
    const size_t eventsBefore = world_.window.Events().size();

    FetchMyCourses(world_.parts);

    EXPECT_EQ(world_.window.EventsSince(eventsBefore),
              (std::vector<std::string>{"pane 0: 正在获取 我的课程信息...", "pane 0: 请重新登录",
                                        "pane 2: 未登录"}));
    EXPECT_EQ(world_.window.RowCount(), 0);
    EXPECT_EQ(FileBytes(world_.paths.CourseListFile()), kOldList);
    ExpectResumeFilesGone();
    // The cookies are not dropped here.
    EXPECT_NE(world_.state.LoginCookies().find(c.cookies), std::string::npos);
    world_.endpoints.mainHost = mainHost;
  }
  EXPECT_TRUE(world_.window.Messages().empty());
  EXPECT_EQ(world_.window.Beeps(), 0);
}

TEST_F(MyCoursesTest, APageWithTheMarkerButNoCourseSaysSoThenSetsThePanes) {
  ASSERT_TRUE(world_.SignIn("newbie", "newbie-123"));
  const size_t eventsBefore = world_.window.Events().size();

  FetchMyCourses(world_.parts);

  EXPECT_EQ(world_.window.EventsSince(eventsBefore),
            (std::vector<std::string>{"pane 0: 正在获取 我的课程信息...", "message: 课程获取失败！",
                                      "pane 0: 请重新登录后重试", "pane 2: 未登录"}));
  const auto messages = world_.window.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().title, "提示");
  EXPECT_EQ(messages.back().style, kStyleError);
  EXPECT_EQ(world_.window.RowCount(), 0);
  EXPECT_EQ(FileBytes(world_.paths.CourseListFile()), kOldList);
  ExpectResumeFilesGone();
  EXPECT_EQ(world_.window.Beeps(), 0);
}

// Once the program is ending, the exit's marker and list are left as the exit wrote them.
TEST_F(MyCoursesTest, AnEndingProgramKeepsTheExitsFiles) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  world_.workers.RequestStop();
  FetchMyCourses(world_.parts);
  EXPECT_EQ(FileBytes(world_.paths.ResumeIni()), "[download]\r\nm=1\r\n");
  EXPECT_EQ(FileBytes(world_.paths.ResumeDataFile()), "resume");
  EXPECT_EQ(FileBytes(world_.paths.CourseListFile()), kOldList);
  EXPECT_EQ(world_.window.RowCount(), 0);
}

// A restore that was not continued goes with its marker: the switch is left as a fresh start
// leaves it, so the list menu opens again, a later download does not start paused, and the exit
// saves no marker of the old course against the new list.
TEST_F(MyCoursesTest, ARestoreNotContinuedIsForgotten) {
  ASSERT_TRUE(world_.SignIn("student", "secret-123"));
  world_.window.SetButtonEnabled(kButtonSwitch, true);
  world_.window.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
  world_.state.SetCurrentLesson(3);

  FetchMyCourses(world_.parts);

  ExpectResumeFilesGone();
  EXPECT_GT(world_.window.RowCount(), 0);
  EXPECT_FALSE(world_.window.ButtonEnabled(kButtonSwitch));
  EXPECT_EQ(world_.window.ButtonCaption(kButtonSwitch), kSwitchStopCaption);
  EXPECT_EQ(world_.state.CurrentLesson(), 0);
}

}  // namespace
}  // namespace kestrova
