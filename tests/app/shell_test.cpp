// The window's commands, driven headless through the window in memory, with real folders and
// files in a temporary run folder.
#include "app/shell/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/build_config.h"
#include "support/case_name.h"
#include "support/memory_window.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::MemoryWindow;
using testing::TempDir;

// What the routines were asked to do, and on which thread.
struct Recorder {
  // One call of a routine: its name, whether it ran on the thread that built it (the test's
  // thread, which called AllRoutines), and the current row and download-all flag it read at that
  // moment.
  struct Entry {
    std::string routine;
    bool onCallerThread = false;
    int currentRow = 0;
    bool downloadAll = false;
  };

  // Copies the entries under the lock, so the test thread can read while worker threads may still
  // be appending.
  std::vector<Entry> Entries() {
    std::lock_guard lock(mutex);
    return entries;
  }
  // Routine names in call order, taken from the locked copy, so the lock is not held while the
  // names are built.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Entry& entry : Entries()) names.push_back(entry.routine);
    return names;
  }

  // Guards `entries`; the routines built in AllRoutines lock it directly instead of going through
  // a method.
  std::mutex mutex;
  std::vector<Entry> entries;
};

using testing::CaseName;

// Fixture for the shell tests: a temporary run folder, state paths rooted in it, the shared
// globals and a window in memory. Each test builds the shell through MakeShell once it has chosen
// the routines.
class ShellTest : public ::testing::Test {
 protected:
  // `paths_` is built from `temp_`, which works only because `temp_` is declared first and so is
  // constructed first.
  ShellTest() : paths_(temp_.path()) {}

  // Every routine present; each records itself with the globals it saw.
  Routines AllRoutines() {
    Routines routines;
    // `record` makes a routine for a name. It captures the thread id when `record` itself is
    // called, that is while AllRoutines runs on the test's thread. So `onCallerThread` is true
    // exactly when the shell runs the routine on the window's thread, not on a worker.
    auto record = [this](const char* name) {
      return [this, name, caller = std::this_thread::get_id()] {
        std::lock_guard lock(recorder_.mutex);
        // The globals are read when the routine runs. Each entry therefore shows the row and
        // download-all flag the command set before it called the routine.
        recorder_.entries.push_back({name, std::this_thread::get_id() == caller,
                                     state_.CurrentRow(), state_.DownloadAll()});
      };
    };
    routines.loginWindow = record("loginWindow");
    routines.logout = record("logout");
    routines.joinCourse = record("joinCourse");
    routines.fetchMyCourses = record("fetchMyCourses");
    routines.fetchLessons = record("fetchLessons");
    routines.downloadCourse = record("downloadCourse");
    // Wraps the recorded routine so it also keeps the sign-in pane text. ShellStartTest compares
    // that text against the state restored from the cookie file.
    routines.offerRestore = [this, record = record("offerRestore")] {
      // The sign-in state is restored before the question about an unfinished download.
      signInStateAtRestore_ = window_.PaneText(kPaneLoginState);
      record();
    };
    routines.saveAndEnd = record("saveAndEnd");
    return routines;
  }

  // Emplacing into the optional destroys any shell built before and builds a new one on the same
  // state, window and workers.
  Shell& MakeShell(Routines routines) {
    shell_.emplace(state_, window_, paths_, workers_, std::move(routines));
    return *shell_;
  }

  // Lets every started worker end; the routines return at once.
  void FinishWorkers() { ASSERT_TRUE(workers_.StopAndJoin(testing::kHangGuard)); }
  // Waits until the fetch or download a command started has ended.
  bool WaitForJob() { return testing::WaitForNoJob(state_); }

  // Each row gets a loopback address that is never fetched, since the routines here only record,
  // plus the state text the program gives new rows.
  void AddRows(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      window_.AppendRow(name, "http://127.0.0.1/course/" + name, "未下载");
    }
  }
  // Reads back the name column of every row, in list order.
  std::vector<std::string> RowNames() {
    std::vector<std::string> names;
    for (const auto& row : window_.Rows()) names.push_back(row[kColumnName]);
    return names;
  }

  // Declared before `paths_`, which is built from it.
  TempDir temp_;
  StatePaths paths_;
  SharedState state_;
  MemoryWindow window_;
  // Written by routines on worker threads, so it must outlive `workers_`; being declared earlier,
  // it is destroyed after the workers are joined.
  Recorder recorder_;
  std::string signInStateAtRestore_;
  // After what the routines write to: its end joins them first.
  WorkerThreads workers_;
  // Declared last, so the shell is destroyed first, before the worker threads are joined and
  // before the state and window it refers to.
  std::optional<Shell> shell_;
};

