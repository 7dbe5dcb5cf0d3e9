#pragma once

#include <functional>
#include <string_view>

#include "app/shell/routines.h"
#include "runtime/shared_state.h"
#include "runtime/window_seam.h"
#include "runtime/worker_threads.h"
#include "state/paths.h"

namespace kestrova {

// The window's commands, free of any widget: the window calls these handlers on its own thread
// and they act on the window only through the seam. Headless tests drive the same handlers
// through a window in memory.
class Shell {
 public:
  Shell(SharedState& state, MainWindowSeam& window, StatePaths paths, WorkerThreads& workers,
        Routines routines);

  // Toolbar buttons 0 to 6; any other index does nothing.
  void OnToolbarClick(int index);

  // The items of "选项".
  void OnLoginItem();
  void OnMyCoursesItem();
  void OnJoinCourseItem();
  void OnAboutItem();
  void OnExitItem();

  // The items of "右键".
  void OnRemoveAllItem();
  void OnRemoveSelectedItem();
  void OnDownloadSelectedItem();
  void OnDownloadAllItem();

  // A right click in the course list: true when the list's menu is to open, which is when the
  // list has rows and no course is being fetched or downloaded (button 3 disabled).
  bool OnListRightClick();

  // Runs once the window and its controls exist, before the user can give a command.
  void OnMainWindowCreated();

  // The exit command.
  void ExitProcedure();

  // The text of the about box.
  static std::string AboutText();

 private:
  void SignInOrOut();
  void MyCourses();
  void JoinCourse();
  void DownloadSwitch();
  void About();
  // What a download command does before its lesson fetch starts: CurrentLesson 0 and no marker.
  void StartFromTheFirstLesson();

  // Runs a routine of the window's thread, or says that it is not available.
  void RunHere(const std::function<void()>& routine, std::string_view command);
  // True when the routine exists; otherwise says that it is not available.
  bool Available(const std::function<void()>& routine, std::string_view command);
  // A command's fetch or download: refused, with a message, while another one runs (false);
  // otherwise `before` runs and `routine` starts on a new worker thread as the first link of a
  // new job.
  bool StartJob(const std::function<void()>& routine, const std::function<void()>& before = {});

  SharedState& state_;
  MainWindowSeam& window_;
  StatePaths paths_;
  WorkerThreads& workers_;
  Routines routines_;
};

// Releases what the program holds at its end.
void ReleaseAtEnd(SharedState& state);

// The message of a fetch or download command given while another fetch or download runs.
inline constexpr std::string_view kJobRunningText = "已有任务正在进行，请等它结束后再试！";

// The message shown by a command whose routine is not in the program yet.
std::string NotAvailableText(std::string_view command);

}  // namespace kestrova
