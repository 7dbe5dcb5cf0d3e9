#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The main window's caption; also the tray tip and the first line of the about text.
inline constexpr std::string_view kProgramTitle = "Kestrova视频下载器 by Tavric";

// Toolbar buttons, by index.
inline constexpr int kButtonSignIn = 0;     // "登录" / "退出"
inline constexpr int kButtonMyCourses = 1;  // "我的课程"
inline constexpr int kButtonJoin = 2;       // "加入课程"
inline constexpr int kButtonSwitch = 3;     // the download switch, "停止下载" / "继续下载"
inline constexpr int kButtonAbout = 4;      // "关于"
inline constexpr int kButtonSeparator = 5;  // no caption, no command
inline constexpr int kButtonExit = 6;       // "结束程序"
inline constexpr int kButtonCount = 7;

// Status panes.
inline constexpr int kPaneMessage = 0;     // the current message
inline constexpr int kPaneLoginLabel = 1;  // the fixed label "登录状态："
inline constexpr int kPaneLoginState = 2;  // "已登录" / "未登录"
inline constexpr int kPaneCount = 3;

// Course list columns.
inline constexpr int kColumnName = 0;
inline constexpr int kColumnAddress = 1;
inline constexpr int kColumnState = 2;
inline constexpr int kColumnCount = 3;

// Captions and texts several parts of the program compare against.
inline constexpr std::string_view kSignInCaption = "登录";
inline constexpr std::string_view kSignOutCaption = "退出";
inline constexpr std::string_view kSwitchStopCaption = "停止下载";      // the download is to run
inline constexpr std::string_view kSwitchContinueCaption = "继续下载";  // the download is paused
inline constexpr std::string_view kSignedIn = "已登录";
inline constexpr std::string_view kSignedOut = "未登录";
// Column 2 of a course that is not downloaded yet, and of the course being downloaded.
inline constexpr std::string_view kStateNotDownloaded = "未下载";
inline constexpr std::string_view kStateDownloading = "正在下载";
// Pane 0 after the restore at start: no download worker runs yet, and the switch is to start one.
inline constexpr std::string_view kWaitingForContinue = "点击继续恢复下载！";

// Message box styles and answers.
inline constexpr int kStyleError = 16;        // error icon, OK
inline constexpr int kStyleWarning = 48;      // warning icon, OK
inline constexpr int kStyleInformation = 64;  // information icon, OK
inline constexpr int kStyleOkCancel = 65;     // information icon, OK and Cancel
inline constexpr int kAnswerOk = 0;
inline constexpr int kAnswerCancel = 1;
inline constexpr std::string_view kDefaultMessageTitle = "提示";

// What the window shows when it opens. Button 3 starts disabled, every other button enabled.
inline constexpr std::array<std::string_view, kButtonCount> kStartCaptions = {
    kSignInCaption, "我的课程", "加入课程", kSwitchStopCaption, "关于", "", "结束程序"};
inline constexpr std::array<std::string_view, kPaneCount> kStartPanes = {"就绪", "登录状态：",
                                                                         kSignedOut};

// Everything the program does to its main window goes through this interface, so that the
// commands and the workers never touch a widget. The window implements it; tests implement it
// in memory.
//
// Threads: every call may come from any thread. The window carries out each call on its own
// thread; a caller on another thread waits until the call is done, a caller on the window's
// thread is served at once. Reading a toolbar caption never waits for the window's thread (the
// download worker polls the switch that way). Once the window has ended, every call returns at
// once: reads give empty texts, -1 rows, 0 counts, false states (a toolbar caption still reads
// as it was last set); message boxes answer Cancel where they offer it and OK otherwise; the
// input dialog answers Cancel.
//
// Out-of-range indexes are no error: reading gives the empty answer, writing does nothing.
class MainWindowSeam {
 public:
  virtual ~MainWindowSeam() = default;

  virtual std::string PaneText(int pane) = 0;
  virtual void SetPaneText(int pane, std::string_view text) = 0;

  // Never waits for the window's thread.
  virtual std::string ButtonCaption(int button) = 0;
  virtual void SetButtonCaption(int button, std::string_view caption) = 0;
  virtual bool ButtonEnabled(int button) = 0;
  virtual void SetButtonEnabled(int button, bool enabled) = 0;

  virtual int RowCount() = 0;
  // Appends a row at the end of the list and answers its index.
  virtual int AppendRow(std::string_view name, std::string_view address,
                        std::string_view state) = 0;
  virtual std::string CellText(int row, int column) = 0;
  virtual void SetCellText(int row, int column, std::string_view text) = 0;
  virtual void RemoveRow(int row) = 0;
  virtual void RemoveAllRows() = 0;
  // The selected row, -1 when none is selected.
  virtual int SelectedRow() = 0;

  // A message box with no owner, modal to the program: style 16, 48 or 64 with one OK button,
  // 65 with OK and Cancel. Answers kAnswerOk or kAnswerCancel (a box closed otherwise).
  virtual int ShowMessage(std::string_view text, std::string_view title, int style) = 0;
  // The modal input dialog: a prompt (lines separated by CR LF), a title and an edit field filled
  // with `initial`. The edited text on OK, nothing on Cancel.
  virtual std::optional<std::string> AskText(std::string_view prompt, std::string_view title,
                                             std::string_view initial) = 0;
  // The progress bar beside pane 0: `percent` (0 to 100) of lesson `lesson` of `lessonCount`,
  // the numbers of the download's progress line. HideProgress takes the bar away.
  virtual void ShowProgress(double percent, int lesson, int lessonCount) = 0;
  virtual void HideProgress() = 0;
  virtual void Beep() = 0;
  // Lets the window's pending messages be processed (the calls that workers wait for, repaints);
  // the user's input waits for the message loop, so no command runs inside the caller. Nothing
  // when called from another thread.
  virtual void ProcessPendingMessages() = 0;

  // Removes the tray icon; nothing when there is none.
  virtual void RemoveTrayIcon() = 0;
  // Ends the program with `exitCode`: the window stops serving calls and the message loop ends.
  virtual void EndProgram(int exitCode) = 0;
};

}  // namespace kestrova