// Which routine each command runs, and on which thread.
struct DispatchCase {
  const char* name;
  std::string signInCaption;
  bool switchEnabled;
  // The command to give: a toolbar click by index or a menu item.
  std::function<void(Shell&)> command;
  // The routines expected to run, in order; empty when the command runs none.
  std::vector<std::string> routines;
  // Whether every expected routine runs on the test's thread (true) or on a worker (false).
  bool onWindowThread;
  // The window's end code after the command; nullopt when the window was not ended.
  std::optional<int> endedWith;
  // How many times the tray icon is removed; only the exit cases expect one.
  int trayRemovals;

  // Prints just the name, so gtest's output for a failing case names it instead of dumping the
  // struct.
  friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

class ShellDispatchTest : public ShellTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(ShellDispatchTest, RunsTheCommandsRoutineOnItsThread) {
  const DispatchCase& c = GetParam();
  // The sign-in caption and the switch state are set before the command, because the shell chooses
  // the routine from them: the same click on index 0 runs loginWindow or logout depending on the
  // caption.
  window_.SetButtonCaption(kButtonSignIn, c.signInCaption);
  window_.SetButtonEnabled(kButtonSwitch, c.switchEnabled);
  Shell& shell = MakeShell(AllRoutines());

  c.command(shell);
  // Joins every started worker, so routines run off the test's thread have recorded before the
  // checks read the recorder.
  FinishWorkers();

