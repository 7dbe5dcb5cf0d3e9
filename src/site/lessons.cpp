#include "site/lessons.h"

#include <vector>

#include "regex/regex_object.h"
#include "site/site_request.h"
#include "state/item_list.h"
#include "web/text.h"

namespace kestrova {

std::string LessonPattern(const Endpoints& endpoints) {
  std::string home = SiteHomeAddress(endpoints);
  home.pop_back();  // the final "/"
  // The host goes in as it stands: each of its dots matches any character.
  return "<div class=\"p_left\">(.+?)</div>[^.]+<span class=\"\">(.+?)</span>[^.]+href=\"(" + home +
         ".+html)\" ";
}

std::string ResolveVideoAddress(ProgramParts& parts, std::string_view lessonPageAddress) {
  const std::string page = VisitSite(parts.state, lessonPageAddress);
  const std::string identifier = TextBetween(page, "vlist = ['", "']");
  if (identifier.empty()) return {};
  std::string redirectTo;
  std::string headerBlock;
  SiteRequestOptions options;
  options.noRedirect = true;
  options.redirectTo = &redirectTo;
  options.responseHeaders = &headerBlock;
  VisitSite(parts.state, SiteHomeAddress(parts.endpoints) + identifier, options);
  // Without a Location line the request routine hands back the whole header block instead, line
  // breaks and all; a Location value never holds a line break, so the two never look alike.
  if (redirectTo == headerBlock) return {};
  return redirectTo;
}

void FetchLessons(ProgramParts& parts, const std::function<void()>& startDownloadCourse) {
  MainWindowSeam& window = parts.window;
  RegexObject regex;
  const int row = parts.state.CurrentRow();
  if (row == -1) return;
  window.SetButtonEnabled(kButtonSwitch, true);
  window.SetPaneText(kPaneMessage, "正在获取课程信息...");

  const std::string page = VisitSite(parts.state, window.CellText(row, kColumnAddress));
  regex.Create(LessonPattern(parts.endpoints), page);
  const int count = regex.MatchCount();
  if (count == 0) {
    window.ShowMessage("获取课程信息失败 请登录后重试！", kDefaultMessageTitle, kStyleInformation);
    window.SetPaneText(kPaneMessage, "获取课程信息失败！");
    return;
  }
  const std::string total = std::to_string(count);
  std::vector<ItemEntry> lessons;
  int withoutVideo = 0;
  for (int i = 1; i <= count; ++i) {
    if (parts.workers.StopRequested()) return;
    window.SetPaneText(kPaneMessage,
                       "共" + total + "节 正在获取 第" + std::to_string(i) + "节 下载信息...");
    ItemEntry lesson{regex.SubMatchText(i, 1) + "-" + regex.SubMatchText(i, 2),
                     ResolveVideoAddress(parts, regex.SubMatchText(i, 3))};
    if (lesson.address.empty()) ++withoutVideo;
    lessons.push_back(std::move(lesson));
  }
  // The same safe name as the course's folder, so the download worker finds the file.
  WriteItemList(parts.paths.LessonFile(window.CellText(row, kColumnName)), lessons);

  std::string done = "获取课程信息成功 共" + total + "节";
  if (withoutVideo > 0) done += "（" + std::to_string(withoutVideo) + "节无视频地址）";
  window.SetPaneText(kPaneMessage, done);
  window.Beep();
  if (!parts.workers.SleepUnlessStopped(parts.timings.afterLessonsFetched)) return;
  window.SetCellText(row, kColumnState, kStateDownloading);
  window.SetPaneText(kPaneMessage, "开始下载...");
  if (startDownloadCourse) startDownloadCourse();
}

}  // namespace kestrova
