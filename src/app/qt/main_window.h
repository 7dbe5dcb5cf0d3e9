#pragma once

#include <QMainWindow>

#include <array>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/window_seam.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QSystemTrayIcon;
class QTableWidget;
class QToolBar;

namespace kestrova {

class Shell;

struct MainWindowOptions {
  // Whether the desktop offers a notification area, asked at every close. Empty: ask Qt.
  std::function<bool()> trayAvailable;
  // Ends the message loop with an exit code once the window has stopped serving. Empty: end the
  // application's loop (at once when it runs, else as soon as it starts).
  std::function<void(int)> endLoop;
};

// The program's main window: toolbar "工具条1", course list "超级列表框1", status bar "状态条1",
// the menus "选项" and "右键" and the tray icon. It hands every command to the shell and carries
// out the shell's and the workers' calls through the window seam.
//
// Seam calls from other threads are queued to the window's thread and the caller waits for them;
// calls on the window's thread run at once. When the message loop ends (or the window goes
// away), the window stops serving: queued calls that have not run are dropped and their callers
// get the empty answer, and later calls return it at once. Toolbar captions are kept in a copy
// of their own, so reading one never waits for the window's thread.
class MainWindow : public QMainWindow, public MainWindowSeam {
  Q_OBJECT

 public:
  explicit MainWindow(MainWindowOptions options = {});
  ~MainWindow() override;

  // The shell that handles the commands; the window does nothing on a command without one.
  void SetShell(Shell* shell);

  // Handlers of the window's events.
  void OnToolbarClick(int index);
  void OnListRightClick();
  // A request to close the window; false refuses it. Hides the window to the tray, or, where
  // the desktop has no tray, minimises it so that it cannot be lost.
  bool OnCloseQuery();
  // 1: left click, 2: double click, 3: right click or context menu request.
  void OnTrayEvent(int code);
  // The list's menu asked for from the keyboard (the Menu key or Shift+F10): offered under the
  // rule of the right click, and placed at the list's current row rather than at the mouse.
  void OnListMenuKey();
  // Another copy of the program started in the same folder: the window comes back from the tray
  // or from the minimised state, centred as a tray click brings it, and is raised (where the
  // desktop lets it).
  void BringForward();

  // For the tests and the program's own use.
  bool HasTrayIcon() const { return tray_ != nullptr; }
  QSystemTrayIcon* TrayIcon() const { return tray_; }
  QAction* ToolbarAction(int index) const;
  QMenu* OptionsMenu() const { return optionsMenu_; }
  QMenu* ListContextMenu() const { return listMenu_; }
  QTableWidget* CourseList() const { return list_; }
  QLabel* Pane(int pane) const;
  QProgressBar* ProgressBar() const { return progress_; }
  // False once the window has stopped serving seam calls.
  bool Serving() const;
  // Seam calls from other threads that wait for the window's thread.
  int WaitingCalls() const;

  // The window seam.
  std::string PaneText(int pane) override;
  void SetPaneText(int pane, std::string_view text) override;
  std::string ButtonCaption(int button) override;
  void SetButtonCaption(int button, std::string_view caption) override;
  bool ButtonEnabled(int button) override;
  void SetButtonEnabled(int button, bool enabled) override;
  int RowCount() override;
  int AppendRow(std::string_view name, std::string_view address, std::string_view state) override;
  std::string CellText(int row, int column) override;
  void SetCellText(int row, int column, std::string_view text) override;
  void RemoveRow(int row) override;
  void RemoveAllRows() override;
  int SelectedRow() override;
  int ShowMessage(std::string_view text, std::string_view title, int style) override;
  std::optional<std::string> AskText(std::string_view prompt, std::string_view title,
                                     std::string_view initial) override;
  void ShowProgress(double percent, int lesson, int lessonCount) override;
  void HideProgress() override;
  void Beep() override;
  void ProcessPendingMessages() override;
  void RemoveTrayIcon() override;
  void EndProgram(int exitCode) override;

 signals:
  // The program is ending with this exit code; the message loop has been told to end.
  void programEnded(int exitCode);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  QMenu* createPopupMenu() override;

 private:
  struct Call {
    enum class Stage { kWaiting, kRunning, kDone, kDropped };
    Stage stage = Stage::kWaiting;
    std::function<void()> work;
  };

  // Carries out `work` on the window's thread and answers its result; `fallback` once the
  // window no longer serves.
  template <typename Result, typename Work>
  Result Serve(Result fallback, Work&& work);
  template <typename Work>
  void ServeAction(Work&& work);
  // Queues a call to the window's thread and waits for it. False when it was not run.
  bool QueueAndWait(const std::shared_ptr<Call>& call);
  void RunQueued(const std::shared_ptr<Call>& call);
  void StopServing();

  void BuildToolbar(QWidget* client);
  void BuildList(QWidget* client);
  void BuildStatusBar();
  void BuildMenus();
  void SetUpKeyboard();
  bool ToolbarButtonEvent(QWidget* button, QEvent* event);
  bool ListEvent(QEvent* event);
  void AddTrayIcon();
  void DeleteTrayIcon();
  void ShowFromTray();
  void CenterOnScreen();

  MainWindowOptions options_;
  Shell* shell_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  std::array<QAction*, kButtonCount> buttons_{};
  QTableWidget* list_ = nullptr;
  std::array<QLabel*, kPaneCount> panes_{};
  QProgressBar* progress_ = nullptr;
  QMenu* optionsMenu_ = nullptr;
  QMenu* listMenu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  bool centredOnFirstShow_ = false;

  mutable std::mutex captionMutex_;
  std::array<std::string, kButtonCount> captions_;  // guarded by captionMutex_

  mutable std::mutex callMutex_;
  std::condition_variable callEnded_;
  bool serving_ = true;                       // guarded by callMutex_
  std::list<std::shared_ptr<Call>> waiting_;  // guarded by callMutex_
};

}  // namespace kestrova