  EXPECT_EQ(recorder_.Names(), c.routines);
  for (const Recorder::Entry& entry : recorder_.Entries()) {
    EXPECT_EQ(entry.onCallerThread, c.onWindowThread) << entry.routine;
  }
  // Exit with the switch disabled ends at once with code 0. With it enabled, the recorded
  // saveAndEnd runs instead and the window is not ended.
  EXPECT_EQ(window_.EndedWith(), c.endedWith);
  EXPECT_EQ(window_.TrayIconRemovals(), c.trayRemovals);
  // All routines are present, so no command here may show a message.
  EXPECT_TRUE(window_.Messages().empty());
}

// Builds a command that clicks the toolbar button at `index`. Going by the case names, the cases
// use 0 for sign-in, 1 for my courses, 2 for join, 5 for a separator and 6 for exit, and 7 and -1
// for out-of-range indices.
const auto kToolbar = [](int index) { return [index](Shell& s) { s.OnToolbarClick(index); }; };

// Example: "ExitWithSwitchEnabledSavesFirst" gives index 6 with the switch enabled. It expects
// saveAndEnd on the test's thread, no end code and one tray removal, because the tray icon goes
// before the saving.
INSTANTIATE_TEST_SUITE_P(
    Commands, ShellDispatchTest,
    ::testing::Values(
        DispatchCase{"ButtonSignInOpensLoginWindow",
                     "登录",
                     false,
                     kToolbar(0),
                     {"loginWindow"},
                     true,
                     std::nullopt,
                     0},
        DispatchCase{"ButtonReadingSignOutSignsOut",
                     "退出",
                     false,
                     kToolbar(0),
                     {"logout"},
                     true,
                     std::nullopt,
                     0},
        DispatchCase{"LoginItemOpensLoginWindowWhenSignedIn",
                     "退出",
                     false,
                     [](Shell& s) { s.OnLoginItem(); },
                     {"loginWindow"},
                     true,
                     std::nullopt,
                     0},
        DispatchCase{"ButtonMyCoursesStartsWorker",
                     "登录",
                     false,
                     kToolbar(1),
                     {"fetchMyCourses"},
                     false,
                     std::nullopt,
                     0},
        DispatchCase{"MyCoursesItemStartsWorker",
                     "登录",
                     false,
                     [](Shell& s) { s.OnMyCoursesItem(); },
                     {"fetchMyCourses"},
                     false,
                     std::nullopt,
                     0},
        DispatchCase{"ButtonJoinRunsHere",
                     "登录",
                     false,
                     kToolbar(2),
                     {"joinCourse"},
                     true,
                     std::nullopt,
                     0},
        DispatchCase{"JoinItemRunsHere",
                     "登录",
                     false,
                     [](Shell& s) { s.OnJoinCourseItem(); },
                     {"joinCourse"},
                     true,
                     std::nullopt,
                     0},
        DispatchCase{
            "ExitWithSwitchDisabledEndsAtOnce", "登录", false, kToolbar(6), {}, true, 0, 1},
        DispatchCase{"ExitItemWithSwitchDisabledEndsAtOnce",
                     "登录",
                     false,
                     [](Shell& s) { s.OnExitItem(); },
                     {},
                     true,
                     0,
                     1},
        DispatchCase{"ExitWithSwitchEnabledSavesFirst",
                     "登录",
                     true,
                     kToolbar(6),
                     {"saveAndEnd"},
                     true,
                     std::nullopt,
                     1},
        DispatchCase{"SeparatorDoesNothing", "登录", true, kToolbar(5), {}, true, std::nullopt, 0},
        DispatchCase{
            "IndexPastTheEndDoesNothing", "登录", true, kToolbar(7), {}, true, std::nullopt, 0},
        DispatchCase{
            "NegativeIndexDoesNothing", "登录", true, kToolbar(-1), {}, true, std::nullopt, 0}),
    CaseName);

// `rowsSeenByWorker` starts at -1, so a routine that never ran cannot pass as having seen 0 rows.
TEST_F(ShellTest, MyCoursesClearsTheListBeforeTheWorkerStarts) {
  AddRows({"a", "b"});
  std::atomic<int> rowsSeenByWorker{-1};
  Routines routines;
  routines.fetchMyCourses = [&] { rowsSeenByWorker = window_.RowCount(); };
  MakeShell(std::move(routines)).OnToolbarClick(kButtonMyCourses);
  FinishWorkers();
  EXPECT_EQ(rowsSeenByWorker.load(), 0);
}

// The toolbar button and the menu item must each show one box with the same text, title and style,
// so there are two messages.
TEST_F(ShellTest, AboutShowsTitleAndContactNumber) {
  Shell& shell = MakeShell(AllRoutines());
  shell.OnToolbarClick(kButtonAbout);
  shell.OnAboutItem();

  // The text ends with the contact number from the build configuration, after a "\r\n" line break.
  const std::string expected =
      std::string("Kestrova视频下载器 by Tavric\r\nQQ：") + build_config::kContactNumber;
  const auto messages = window_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& message : messages) {
    EXPECT_EQ(message.text, expected);
    EXPECT_EQ(message.title, "关于");
    EXPECT_EQ(message.style, kStyleInformation);
  }
}

// The stop/continue switch, one click from a given state.
struct SwitchCase {
  const char* name;
  bool enabled;
  std::string caption;
  std::string pane;
  // The switch caption expected after the click.
  std::string captionAfter;
  std::string paneAfter;
  // How many times the click starts the download routine on a worker; only the restore's exact
  // pane text leads to a start.
  int downloadStarts;

  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};

class ShellSwitchTest : public ShellTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ShellSwitchTest, OneClick) {
  const SwitchCase& c = GetParam();
  window_.SetButtonEnabled(kButtonSwitch, c.enabled);
  window_.SetButtonCaption(kButtonSwitch, c.caption);
  window_.SetPaneText(kPaneMessage, c.pane);
  // One click on the switch; FinishWorkers then joins any download worker it started before the
  // recorder is read.
  MakeShell(AllRoutines()).OnToolbarClick(kButtonSwitch);
  FinishWorkers();

  EXPECT_EQ(window_.ButtonCaption(kButtonSwitch), c.captionAfter);
  EXPECT_EQ(window_.PaneText(kPaneMessage), c.paneAfter);
  const auto entries = recorder_.Entries();
  // The switch may start only the download routine, and only on a worker thread.
  ASSERT_EQ(static_cast<int>(entries.size()), c.downloadStarts);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.routine, "downloadCourse");
    EXPECT_FALSE(entry.onCallerThread);
  }
  EXPECT_TRUE(window_.Messages().empty());
}

