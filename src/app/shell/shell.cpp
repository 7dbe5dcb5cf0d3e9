#include "app/shell/shell.h"

#include <string>
#include <utility>

#include "download/resume_marker.h"
#include "kestrova/build_config.h"
#include "runtime/jobs.h"
#include "state/files.h"

namespace kestrova {

Shell::Shell(SharedState& state, MainWindowSeam& window, StatePaths paths, WorkerThreads& workers,
             Routines routines)
    : state_(state),
      window_(window),
      paths_(std::move(paths)),
      workers_(workers),
      routines_(std::move(routines)) {}

void Shell::OnToolbarClick(int index) {
  switch (index) {
    case kButtonSignIn:
      SignInOrOut();
      break;
    case kButtonMyCourses:
      MyCourses();
      break;
    case kButtonJoin:
      JoinCourse();
      break;
    case kButtonSwitch:
      DownloadSwitch();
      break;
    case kButtonAbout:
      About();
      break;
    case kButtonExit:
      ExitProcedure();
      break;
    default:
      break;
  }
}

void Shell::OnLoginItem() {
  RunHere(routines_.loginWindow, "登录");
}
void Shell::OnMyCoursesItem() {
  MyCourses();
}
void Shell::OnJoinCourseItem() {
  JoinCourse();
}
void Shell::OnAboutItem() {
  About();
}
void Shell::OnExitItem() {
  ExitProcedure();
}

void Shell::OnRemoveAllItem() {
  window_.RemoveAllRows();
}

void Shell::OnRemoveSelectedItem() {
  const int row = window_.SelectedRow();
  if (row >= 0) window_.RemoveRow(row);
}

void Shell::OnDownloadSelectedItem() {
  if (!Available(routines_.fetchLessons, "下载选中")) return;
  StartJob(routines_.fetchLessons, [this] {
    state_.SetDownloadAll(false);
    state_.SetCurrentRow(window_.SelectedRow());
    StartFromTheFirstLesson();
  });
}

void Shell::OnDownloadAllItem() {
  if (!Available(routines_.fetchLessons, "下载全部")) return;
  StartJob(routines_.fetchLessons, [this] {
    state_.SetDownloadAll(true);
    state_.SetCurrentRow(0);
    StartFromTheFirstLesson();
  });
}

// A new download starts from its first lesson. The lesson number of an earlier download must
// reach neither the marker an exit writes during the lesson fetch nor the download worker, which
// takes the lesson to continue from the marker on disk: a marker an earlier download left there
// (a restore that was not continued) goes.
void Shell::StartFromTheFirstLesson() {
  state_.SetCurrentLesson(0);
  DeleteMarkerUnlessStopping(state_, workers_, paths_);
}

bool Shell::OnListRightClick() {
  return window_.RowCount() > 0 && !window_.ButtonEnabled(kButtonSwitch);
}

void Shell::OnMainWindowCreated() {
  state_.SetTaskStopped(false);
  MakeFolder(paths_.DownloadDir());
  MakeFolder(paths_.DataDir());
  state_.SetLoginCookies(ReadTextFile(paths_.CookieFile()));
  if (!state_.LoginCookies().empty()) {
    window_.SetPaneText(kPaneLoginState, kSignedIn);
    window_.SetButtonCaption(kButtonSignIn, kSignOutCaption);
  }
  if (routines_.offerRestore) routines_.offerRestore();
}

void Shell::ExitProcedure() {
  window_.RemoveTrayIcon();
  if (!window_.ButtonEnabled(kButtonSwitch)) {
    window_.EndProgram(0);
    return;
  }
  RunHere(routines_.saveAndEnd, "结束程序");
}

std::string Shell::AboutText() {
  std::string text(kProgramTitle);
  text += "\r\nQQ：";
  text += build_config::kContactNumber;
  return text;
}

void Shell::SignInOrOut() {
  if (window_.ButtonCaption(kButtonSignIn) == kSignOutCaption) {
    RunHere(routines_.logout, "退出");
  } else {
    RunHere(routines_.loginWindow, "登录");
  }
}

void Shell::MyCourses() {
  if (!Available(routines_.fetchMyCourses, "我的课程")) return;
  StartJob(routines_.fetchMyCourses, [this] { window_.RemoveAllRows(); });
}

void Shell::JoinCourse() {
  RunHere(routines_.joinCourse, "加入课程");
}

// Button 3 is the only pause signal of the download: its caption names what a click does.
void Shell::DownloadSwitch() {
  if (!window_.ButtonEnabled(kButtonSwitch)) return;
  if (window_.ButtonCaption(kButtonSwitch) == kSwitchStopCaption) {
    window_.SetPaneText(kPaneMessage, "下载任务已停止");
    window_.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
    return;
  }
  // Only the restore at start leaves this text: no worker runs yet, so one is started. A
  // running worker sees the caption at its next pass and continues by itself.
  if (window_.PaneText(kPaneMessage) == kWaitingForContinue) {
    if (!Available(routines_.downloadCourse, "继续下载")) return;
    if (!StartJob(routines_.downloadCourse)) return;
  }
  window_.SetButtonCaption(kButtonSwitch, kSwitchStopCaption);
  window_.SetPaneText(kPaneMessage, "下载任务已开始");
}

void Shell::About() {
  window_.ShowMessage(AboutText(), "关于", kStyleInformation);
}

void Shell::RunHere(const std::function<void()>& routine, std::string_view command) {
  if (Available(routine, command)) routine();
}

bool Shell::Available(const std::function<void()>& routine, std::string_view command) {
  if (routine) return true;
  window_.ShowMessage(NotAvailableText(command), kDefaultMessageTitle, kStyleWarning);
  return false;
}

// Two fetches or downloads at once would share the list, the globals and the one download
// engine, so a second one is refused and changes nothing.
bool Shell::StartJob(const std::function<void()>& routine, const std::function<void()>& before) {
  if (!state_.TryBeginJob()) {
    window_.ShowMessage(kJobRunningText, kDefaultMessageTitle, kStyleWarning);
    return false;
  }
  if (before) before();
  StartJobLink(state_, workers_, routine);
  return true;
}

void ReleaseAtEnd(SharedState& state) {
  state.ReleaseDownloader();
  state.ReleaseTexts();
}

std::string NotAvailableText(std::string_view command) {
  std::string text = "“";
  text += command;
  text += "”功能尚未完成，暂不可用！";
  return text;
}

}  // namespace kestrova
