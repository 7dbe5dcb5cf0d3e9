// The site imitation itself: it must refuse what the real site refuses, or the site client's
// tests would pass against a site that accepts anything; and the video host must answer ranges
// as the download engine expects. Also the program kestrova-site as people and scripts start it.
#include "site_imitation.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "site/login.h"
#include "site_catalogue.h"
#include "support/range_file_server.h"
#include "support/site_world.h"
#include "support/temp_dir.h"
#include "web/text.h"
#include "web/web_visit.h"

namespace kestrova {
namespace {

using imitation::VideoBytes;
using testing::PlainAnswer;
using testing::PlainGet;
using testing::SiteWorld;

// Each test gets its own started SiteWorld. Token and PostForm talk to its passport host over
// https, so the cookie the token request sets travels with the next PostForm.
class SiteImitationTest : public ::testing::Test {
 protected:
  // The fatal assertion in SetUp ends the test before its body runs when the imitation did not
  // start.
  void SetUp() override { ASSERT_TRUE(world_.Started()); }

  // A fresh token from the passport; its cookie goes back with the next form through the
  // automatic cookie store.
  std::string Token() {
    const std::string answer =
        WebVisit("https://" + world_.endpoints.passportHost +
                 "/v2/api/?getapi&tpl=eduol&apiver=v3&tt=1424522459700&class=login&logintype="
                 "basicLogin&callback=qv__cbs__wlwp8f");
    // The token is the text between `token" : "` and the next `",` in the answer, so this depends
    // on that exact spacing in the passport's reply.
    return TextBetween(answer, "token\" : \"", "\",");
  }
  std::string PostForm(const std::string& body) {
    WebVisitOptions options;
    options.method = 1;
    options.postText = body;
    return WebVisit("https://" + world_.endpoints.passportHost + "/v2/api/?login", options);
  }