// In "RestoreTextMustMatchExactly" the pane text carries a trailing space. The click still flips
// the caption and pane like a plain continue, but starts no worker: 0 starts.
INSTANTIATE_TEST_SUITE_P(
    Clicks, ShellSwitchTest,
    ::testing::Values(
        SwitchCase{"DisabledIgnoresClick", false, "停止下载", "就绪", "停止下载", "就绪", 0},
        SwitchCase{"DisabledIgnoresClickAfterRestoreText", false, "继续下载", "点击继续恢复下载！",
                   "继续下载", "点击继续恢复下载！", 0},
        SwitchCase{"StopPauses", true, "停止下载", "正在下载", "继续下载", "下载任务已停止", 0},
        SwitchCase{"ContinueResumesRunningWorker", true, "继续下载", "下载任务已停止", "停止下载",
                   "下载任务已开始", 0},
        SwitchCase{"ContinueAfterRestoreStartsWorker", true, "继续下载", "点击继续恢复下载！",
                   "停止下载", "下载任务已开始", 1},
        SwitchCase{"RestoreTextMustMatchExactly", true, "继续下载", "点击继续恢复下载！ ",
                   "停止下载", "下载任务已开始", 0}),
    CaseName);

// Two clicks in a row: only a click while pane 0 holds the restore's text starts a worker.
struct TwoClicksCase {
  const char* name;
  std::string startCaption;
  std::string startPane;
  // One expected caption per click; the number of clicks is the size of this vector.
  std::vector<std::string> captions;  // after each click
  std::vector<std::string> panes;     // after each click
  int downloadStarts;

  friend void PrintTo(const TwoClicksCase& c, std::ostream* os) { *os << c.name; }
};

class ShellSwitchTwiceTest : public ShellTest,
                             public ::testing::WithParamInterface<TwoClicksCase> {};

TEST_P(ShellSwitchTwiceTest, TwoClicks) {
  const TwoClicksCase& c = GetParam();
  window_.SetButtonEnabled(kButtonSwitch, true);
  window_.SetButtonCaption(kButtonSwitch, c.startCaption);
  window_.SetPaneText(kPaneMessage, c.startPane);
  Shell& shell = MakeShell(AllRoutines());
  // The caption and the pane are checked after each click, not only after the last one.
  for (size_t click = 0; click < c.captions.size(); ++click) {
    shell.OnToolbarClick(kButtonSwitch);
    EXPECT_EQ(window_.ButtonCaption(kButtonSwitch), c.captions[click]) << "click " << click;
    EXPECT_EQ(window_.PaneText(kPaneMessage), c.panes[click]) << "click " << click;
  }
  FinishWorkers();
  EXPECT_EQ(static_cast<int>(recorder_.Entries().size()), c.downloadStarts);
}

// In "AfterRestoreThreeClicksStartOneWorker" the first click starts the download and replaces the
// pane's restore text. The next two clicks then only stop and continue, so the total stays at 1.
INSTANTIATE_TEST_SUITE_P(Sequences, ShellSwitchTwiceTest,
                         ::testing::Values(TwoClicksCase{"WhileDownloading",
                                                         "停止下载",
                                                         "正在下载",
                                                         {"继续下载", "停止下载"},
                                                         {"下载任务已停止", "下载任务已开始"},
                                                         0},
                                           TwoClicksCase{"AfterRestore",
                                                         "继续下载",
                                                         "点击继续恢复下载！",
                                                         {"停止下载", "继续下载"},
                                                         {"下载任务已开始", "下载任务已停止"},
                                                         1},
                                           TwoClicksCase{"AfterRestoreThreeClicksStartOneWorker",
                                                         "继续下载",
                                                         "点击继续恢复下载！",
                                                         {"停止下载", "继续下载", "停止下载"},
                                                         {"下载任务已开始", "下载任务已停止",
                                                          "下载任务已开始"},
                                                         1}),
                         CaseName);

// The list's menu opens only with at least one row and the switch disabled. The four cases cover
// every pairing of empty or filled list with the switch on or off.
TEST_F(ShellTest, ListMenuOnlyWithRowsAndSwitchDisabled) {
  struct Case {
    int rows;
    bool switchEnabled;
    bool opens;
  };
  const Case cases[] = {{0, false, false}, {2, false, true}, {2, true, false}, {0, true, false}};
  Shell& shell = MakeShell(AllRoutines());
  for (const Case& c : cases) {
    // Each case rebuilds the list from nothing, so rows from an earlier case do not count.
    window_.RemoveAllRows();
    for (int i = 0; i < c.rows; ++i) window_.AppendRow("c", "http://127.0.0.1/", "未下载");
    window_.SetButtonEnabled(kButtonSwitch, c.switchEnabled);
    EXPECT_EQ(shell.OnListRightClick(), c.opens) << c.rows << " rows, switch " << c.switchEnabled;
  }
}

