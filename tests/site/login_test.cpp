// Signing in and out, headless: the window in memory, the site imitation on loopback, the cookie
// file in a temporary run folder.
#include "site/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/case_name.h"
#include "support/http_test_server.h"
#include "support/site_world.h"
#include "web/text.h"

namespace kestrova {
namespace {

using testing::SiteWorld;

// Every byte other than ASCII letters, digits, '.', '-' and '_' becomes %XX with uppercase hex,
// including space and '~'. UTF-8 text is encoded byte by byte, so "课" gives %E8%AF%BE.
TEST(LoginFormTest, UrlEncodingKeepsOnlyLettersDigitsDotDashUnderscore) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09.-_", "AZaz09.-_"},
      {"a b~*'()!", "a%20b%7E%2A%27%28%29%21"},
      {"&=+%", "%26%3D%2B%25"},
      {"http://h:80/p?q", "http%3A%2F%2Fh%3A80%2Fp%3Fq"},
      {"课程学员", "%E8%AF%BE%E7%A8%8B%E5%AD%A6%E5%91%98"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
}

TEST(LoginFormTest, Base64StandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string encoded;
  };
  // This is the standard alphabet with '+' and '/', padded with '='. One input byte gives two
  // characters plus "==", two bytes give three plus "=", and three bytes give four characters with
  // no padding.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xFE", "+//+"},
      {"\xFB\xFF", "+/8="},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Encode(c.bytes), c.encoded) << c.encoded;
}

// The form's 22 fields in their order, every value encoded: the two addresses, the account name
// and the password alike.
TEST(LoginFormTest, TwentyTwoFieldsInOrderWithEncodedValues) {
  // The hosts are fixed so the encoded addresses in the expected body can be written out
  // literally.
  Endpoints endpoints;
  endpoints.passportHost = "127.0.0.1:8443";
  endpoints.sitePassportHost = "127.0.0.1:8081";
  endpoints.mainHost = "127.0.0.1:8080";
  const std::string staticPage = "staticpage=http%3A%2F%2F127.0.0.1%3A8081%2Fv3Jump.html";
  const std::string redirect =
      "u=http%3A%2F%2F127.0.0.1%3A8081%2Fapi%2Fredirect%2Fret%2FaHR0cDovLzEyNy4wLjAuMTo4MDgwLw%3D%"
      "3D";
  // The helper inserts token, user and password as given, so each case passes values that are
  // already encoded.
  const auto body = [&](const std::string& token, const std::string& user,
                        const std::string& password) {
    return staticPage + "&charset=UTF-8&token=" + token +
           "&tpl=eduol&subpro=&apiver=v3&tt=1424522572454&codestring=&safeflg=0&" + redirect +
           "&isPhone=false&quick_user=0&logintype=basicLogin&logLoginType=pc_loginBasic&idc="
           "&loginmerge=true&username=" +
           user + "&password=" + password +
           "&verifycode=&mem_pass=on&ppui_logintime=112754&callback=parent.qv__pcbs__72zqhs";
  };
  struct Case {
    const char* name;
    std::string token, account, password;
    std::string expected;
  };
  const Case cases[] = {
      {"empty account and password", "", "", "", body("", "", "")},
      {"ascii", "0a1b", "student", "secret-123", body("0a1b", "student", "secret-123")},
      {"chinese account, password with & = + %", "tok", "课程学员", "kx&a=b+c%41",
       body("tok", "%E8%AF%BE%E7%A8%8B%E5%AD%A6%E5%91%98", "kx%26a%3Db%2Bc%2541")},
      {"a token cannot add a field", "t&username=x", "a", "b", body("t%26username%3Dx", "a", "b")},
  };
  for (const Case& c : cases) {
    const std::string form = LoginFormBody(endpoints, c.token, c.account, c.password);
    EXPECT_EQ(form, c.expected) << c.name;
    EXPECT_EQ(SplitText(form, "&").size(), 22u) << c.name;
  }
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(world_.Started()); }

  // Signs in, counting the closes of the login window and noting how many window events came
  // before the first one.
  bool SignIn(std::string_view account, std::string_view password) {
    // Login calls the close callback whenever the login window is closed. closes_ counts those
    // calls, and the event count is noted only on the first.
    return Login(world_.parts, account, password, [this] {
      if (closes_++ == 0) eventsBeforeClose_ = world_.window.Events().size();
    });
  }

  SiteWorld world_;
  int closes_ = 0;
  size_t eventsBeforeClose_ = 0;
};