  SiteWorld world_;
};

// A form counts as accepted only when the answer holds err_no=0. Every case must still get an
// answer with some err_no=, so a refusal comes from the passport and not from a broken connection.
TEST_F(SiteImitationTest, PassportRefusesAFormThatIsNotExactlyRight) {
  const auto form = [&](std::string_view account, std::string_view password) {
    return LoginFormBody(world_.endpoints, Token(), account, password);
  };
  // Splits on '&' and rejoins with no leading '&'. Indices 16 and 17 must exist in the form's
  // field list, or fields[a] reads past the vector.
  const auto swapFields = [](const std::string& body, size_t a, size_t b) {
    std::vector<std::string> fields = SplitText(body, "&");
    std::swap(fields[a], fields[b]);
    std::string joined;
    for (const std::string& field : fields) joined += (joined.empty() ? "" : "&") + field;
    return joined;
  };
  // Each form is made right before it is sent: a new token replaces the cookie of the last one.
  using Form = std::function<std::string()>;
  // from and to are captured by value because the returned Form runs after change returns. The
  // edit is applied to a form built fresh on each call.
  const auto change = [&](std::string_view from, std::string_view to) -> Form {
    return [&, from, to] { return ReplaceAll(form("student", "secret-123"), from, to); };
  };
  struct Case {
    const char* name;
    Form body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the right form", [&] { return form("student", "secret-123"); }, true},
      {"the Chinese account", [&] { return form("课程学员", "kx&a=b+c%41"); }, true},
      {"two fields swapped", [&] { return swapFields(form("student", "secret-123"), 16, 17); },
       false},
      {"a field missing", change("&idc=", ""), false},
      {"a field more", [&] { return form("student", "secret-123") + "&extra=1"; }, false},
      {"password not encoded",
       [&] { return ReplaceAll(form("课程学员", "kx"), "password=kx", "password=kx&a=b+c%41"); },
       false},
      {"a plus left plain",
       [&] { return ReplaceAll(form("student", "x"), "password=x", "password=a+b"); }, false},
      {"lower-case hex", change("%3A", "%3a"), false},
      {"an address left plain", change("http%3A%2F%2F", "http://"), false},
      {"another token", change("token=", "token=0"), false},
      {"a wrong fixed value", change("tt=1424522572454", "tt=1424522572455"), false},
  };
  // c.body() is evaluated right before PostForm, so each case sends the token whose cookie was set
  // last.
  for (const Case& c : cases) {
    const std::string answer = PostForm(c.body());
    EXPECT_EQ(answer.find("err_no=0") != std::string::npos, c.accepted) << c.name << ": " << answer;
    EXPECT_NE(answer.find("err_no="), std::string::npos) << c.name;
  }
}

// The signed address must give the whole 200 KiB file with the validators that
// VideoHostAnswersRanges and If-Range rely on. Hashes are compared so that a failure prints two
// short strings instead of the bodies.
TEST_F(SiteImitationTest, VideoHostNeedsTheSignature) {
  const std::string key = "2300004-1";
  const std::string expected = VideoBytes(2300004001, 0, 200 * 1024);
  const PlainAnswer signed_ = PlainGet(world_.site->VideoAddress(key));
  EXPECT_EQ(signed_.status, 200);
  EXPECT_EQ(signed_.Header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(testing::Sha256Hex(signed_.body), testing::Sha256Hex(expected));
  EXPECT_FALSE(signed_.Header("ETag").empty());
  EXPECT_EQ(signed_.Header("Last-Modified"), "Mon, 02 Mar 2015 08:00:00 GMT");

  // Both a missing query and a made-up sign value are refused.
  EXPECT_EQ(PlainGet(world_.site->UnsignedVideoAddress(key)).status, 403);
  EXPECT_EQ(PlainGet(world_.site->UnsignedVideoAddress(key) + "?sign=00").status, 403);
  // A signature belongs to its own file.
  const std::string other = world_.site->VideoAddress("2300004-2");
  // This takes the query, from '?' onward, of the second file's signed address and puts it on the
  // first file's unsigned address. VideoAddress must contain '?', or substr gets npos and throws.
  EXPECT_EQ(PlainGet(world_.site->UnsignedVideoAddress(key) + other.substr(other.find('?'))).status,
            403);
}

TEST_F(SiteImitationTest, VideoHostAnswersRanges) {
  const std::string address = world_.site->VideoAddress("2300004-1");
  const std::int64_t size = 200 * 1024;
  // The ETag comes from a plain GET, so the If-Range cases test against the value the host itself
  // hands out.
  const std::string etag = PlainGet(address).Header("ETag");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    std::string contentRange;
    std::int64_t first;
    std::int64_t count;
  };
  // The size is 200 * 1024 = 204800, so the last byte is 204799. For example, the suffix -100
  // gives 204800 - 100 = 204700 through 204799. An end past the file is cut to 204799, leaving 10
  // bytes. A start at 204800 lies outside the file and gets 416. An If-Range that does not match
  // gives the whole file as a plain 200 with no Content-Range.
  const std::vector<Case> cases = {
      {"first ten bytes", {"Range: bytes=0-9"}, 206, "bytes 0-9/204800", 0, 10},
      {"open end", {"Range: bytes=204000-"}, 206, "bytes 204000-204799/204800", 204000, 800},
      {"suffix", {"Range: bytes=-100"}, 206, "bytes 204700-204799/204800", 204700, 100},
      {"end beyond the file",
       {"Range: bytes=204790-999999"},
       206,
       "bytes 204790-204799/204800",
       204790,
       10},
      {"start at the end", {"Range: bytes=204800-"}, 416, "bytes */204800", 0, 0},
      {"If-Range with the ETag",
       {"Range: bytes=5-9", "If-Range: " + etag},
       206,
       "bytes 5-9/204800",
       5,
       5},
      {"If-Range with the date",
       {"Range: bytes=5-9", "If-Range: Mon, 02 Mar 2015 08:00:00 GMT"},
       206,
       "bytes 5-9/204800",
       5,
       5},
      {"If-Range with an old ETag", {"Range: bytes=5-9", "If-Range: \"old\""}, 200, "", 0, size},
  };
  for (const Case& c : cases) {
    const PlainAnswer answer = PlainGet(address, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.Header("Content-Range"), c.contentRange) << c.name;
    // For a 416 only the status and Content-Range are checked; length and body are not.
    if (c.status == 416) continue;
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(c.count)) << c.name;
    EXPECT_EQ(answer.body, VideoBytes(2300004001, c.first, static_cast<size_t>(c.count))) << c.name;
  }
}

TEST(SiteImitationThrottleTest, ThrottledVideoArrivesWhole) {
  imitation::ImitationOptions options;
  // At 2 MiB per second the 150 KiB file below is still paced, and every byte must arrive
  // unchanged.
  options.videoBytesPerSecond = 2 * 1024 * 1024;
  SiteWorld world(options);
  ASSERT_TRUE(world.Started());
  const PlainAnswer answer = PlainGet(world.site->VideoAddress("2300005-1"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(testing::Sha256Hex(answer.body),
            testing::Sha256Hex(VideoBytes(2300005001, 0, 150 * 1024)));
}

// A port that another server holds is refused, even when that server is another imitation: two
// imitations on one port would each get some of the connections and know only their own
// sessions.
TEST(SiteImitationPortTest, APortHeldByAnotherImitationIsRefused) {
  // The first imitation holds its four ports for the whole test, so each second imitation meets a
  // taken port.
  const auto first = testing::StartSiteImitation();
  ASSERT_NE(first, nullptr);
  struct Case {
    const char* host;
    // This is a pointer to member, so one loop can set a different port field in each case through
    // options.*c.port.
    int imitation::ImitationOptions::*port;
    int taken;
  };
  const std::vector<Case> cases = {
      {"passport", &imitation::ImitationOptions::passportPort, first->PassportPort()},
      {"site-passport", &imitation::ImitationOptions::sitePassportPort, first->SitePassportPort()},
      {"main", &imitation::ImitationOptions::mainPort, first->MainPort()},
      {"video", &imitation::ImitationOptions::videoPort, first->VideoPort()},
  };
  for (const Case& c : cases) {
    imitation::ImitationOptions options;
    options.*c.port = c.taken;
    // Only the one port is fixed; the second imitation's other ports stay at their defaults.
    imitation::SiteImitation second(options);
    std::string error;
    EXPECT_FALSE(second.Start(&error)) << c.host;
    EXPECT_NE(error.find("127.0.0.1:" + std::to_string(c.taken)), std::string::npos)
        << c.host << ": " << error;
    EXPECT_NE(error.find(std::string(" ") + c.host + " host"), std::string::npos)
        << c.host << ": " << error;
  }
}

// With a state file, an imitation started again knows the sessions, the joined courses and the
// signing key of the one before: a program that kept its cookies and its lesson files goes on
// where it was. Without one, a restart forgets them all.
TEST(SiteImitationStateFileTest, ARestartKnowsWhatTheStateFileKeeps) {
  testing::TempDir temp;
  imitation::ImitationOptions options;
  options.stateFile = temp.path() / "site-state.txt";
  std::string cookies;
  std::string videoPathAndQuery;
  {
    // The inner scope ends this imitation before the restarts below, so its ports and state file
    // are free again.
    SiteWorld world(options);
    ASSERT_TRUE(world.Started());
    ASSERT_TRUE(world.SignIn("课程学员", "kx&a=b+c%41"));
    cookies = world.state.LoginCookies();
    // Joining a free course over the main host with the signed-in cookies. "code":"0" shows the
    // join was accepted and should be in the state file.
    const PlainAnswer joined =
        PlainGet("http://" + world.site->MainHost() +
                     "/?mod=order&act=create&do=freebuy&sid=1266915&courseid=128693"
                     "&r=0.20283602667041123",
                 {"Cookie: " + cookies});
    ASSERT_NE(joined.body.find("\"code\":\"0\""), std::string::npos) << joined.body;
    const std::string address = world.site->VideoAddress("1266915-2");
    // Only the path and query are kept, from "/v/" on, because the restarted video host listens on
    // a port of its own.
    videoPathAndQuery = address.substr(address.find("/v/"));
  }
  struct Case {
    const char* name;
    bool withStateFile;
  };
  for (const Case c : {Case{"with the state file", true}, Case{"without it", false}}) {
    imitation::ImitationOptions again;
    if (c.withStateFile) again.stateFile = options.stateFile;
    // Both restarts use the same certificate folder under the temp dir.
    again.certFolder = temp.path() / "certificates";
    const auto site = testing::StartSiteImitation(again);
    ASSERT_NE(site, nullptr) << c.name;
    const PlainAnswer courses =
        PlainGet("http://" + site->MainHost() + "/?mod=student&act=course", {"Cookie: " + cookies});
    // The course page's title and the joined course appear only when the state file brought back
    // the session and the join.
    EXPECT_EQ(courses.body.find("我的课程-Kestrova") != std::string::npos, c.withStateFile)
        << c.name << ": " << courses.body;
    EXPECT_EQ(courses.body.find("Linux 免费入门课") != std::string::npos, c.withStateFile)
        << c.name << ": " << courses.body;
    const PlainAnswer video = PlainGet("http://" + site->VideoHost() + videoPathAndQuery);
    // Without the state file, the earlier signature is refused with 403, the same status an
    // unsigned address gets.
    EXPECT_EQ(video.status, c.withStateFile ? 200 : 403) << c.name;
    if (c.withStateFile) {
      EXPECT_EQ(testing::Sha256Hex(video.body),
                testing::Sha256Hex(VideoBytes(1266915002, 0, 1024 * 1024)));
    }
  }
}

// The program as a script starts it: free ports, one ready line, the CA file, and an end on
// SIGTERM.
TEST(SiteProgramTest, PrintsItsReadyLineServesAndEndsOnSigterm) {
  testing::TempDir temp;
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its stdout into the pipe and execs the program. _exit(127) ends a failed exec
  // without running the handlers the forked copy inherited.
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    const std::string certs = (temp.path() / "certs").string();
    ::execl(KESTROVA_SITE_PROGRAM, KESTROVA_SITE_PROGRAM, "--cert-dir", certs.c_str(), "--throttle",
            "0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  // Reads one byte at a time up to the first newline or end of file, so line holds only the ready
  // line. If the child ends early, line is whatever arrived.
  std::string line;
  char c = 0;
  while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(output[0]);

  // Groups 1 to 4 are the passport, site-passport, main and video ports; group 5 is the CA file
  // path.
  std::smatch ready;
  const bool matched = std::regex_match(
      line, ready,
      std::regex("kestrova-site ready passport=(\\d+) site-passport=(\\d+) main=(\\d+) "
                 "video=(\\d+) ca=(.+)"));
  EXPECT_TRUE(matched) << line;
  if (matched) {
    EXPECT_EQ(ready[5].str(), (temp.path() / "certs" / "ca.pem").string());
    // The CA file is added to the web settings only for this one https visit. The old settings are
    // restored right after it, so later tests see them unchanged.
    const WebSettings saved = CurrentWebSettings();
    WebSettings settings = saved;
    settings.extraCaFile = ready[5].str();
    SetWebSettings(settings);
    const std::string answer =
        WebVisit("https://127.0.0.1:" + ready[1].str() +
                 "/v2/api/?getapi&tpl=eduol&apiver=v3&tt=1424522459700&class=login&logintype="
                 "basicLogin&callback=qv__cbs__wlwp8f");
    SetWebSettings(saved);
    EXPECT_NE(answer.find("\"token\" : \""), std::string::npos) << answer;
    // A plain http request to the main port with no cookies must get the page asking to sign in.
    EXPECT_NE(WebVisit("http://127.0.0.1:" + ready[3].str() + "/?mod=student&act=course")
                  .find("请先登录"),
              std::string::npos);
  }
  ::kill(child, SIGTERM);
  // Exiting normally with status 0 after SIGTERM is the clean end that scripts expect.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SiteProgramTest, RefusesABadOption) {
  // "x" is not a port number. The program's stderr is discarded, and the test expects exit status
  // 2.
  const std::string command = std::string(KESTROVA_SITE_PROGRAM) + " --main-port x 2>/dev/null";
  // std::system returns a wait status here, so the exit code is read through WIFEXITED and
  // WEXITSTATUS.
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace kestrova