TEST_F(ShellTest, RemovingRows) {
  struct Case {
    const char* name;
    int selected;
    bool all;
    std::vector<std::string> rowsAfter;
  };
  // With no selection (-1), removing the selected row removes nothing. Removing all empties the
  // list whatever is selected.
  const Case cases[] = {
      {"selected middle row", 1, false, {"a", "c"}},
      {"selected last row", 2, false, {"a", "b"}},
      {"no selection", -1, false, {"a", "b", "c"}},
      {"all", 1, true, {}},
  };
  Shell& shell = MakeShell(AllRoutines());
  for (const Case& c : cases) {
    window_.RemoveAllRows();
    AddRows({"a", "b", "c"});
    window_.Select(c.selected);
    // The current row is set to 2 before each removal, to show that removing rows, even that row,
    // leaves the globals alone.
    state_.SetCurrentRow(2);
    if (c.all) {
      shell.OnRemoveAllItem();
    } else {
      shell.OnRemoveSelectedItem();
    }
    EXPECT_EQ(RowNames(), c.rowsAfter) << c.name;
    // Removing rows leaves the globals alone.
    EXPECT_EQ(state_.CurrentRow(), 2) << c.name;
  }
  // Removing rows never runs a routine.
  EXPECT_TRUE(recorder_.Entries().empty());
}

TEST_F(ShellTest, DownloadCommandsSetTheGlobalsBeforeTheWorkerStarts) {
  struct Case {
    const char* name;
    int selected;
    bool all;
    int currentRow;
    bool downloadAll;
  };
  // With no selection the current row becomes -1 and the lesson fetch still starts, as the four
  // recorded entries show. Download-all always starts at row 0 with the flag set, whether a row is
  // selected or not.
  const Case cases[] = {
      {"selected row", 2, false, 2, false},
      {"no selection", -1, false, -1, false},
      {"all, with a selection", 1, true, 0, true},
      {"all, without a selection", -1, true, 0, true},
  };
  Shell& shell = MakeShell(AllRoutines());
  for (const Case& c : cases) {
    AddRows({"a", "b", "c"});
    window_.Select(c.selected);
    // Values each command must overwrite: row 7, the opposite download-all flag and lesson 3.
    state_.SetCurrentRow(7);
    state_.SetDownloadAll(!c.downloadAll);
    state_.SetCurrentLesson(3);  // the last lesson of an earlier course
    if (c.all) {
      shell.OnDownloadAllItem();
    } else {
      shell.OnDownloadSelectedItem();
    }
    EXPECT_EQ(state_.CurrentRow(), c.currentRow) << c.name;
    EXPECT_EQ(state_.DownloadAll(), c.downloadAll) << c.name;
    EXPECT_EQ(state_.CurrentLesson(), 0) << c.name;
    window_.RemoveAllRows();
    // The next case's command would be refused while this job runs, so the loop waits for it to
    // end.
    ASSERT_TRUE(WaitForJob()) << c.name;
  }
  FinishWorkers();
  const auto entries = recorder_.Entries();
  // One lesson fetch per case, each on a worker thread.
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].routine, "fetchLessons");
    EXPECT_FALSE(entries[i].onCallerThread);
  }
}

