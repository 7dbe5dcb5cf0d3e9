#include "site/my_courses.h"

#include <mutex>
#include <vector>

#include "download/resume_marker.h"
#include "regex/regex_object.h"
#include "site/site_request.h"
#include "state/item_list.h"

namespace kestrova {
namespace {

constexpr std::string_view kTitleMarker = "我的课程-Kestrova";
constexpr std::string_view kCourseLink = R"re(title="(.+?)" href="(.+?)">)re";

}  // namespace

void FetchMyCourses(ProgramParts& parts) {
  MainWindowSeam& window = parts.window;
  RegexObject regex;
  // The marker files are the exit's once it has begun.
  if (!DeleteMarkerUnlessStopping(parts.state, parts.workers, parts.paths)) return;
  // A restore that waits for the switch goes with its marker (no download runs during this
  // fetch): the switch is left as a fresh start leaves it, so that the list menu opens again, a
  // later download does not start paused, and the exit saves no marker of the old course
  // against the new list.
  if (window.ButtonEnabled(kButtonSwitch)) {
    window.SetButtonEnabled(kButtonSwitch, false);
    window.SetButtonCaption(kButtonSwitch, kSwitchStopCaption);
    parts.state.SetCurrentLesson(0);
  }
  window.SetPaneText(kPaneMessage, "正在获取 我的课程信息...");

  const std::string page =
      VisitSite(parts.state, "http://" + parts.endpoints.mainHost + "/?mod=student&act=course");
  if (page.find(kTitleMarker) == std::string::npos) {
    window.SetPaneText(kPaneMessage, "请重新登录");
    window.SetPaneText(kPaneLoginState, kSignedOut);
    return;
  }
  regex.Create(kCourseLink, page);
  const int count = regex.MatchCount();
  if (count < 1) {
    window.ShowMessage("课程获取失败！", kDefaultMessageTitle, kStyleError);
    window.SetPaneText(kPaneMessage, "请重新登录后重试");
    window.SetPaneText(kPaneLoginState, kSignedOut);
    return;
  }
  // Names and addresses exactly as the page has them.
  std::vector<ItemEntry> courses;
  for (int i = 1; i <= count; ++i) {
    ItemEntry course{regex.SubMatchText(i, 1), regex.SubMatchText(i, 2)};
    window.AppendRow(course.title, course.address, kStateNotDownloaded);
    courses.push_back(std::move(course));
  }
  {
    // Once the exit has saved the list with its marker, the list is the exit's.
    std::lock_guard lock(parts.state.MarkerFilesMutex());
    if (parts.workers.StopRequested()) return;
    WriteItemList(parts.paths.CourseListFile(), courses);
  }
  window.SetPaneText(kPaneMessage, "我的课程信息获取完成！");
  window.Beep();
}

}  // namespace kestrova
