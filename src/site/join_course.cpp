/*
 * Joins a free course. It asks the user for a course address, keeps only its first two runs of 5
 * to 10 digits and puts them into the site's free-order address as sid and courseid. It then
 * reports success only if the answer contains the order-succeeded mark.
 */
#include "site/join_course.h"

#include <optional>

#include "regex/regex_object.h"
#include "site/site_request.h"

namespace kestrova {
namespace {

constexpr std::string_view kOrderSucceeded = R"("code":"0")";

}  // namespace

std::string JoinExampleAddress(const Endpoints& endpoints) {
  return "http://" + endpoints.mainHost + "/1266915-128693.html";
}

void JoinCourse(ProgramParts& parts) {
  MainWindowSeam& window = parts.window;
  RegexObject regex;
  const std::string example = JoinExampleAddress(parts.endpoints);
  const std::optional<std::string> typed =
      window.AskText("输入要加入的课程地址\r\n例如：" + example, "加入课程", example);

  // Only runs of digits reach the order address, so nothing typed can change its shape.
  regex.Create(R"(\d{5,10})", typed.value_or(std::string()));
  // A cancelled dialog becomes an empty text, which has no match, so nothing is sent. For the
  // example address ".../1266915-128693.html", match 1 is 1266915 (sid) and match 2 is 128693
  // (courseid).
  if (regex.MatchCount() == 0) {
    window.ShowMessage("课程地址有误！", kDefaultMessageTitle, kStyleWarning);
    return;
  }
  const std::string order = "http://" + parts.endpoints.mainHost +
                            "/?mod=order&act=create&do=freebuy&sid=" + regex.MatchText(1) +
                            "&courseid=" + regex.MatchText(2) + "&r=0.20283602667041123";
  const std::string answer = VisitSite(parts.state, order);
  window.ShowMessage(
      answer.find(kOrderSucceeded) != std::string::npos ? "加入成功！" : "加入失败！",
      kDefaultMessageTitle, kStyleInformation);
}

}  // namespace kestrova