// A fetch or download command given while another one runs is refused with a message and
// changes nothing: not the list, not the globals, not the switch. Once the first has ended, the
// same command is taken.
struct RefusalCase {
  const char* name;
  std::function<void(Shell&)> first;
  std::function<void(Shell&)> second;
  // The routine that must run when the second command is given again after the first job has
  // ended.
  std::string secondRoutine;

  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ShellRefusalTest : public ShellTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ShellRefusalTest, ASecondJobIsRefusedWhileOneRuns) {
  const RefusalCase& c = GetParam();
  // The shared future blocks the first job's routine until the test releases it, so the job is
  // still running when the second command comes.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Routines routines = AllRoutines();
  // Wraps each worker routine so that it records itself and then blocks; each copy holds its own
  // handle on the shared future.
  for (auto* routine :
       {&routines.fetchMyCourses, &routines.fetchLessons, &routines.downloadCourse}) {
    *routine = [record = *routine, released] {
      record();
      released.wait();
    };
  }
  Shell& shell = MakeShell(std::move(routines));
  AddRows({"a", "b", "c"});
  window_.Select(2);
  c.first(shell);
  // The job is marked as running when the command returns, before the worker has necessarily
  // recorded.
  ASSERT_TRUE(state_.JobRunning());
  // Waits until the worker has recorded, so the first routine is known to be inside its blocking
  // wait.
  ASSERT_TRUE(testing::WaitUntil([this] { return !recorder_.Names().empty(); }));
  // What the window and the globals look like while the first job runs; a restore's waiting
  // switch included, so that a continue would start a worker.
  AddRows({"d"});
  window_.Select(1);
  window_.SetButtonEnabled(kButtonSwitch, true);
  window_.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
  window_.SetPaneText(kPaneMessage, "点击继续恢复下载！");
  const auto rows = window_.Rows();
  const int row = state_.CurrentRow();
  const bool all = state_.DownloadAll();

  // The second command, given while the first routine is still blocked.
  c.second(shell);

  const auto messages = window_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, kJobRunningText);
  EXPECT_EQ(messages[0].title, "提示");
  EXPECT_EQ(messages[0].style, kStyleWarning);
  EXPECT_EQ(window_.Rows(), rows);
  EXPECT_EQ(state_.CurrentRow(), row);
  EXPECT_EQ(state_.DownloadAll(), all);
  EXPECT_EQ(window_.ButtonCaption(kButtonSwitch), "继续下载");
  EXPECT_EQ(window_.PaneText(kPaneMessage), "点击继续恢复下载！");
  // Still only the first routine's entry, with its single worker running: the refused command
  // started nothing.
  EXPECT_EQ(recorder_.Names().size(), 1u);
  EXPECT_EQ(workers_.Running(), 1);

  // Once the first routine returns and its job ends, the same second command is accepted and shows
  // no further message.
  release.set_value();
  ASSERT_TRUE(WaitForJob());
  c.second(shell);
  FinishWorkers();
  const auto names = recorder_.Names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], c.secondRoutine);
  EXPECT_EQ(window_.Messages().size(), 1u);
}

const auto kMyCourses = [](Shell& s) { s.OnToolbarClick(kButtonMyCourses); };
const auto kDownloadSelected = [](Shell& s) { s.OnDownloadSelectedItem(); };
const auto kDownloadAll = [](Shell& s) { s.OnDownloadAllItem(); };
const auto kContinue = [](Shell& s) { s.OnToolbarClick(kButtonSwitch); };

// In "ContinueAfterRestoreWhileADownloadRuns" the restore setup makes the switch a download start.
// It is refused while the lesson fetch holds the job, then starts downloadCourse once the fetch is
// released.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ShellRefusalTest,
    ::testing::Values(
        RefusalCase{"MyCoursesWhileMyCoursesRuns", kMyCourses, kMyCourses, "fetchMyCourses"},
        RefusalCase{"MyCoursesItemWhileMyCoursesRuns", kMyCourses,
                    [](Shell& s) { s.OnMyCoursesItem(); }, "fetchMyCourses"},
        RefusalCase{"MyCoursesWhileADownloadRuns", kDownloadAll, kMyCourses, "fetchMyCourses"},
        RefusalCase{"DownloadSelectedWhileMyCoursesRuns", kMyCourses, kDownloadSelected,
                    "fetchLessons"},
        RefusalCase{"DownloadSelectedWhileDownloadAllRuns", kDownloadAll, kDownloadSelected,
                    "fetchLessons"},
        RefusalCase{"DownloadAllWhileDownloadSelectedRuns", kDownloadSelected, kDownloadAll,
                    "fetchLessons"},
        RefusalCase{"ContinueAfterRestoreWhileADownloadRuns", kDownloadSelected, kContinue,
                    "downloadCourse"}),
    CaseName);

TEST_F(ShellTest, DownloadWorkerSeesTheRowItWasStartedFor) {
  // The value -99 is a sentinel that no row check could mistake for a real current row.
  std::atomic<int> seen{-99};
  Routines routines;
  routines.fetchLessons = [&] { seen = state_.CurrentRow(); };
  AddRows({"a", "b"});
  window_.Select(1);
  MakeShell(std::move(routines)).OnDownloadSelectedItem();
  FinishWorkers();
  EXPECT_EQ(seen.load(), 1);
}