struct LoginCase {
  const char* name;
  std::string account;
  std::string password;
  // When set, a cookie file, the cookies in memory, the sign-out caption and the signed-in pane
  // text are all put in place before the attempt.
  bool signedInBefore;
  // When false, the passport host is pointed at the port of a RefusingPort that stays held until
  // the test ends.
  bool passportReachable;
  bool succeeds;

  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }
};

class LoginCaseTest : public LoginTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginCaseTest, SignsInOrSaysWhyNot) {
  const LoginCase& c = GetParam();
  const std::string oldCookies = "KSID=old; lang=zh-cn";
  if (c.signedInBefore) {
    testing::PutFileBytes(world_.paths.CookieFile(), oldCookies);
    world_.state.SetLoginCookies(oldCookies);
    world_.window.SetButtonCaption(kButtonSignIn, kSignOutCaption);
    world_.window.SetPaneText(kPaneLoginState, kSignedIn);
  }
  std::optional<testing::RefusingPort> refusing;
  if (!c.passportReachable) {
    refusing.emplace();
    world_.endpoints.passportHost = "127.0.0.1:" + std::to_string(refusing->port());
  }

  EXPECT_EQ(SignIn(c.account, c.password), c.succeeds);

  const std::string result = c.succeeds ? "登录成功！" : "登录失败！";
  const auto messages = world_.window.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, result);
  EXPECT_EQ(messages[0].title, "提示");
  EXPECT_EQ(messages[0].style, c.succeeds ? kStyleInformation : kStyleError);
  EXPECT_EQ(world_.window.PaneHistory(kPaneMessage),
            (std::vector<std::string>{"正在登录...", result, "就绪"}));
  EXPECT_EQ(world_.window.PaneText(kPaneLoginState), c.succeeds ? "已登录" : "未登录");
  // A failure leaves button 0 as it was.
  EXPECT_EQ(world_.window.ButtonCaption(kButtonSignIn),
            c.succeeds || c.signedInBefore ? "退出" : "登录");
  EXPECT_EQ(closes_, c.succeeds ? 1 : 0);
  if (c.succeeds) {
    // Only the cookies of the site passport's answer, in the jar's normal form: the deleted one
    // and the repeat gone, the blank taken out of the value.
    const std::string cookies = world_.state.LoginCookies();
    // The site passport's answer leaves exactly these three cookies in this order, with a
    // 32-hex-digit KSID.
    EXPECT_TRUE(
        std::regex_match(cookies, std::regex("KSID=[0-9a-f]{32}; lang=zh-cn; note=helloworld")))
        << cookies;
    EXPECT_EQ(testing::FileBytes(world_.paths.CookieFile()), cookies);
    struct stat info {};
    ASSERT_EQ(::stat(world_.paths.CookieFile().c_str(), &info), 0);
    // The cookie file is created with mode 0600, so only its owner can read or write it.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The login window closes before the box is shown.
    const auto events = world_.window.Events();
    ASSERT_LT(eventsBeforeClose_, events.size());
    // The event noted at the first close is the success box, which shows that the window closed
    // first.
    EXPECT_EQ(events[eventsBeforeClose_], "message: 登录成功！");
  } else {
    // The refused answer's cookies replace the old ones in memory; the file stays.
    EXPECT_EQ(world_.state.LoginCookies(), c.passportReachable ? "PTRY=1" : "");
    if (c.signedInBefore) {
      EXPECT_EQ(testing::FileBytes(world_.paths.CookieFile()), oldCookies);
    } else {
      EXPECT_FALSE(std::filesystem::exists(world_.paths.CookieFile()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, LoginCaseTest,
    ::testing::Values(
        LoginCase{"ChineseAccountPasswordWithAmpersandEqualsPlusPercent", "课程学员", "kx&a=b+c%41",
                  false, true, true},
        LoginCase{"AsciiAccount", "student", "secret-123", false, true, true},
        LoginCase{"AgainWhileSignedIn", "student", "secret-123", true, true, true},
        LoginCase{"WrongPassword", "student", "secret-124", false, true, false},
        LoginCase{"PercentMustNotBeDecodedTwice", "课程学员", "kx&a=b+cA", false, true, false},
        LoginCase{"FrozenAccount", "frozen", "frozen-123", false, true, false},
        LoginCase{"UnknownAccount", "nobody", "secret-123", false, true, false},
        LoginCase{"EmptyAccountAndPassword", "", "", false, true, false},
        LoginCase{"WrongPasswordWhileSignedIn", "student", "wrong", true, true, false},
        LoginCase{"UnreachablePassport", "student", "secret-123", false, false, false},
        LoginCase{"UnreachablePassportWhileSignedIn", "student", "secret-123", true, false, false}),
    testing::CaseName);

// The three requests, in order, and what each carried.
TEST_F(LoginTest, ThreeRequestsCarryThePassportsAndThenTheFormsCookies) {
  ASSERT_TRUE(SignIn("课程学员", "kx&a=b+c%41"));
  const auto requests = world_.site->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].host, "passport");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target,
            "/v2/api/?getapi&tpl=eduol&apiver=v3&tt=1424522459700&class=login&logintype="
            "basicLogin&callback=qv__cbs__wlwp8f");
  // The first request carries no cookie at all, even though the session is fresh and no cookie
  // file exists.
  EXPECT_EQ(requests[0].cookie, "");
  // The automatic cookie store brings the token answer's cookie back.
  EXPECT_EQ(requests[1].host, "passport");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v2/api/?login");
  EXPECT_TRUE(std::regex_match(requests[1].cookie, std::regex("PPID=[0-9a-f]{16}")))
      << requests[1].cookie;
  // The third request carries exactly the cookies the form's answer set.
  EXPECT_EQ(requests[2].host, "site-passport");
  EXPECT_EQ(requests[2].target,
            "/api/redirect/ret/" + Base64Encode("http://" + world_.endpoints.mainHost + "/"));
  EXPECT_TRUE(
      std::regex_match(requests[2].cookie, std::regex("PSESS=[0-9a-f]{32}; PTOKEN=[0-9a-f]{16}")))
      << requests[2].cookie;

  // The account name and the password arrived as UTF-8, encoded.
  const std::vector<std::string> fields = SplitText(world_.site->LastLoginForm(), "&");
  ASSERT_EQ(fields.size(), 22u);
  // Indexes 16 and 17 count from zero: they are the 17th and 18th fields in the form's order.
  EXPECT_EQ(fields[16], "username=%E8%AF%BE%E7%A8%8B%E5%AD%A6%E5%91%98");
  EXPECT_EQ(fields[17], "password=kx%26a%3Db%2Bc%2541");
}