// A command whose routine is not in the program yet says so and changes nothing.
TEST_F(ShellTest, MissingRoutinesAreReportedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(Shell&)> command;
    std::string command_name;
  };
  const std::vector<Case> cases = {
      {"login button", kToolbar(0), "登录"},
      {"login item", [](Shell& s) { s.OnLoginItem(); }, "登录"},
      {"my courses", kToolbar(1), "我的课程"},
      {"join", kToolbar(2), "加入课程"},
      {"download selected", [](Shell& s) { s.OnDownloadSelectedItem(); }, "下载选中"},
      {"download all", [](Shell& s) { s.OnDownloadAllItem(); }, "下载全部"},
  };
  // Every routine is absent, so each command must fall back to a warning.
  Shell& shell = MakeShell(Routines{});
  AddRows({"a", "b"});
  window_.Select(1);
  // Preset globals, checked after each command to show that a missing routine leaves them
  // untouched.
  state_.SetCurrentRow(5);
  state_.SetDownloadAll(true);
  for (const Case& c : cases) {
    const size_t before = window_.Messages().size();
    c.command(shell);
    const auto messages = window_.Messages();
    ASSERT_EQ(messages.size(), before + 1) << c.name;
    // Each warning is built by NotAvailableText from the command's caption and contains that
    // caption.
    EXPECT_EQ(messages.back().text, NotAvailableText(c.command_name)) << c.name;
    EXPECT_NE(messages.back().text.find(c.command_name), std::string::npos) << c.name;
    EXPECT_EQ(messages.back().title, "提示") << c.name;
    EXPECT_EQ(messages.back().style, kStyleWarning) << c.name;
    EXPECT_EQ(window_.RowCount(), 2) << c.name;
    EXPECT_EQ(state_.CurrentRow(), 5) << c.name;
    EXPECT_TRUE(state_.DownloadAll()) << c.name;
  }
  // No command started a worker.
  EXPECT_EQ(workers_.Running(), 0);
}

TEST_F(ShellTest, MissingSignOutAndContinueAreReported) {
  Shell& shell = MakeShell(Routines{});
  // With the sign-out caption, the sign-in button needs the logout routine, which is absent here.
  window_.SetButtonCaption(kButtonSignIn, kSignOutCaption);
  shell.OnToolbarClick(kButtonSignIn);
  // After a restore, continuing needs the download worker.
  window_.SetButtonEnabled(kButtonSwitch, true);
  window_.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
  window_.SetPaneText(kPaneMessage, "点击继续恢复下载！");
  shell.OnToolbarClick(kButtonSwitch);
  // An exit while a course is being downloaded needs the saving.
  shell.OnToolbarClick(kButtonExit);

  const auto messages = window_.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].text, NotAvailableText("退出"));
  EXPECT_EQ(messages[1].text, NotAvailableText("继续下载"));
  EXPECT_EQ(messages[2].text, NotAvailableText("结束程序"));
  // The refused continue leaves the switch caption and the restore text as they were.
  EXPECT_EQ(window_.ButtonCaption(kButtonSwitch), "继续下载");
  EXPECT_EQ(window_.PaneText(kPaneMessage), "点击继续恢复下载！");
  // Exit with the saving routine absent does not end the window.
  EXPECT_EQ(window_.EndedWith(), std::nullopt);
  // The first exit step comes before anything else.
  EXPECT_EQ(window_.TrayIconRemovals(), 1);
}

// The data folder exists and the list holds a row, yet an exit with the switch disabled writes
// neither the course list nor the resume file before ending with 0.
TEST_F(ShellTest, ExitWithSwitchDisabledWritesNoStateFiles) {
  std::filesystem::create_directories(paths_.DataDir());
  window_.SetButtonEnabled(kButtonSwitch, false);
  AddRows({"a"});
  MakeShell(AllRoutines()).ExitProcedure();
  EXPECT_EQ(window_.EndedWith(), 0);
  EXPECT_FALSE(std::filesystem::exists(paths_.CourseListFile()));
  EXPECT_FALSE(std::filesystem::exists(paths_.ResumeIni()));
}

// The start: folders, the sign-in state from the cookie file, then the restore.
struct StartCase {
  const char* name;
  // The cookie file's contents; nullopt means no file is written.
  std::optional<std::string> cookieFile;  // nothing: no file
  bool dataFolderExists;
  std::string signInState;
  std::string signInCaption;

  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class ShellStartTest : public ShellTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ShellStartTest, RestoresTheSignInState) {
  const StartCase& c = GetParam();
  // Writing a cookie file creates the data folder too, so the folder exists whenever a cookie file
  // does, whatever this flag says.
  if (c.dataFolderExists) std::filesystem::create_directories(paths_.DataDir());
  if (c.cookieFile) {
    std::filesystem::create_directories(paths_.DataDir());
    std::ofstream(paths_.CookieFile(), std::ios::binary) << *c.cookieFile;
  }
  // Set beforehand so the test can show that the start clears the stopped flag.
  state_.SetTaskStopped(true);
  window_.SetPaneText(kPaneMessage, "就绪");

  MakeShell(AllRoutines()).OnMainWindowCreated();

  EXPECT_FALSE(state_.TaskStopped());
  EXPECT_TRUE(std::filesystem::is_directory(paths_.DataDir()));
  EXPECT_TRUE(std::filesystem::is_directory(paths_.DownloadDir()));
  // The cookies are the file's contents as they stand, and an empty string when the file is
  // missing or empty.
  EXPECT_EQ(state_.LoginCookies(), c.cookieFile.value_or(""));
  EXPECT_EQ(window_.PaneText(kPaneLoginState), c.signInState);
  EXPECT_EQ(window_.ButtonCaption(kButtonSignIn), c.signInCaption);
  // The cookies are not tried, and pane 0 is not touched.
  EXPECT_EQ(window_.PaneText(kPaneMessage), "就绪");
  EXPECT_EQ(recorder_.Names(), std::vector<std::string>{"offerRestore"});
  // The sign-in pane already showed the restored state when offerRestore ran.
  EXPECT_EQ(signInStateAtRestore_, c.signInState);
  EXPECT_TRUE(window_.Messages().empty());
}

// "EmptyCookieFile" shows that a cookie file with no contents counts as not signed in, the same as
// having no file.
INSTANTIATE_TEST_SUITE_P(
    Start, ShellStartTest,
    ::testing::Values(StartCase{"NoCookieFile", std::nullopt, false, "未登录", "登录"},
                      StartCase{"NoCookieFileExistingFolders", std::nullopt, true, "未登录",
                                "登录"},
                      StartCase{"EmptyCookieFile", "", true, "未登录", "登录"},
                      StartCase{"Cookies", "sid=abc; uid=42", true, "已登录", "退出"}),
    CaseName);

// Unlike the other commands, a missing restore routine at start shows no warning. The list stays
// empty and the switch stays disabled.
TEST_F(ShellTest, StartWithoutRestoreRoutineLeavesTheListEmpty) {
  MakeShell(Routines{}).OnMainWindowCreated();
  EXPECT_EQ(window_.RowCount(), 0);
  EXPECT_FALSE(window_.ButtonEnabled(kButtonSwitch));
  EXPECT_TRUE(window_.Messages().empty());
}

TEST(ReleaseAtEndTest, DestroysTheEngineAndDropsTextsAndBuffers) {
  SharedState state;
  state.CreateDownloader();
  ASSERT_NE(state.Downloader(), nullptr);
  state.TaskParams().sourceAddress = "http://127.0.0.1/1.flv";
  state.TaskParams().localFile = "/tmp/1.flv";
  state.SetLoginCookies("sid=1");
  // Built with an explicit length of 3, so the leading NUL byte is kept in the resume data.
  state.SetResumeData(std::string("\0\x01\x02", 3));
  state.SetSpeedText("12KB/S");
  // Must destroy the download engine and empty every text and buffer set above.
  ReleaseAtEnd(state);
  EXPECT_EQ(state.Downloader(), nullptr);
  EXPECT_EQ(state.TaskParams().sourceAddress, "");
  EXPECT_EQ(state.TaskParams().localFile, "");
  EXPECT_EQ(state.LoginCookies(), "");
  EXPECT_EQ(state.ResumeData(), "");
  EXPECT_EQ(state.SpeedText(), "");
}

}  // namespace
}  // namespace kestrova