TEST_F(LoginTest, LogoutForgetsTheCookiesWithoutAskingTheSite) {
  // Logout must succeed whether or not a cookie file exists, and it must leave no file behind in
  // either case.
  for (const bool cookieFileThere : {true, false}) {
    SCOPED_TRACE(cookieFileThere ? "with a cookie file" : "without a cookie file");
    if (cookieFileThere) testing::PutFileBytes(world_.paths.CookieFile(), "KSID=1");
    world_.state.SetLoginCookies("KSID=1");
    world_.window.SetButtonCaption(kButtonSignIn, kSignOutCaption);
    world_.window.SetPaneText(kPaneLoginState, kSignedIn);
    // This pane text is set beforehand to show that logout leaves the message pane untouched.
    world_.window.SetPaneText(kPaneMessage, "正在下载");
    const size_t messagesBefore = world_.window.Messages().size();

    Logout(world_.parts);

    EXPECT_FALSE(std::filesystem::exists(world_.paths.CookieFile()));
    EXPECT_EQ(world_.state.LoginCookies(), "");
    EXPECT_EQ(world_.window.ButtonCaption(kButtonSignIn), "登录");
    EXPECT_EQ(world_.window.PaneText(kPaneLoginState), "未登录");
    EXPECT_EQ(world_.window.PaneText(kPaneMessage), "正在下载");
    const auto messages = world_.window.Messages();
    ASSERT_EQ(messages.size(), messagesBefore + 1);
    EXPECT_EQ(messages.back().text, "退出成功！");
    EXPECT_EQ(messages.back().title, "提示");
    EXPECT_EQ(messages.back().style, kStyleInformation);
  }
  // Neither run sends any request: logout works entirely on local state.
  EXPECT_TRUE(world_.site->Requests().empty());
}

}  // namespace
}  // namespace kestrova
