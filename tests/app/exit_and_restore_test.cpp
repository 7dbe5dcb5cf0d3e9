// Saving at the exit and restoring at the start, through the shell's commands and the program's
// routines, headless: the window in memory, a real engine and download worker, a loopback video
// server and real files in a temporary run folder. A second program on the same run folder
// plays the next start.
#include "app/shell/exit_and_restore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/program_routines.h"
#include "app/shell/shell.h"
#include "download/download_worker.h"
#include "download/resume_data.h"
#include "download/resume_marker.h"
#include "state/disk_text.h"
#include "state/files.h"
#include "state/item_list.h"
#include "state/resume_ini.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::FileBytes;
using testing::PatternBytes;
using testing::PutFileBytes;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestProgram;
using testing::WaitUntil;

// One run of the program: its parts and its shell, joined as the program joins them.
struct ProgramRun {
  explicit ProgramRun(const fs::path& runFolder)
      : program(runFolder),
        shell(program.state, program.window, program.paths, program.workers,
              ProgramRoutines(program.parts)) {}

  std::string Ini(const char* key) {
    return ReadIniValue(program.paths.ResumeIni(), kResumeSection, key, "(none)");
  }

  TestProgram program;
  Shell shell;
};

class ExitAndRestoreTest : public ::testing::Test {
 protected:
  ExitAndRestoreTest() { server_.SetFile("/v1.flv", video_); }

  // A course of one lesson downloading in row 0, held after `heldAt` bytes.
  void StartHeldDownload(ProgramRun& run, std::int64_t heldAt) {
    run.program.AddCourse("课程甲");
    run.program.WriteLessons("课程甲", {{"第1讲", server_.Url("/v1.flv")}});
    server_.QueueFaults({{RangeFaultKind::kHoldAfter, heldAt}});
    run.program.StartCourse(0);
    ASSERT_TRUE(WaitUntil([&] { return run.program.state.DoneLength() == heldAt; }));
  }

  // The next start: the question is answered OK, the user clicks continue, and the lesson runs
  // to its end.
  void ContinueAtNextStart(std::int64_t savedAt) {
    ProgramRun next(run_.path());
    next.program.window.ScriptAnswers({kAnswerOk});
    next.shell.OnMainWindowCreated();
    ASSERT_EQ(next.program.window.Messages().size(), 1u);
    EXPECT_EQ(next.program.window.Messages()[0].text, "存在未完成的下载项目 是否恢复下载！");
    EXPECT_EQ(next.program.window.Messages()[0].style, kStyleOkCancel);
    EXPECT_EQ(next.program.window.PaneText(kPaneMessage), "点击继续恢复下载！");
    EXPECT_EQ(next.program.window.CellText(0, kColumnName), "课程甲");

    next.shell.OnToolbarClick(kButtonSwitch);
    ASSERT_TRUE(WaitUntil([&] { return !next.program.window.ButtonEnabled(kButtonSwitch); }));
    ASSERT_TRUE(next.program.WorkersEnded());
    EXPECT_EQ(Sha256OfFile(next.program.paths.VideoFile("课程甲", "第1讲")), Sha256Hex(video_));
    EXPECT_EQ(server_.Requests().back().range, "bytes=" + std::to_string(savedAt) + "-");
    EXPECT_EQ(next.program.window.CellText(0, kColumnState), "下载完成");
    EXPECT_FALSE(fs::exists(next.program.paths.ResumeIni()));
  }

  const std::string video_ = PatternBytes(600000, 5);
  RangeFileServer server_;
  TempDir run_;
};

// Paused by the user, then the exit: list, keys and the paused transfer's resume data are
// written and the program ends at once; the next start continues the lesson.
TEST_F(ExitAndRestoreTest, ExitWhilePausedSavesAndTheNextStartContinues) {
  std::string paused;
  {
    ProgramRun run(run_.path());
    StartHeldDownload(run, 250000);
    run.shell.OnToolbarClick(kButtonSwitch);
    EXPECT_EQ(run.program.window.PaneText(kPaneMessage), "下载任务已停止");
    ASSERT_TRUE(WaitUntil([&] { return run.program.state.TaskStopped(); }));
    paused = run.program.state.ResumeData();

    run.shell.OnToolbarClick(kButtonExit);
    EXPECT_EQ(run.program.window.EndedWith(), 0);
    // The caption already read "继续下载": the exit leaves pane 0 alone.
    EXPECT_EQ(run.program.window.PaneText(kPaneMessage), "下载任务已停止");
    EXPECT_EQ(FileBytes(run.program.paths.CourseListFile()),
              "n=1&t=\xBF\xCE\xB3\xCC\xBC\xD7&u=http://127.0.0.1/course/1\r\n");
    EXPECT_EQ(run.Ini("m"), "1");
    EXPECT_EQ(run.Ini("n"), "1");
    EXPECT_EQ(run.Ini("alldowndload"), "假");
    EXPECT_EQ(FileBytes(run.program.paths.ResumeDataFile()), paused);
    ASSERT_TRUE(run.program.WorkersEnded());
  }
  const auto record = DecodeResumeData(paused);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->doneLength, 250000);
  ContinueAtNextStart(250000);
}

// The exit while a lesson runs: the worker stops the transfer, the exit saves its resume data
// and ends; the next start continues it to a correct file.
TEST_F(ExitAndRestoreTest, ExitWhileALessonRunsSavesItAndTheNextStartContinues) {
  {
    ProgramRun run(run_.path());
    StartHeldDownload(run, 300000);
    run.shell.OnToolbarClick(kButtonExit);
    EXPECT_EQ(run.program.window.EndedWith(), 0);
    EXPECT_TRUE(run.program.state.TaskStopped());
    EXPECT_EQ(run.program.window.ButtonCaption(kButtonSwitch), "继续下载");
    EXPECT_EQ(run.program.window.PaneText(kPaneMessage), "正在结束程序！");
    EXPECT_EQ(run.Ini("n"), "1");
    const auto record = DecodeResumeData(FileBytes(run.program.paths.ResumeDataFile()));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->doneLength, 300000);
    ASSERT_TRUE(run.program.WorkersEnded());
    // Nothing written after the exit: the worker stopped without a word to the state files.
    EXPECT_TRUE(fs::exists(run.program.paths.ResumeIni()));
  }
  ContinueAtNextStart(300000);
}

// The exit just after a continue, while the worker still waits after it: the transfer runs
// again, so the exit waits for the worker to stop it and saves that stop's resume data, never
// the pause's.
TEST_F(ExitAndRestoreTest, ExitJustAfterAContinueSavesTheRunningTransfer) {
  ProgramRun run(run_.path());
  // Waits after a stop and a continue long enough for the exit to come within the second one.
  run.program.timings.afterStopOrContinue = std::chrono::seconds(2);
  StartHeldDownload(run, 100000);
  server_.QueueFaults({{RangeFaultKind::kHoldAfter, 150000}});  // the continued transfer
  run.shell.OnToolbarClick(kButtonSwitch);
  ASSERT_TRUE(WaitUntil([&] { return run.program.state.TaskStopped(); }));
  run.shell.OnToolbarClick(kButtonSwitch);
  ASSERT_TRUE(WaitUntil([&] { return run.program.state.DoneLength() == 250000; }));
  EXPECT_FALSE(run.program.state.TaskStopped()) << "the transfer runs again";

  run.shell.OnToolbarClick(kButtonExit);
  EXPECT_EQ(run.program.window.EndedWith(), 0);
  const auto record = DecodeResumeData(FileBytes(run.program.paths.ResumeDataFile()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->doneLength, 250000);
  ASSERT_TRUE(run.program.WorkersEnded());
}

// The window in memory, but busy as the real window's thread is busy in the exit: a worker that
// reads the list's rows waits until that thread lets pending messages be processed.
class BusyWindow : public testing::MemoryWindow {
 public:
  // The calling thread plays the window's thread from now on.
  void BecomeWindowThread() {
    std::lock_guard lock(mutex_);
    windowThread_ = std::this_thread::get_id();
  }
  int RowCount() override {
    std::unique_lock lock(mutex_);
    if (busy_ && std::this_thread::get_id() != windowThread_) {
      ++waiting_;
      const std::uint64_t seen = served_;
      served_changed_.wait(lock, [&] { return served_ != seen; });
      --waiting_;
    }
    lock.unlock();
    return MemoryWindow::RowCount();
  }
  void ProcessPendingMessages() override {
    {
      std::lock_guard lock(mutex_);
      ++served_;
    }
    served_changed_.notify_all();
    MemoryWindow::ProcessPendingMessages();
  }
  int Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  // Busy no longer: every call waiting, and every later one, goes on.
  void LetGo() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      ++served_;
    }
    served_changed_.notify_all();
  }

 private:
  bool busy_ = true;
  std::thread::id windowThread_;
  std::mutex mutex_;
  std::condition_variable served_changed_;
  std::uint64_t served_ = 0;
  int waiting_ = 0;
};

// The exit comes just as a lesson starts and the worker reads the rows for the marker, waiting
// for the window's thread: the exit serves it and ends with the lesson saved, instead of both
// waiting for each other.
TEST_F(ExitAndRestoreTest, ExitWhileTheWorkerWaitsForTheWindowAtALessonsStart) {
  TestProgram program(run_.path());
  BusyWindow window;
  ProgramParts parts{program.state,     window,          program.paths,
                     program.endpoints, program.timings, program.workers};
  Shell shell(program.state, window, program.paths, program.workers, ProgramRoutines(parts));

  // The checks run in here; whatever happens, the window lets the worker go and the worker is
  // joined before the window and the parts it uses go.
  const auto checks = [&] {
    window.AppendRow("课程甲", "http://127.0.0.1/course/1", "未下载");
    program.WriteLessons("课程甲", {{"第1讲", server_.Url("/v1.flv")}});
    server_.QueueFaults({{RangeFaultKind::kHoldAfter, 100000}});
    program.state.SetCurrentRow(0);
    window.SetButtonEnabled(kButtonSwitch, true);
    program.workers.Start([&] { DownloadCourse(parts, [] {}); });
    ASSERT_TRUE(WaitUntil([&] { return window.Waiting() == 1; }));

    auto exit = std::async(std::launch::async, [&] {
      window.BecomeWindowThread();
      shell.ExitProcedure();
    });
    const bool ended = exit.wait_for(testing::kHangGuard) == std::future_status::ready;
    if (!ended) window.LetGo();  // lets both go, so the test can end
    ASSERT_TRUE(ended);
    EXPECT_EQ(window.EndedWith(), 0);
    EXPECT_TRUE(program.state.TaskStopped());
    EXPECT_EQ(ReadIniValue(program.paths.ResumeIni(), kResumeSection, kResumeLessonKey), "1");
    EXPECT_EQ(FileBytes(program.paths.ResumeDataFile()), program.state.ResumeData());
    ASSERT_TRUE(program.WorkersEnded());
  };
  checks();
  window.LetGo();
  EXPECT_TRUE(program.workers.StopAndJoin(testing::kHangGuard));
}

// With no download worker running (a lesson fetch that failed), there is nothing to wait for:
// the exit saves list and keys and ends.
TEST_F(ExitAndRestoreTest, ExitWithoutADownloadWorkerEnds) {
  ProgramRun run(run_.path());
  run.program.AddCourse("课程甲");
  run.program.AddCourse("课程乙");
  run.program.PrepareDownload(1, true);
  run.program.state.SetCurrentLesson(0);
  run.shell.OnToolbarClick(kButtonExit);
  EXPECT_EQ(run.program.window.EndedWith(), 0);
  EXPECT_EQ(run.program.window.ButtonCaption(kButtonSwitch), "继续下载");
  EXPECT_EQ(run.program.window.PaneText(kPaneMessage), "正在结束程序！");
  EXPECT_EQ(ReadItemList(run.program.paths.CourseListFile()).size(), 2u);
  EXPECT_EQ(run.Ini("m"), "2");
  EXPECT_EQ(run.Ini("n"), "0");
  EXPECT_EQ(run.Ini("alldowndload"), "真");
  EXPECT_FALSE(fs::exists(run.program.paths.ResumeDataFile()));
}

// What a saved marker gives back at the next start, by the answer and the saved keys.
struct RestoreCase {
  const char* name;
  int answer;
  std::string m;
  bool all;                       // "alldowndload" holds the marker's true
  std::vector<std::string> rows;  // course names restored
  bool markerKept;

  friend void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }
};

class RestoreTest : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(RestoreTest, RowsSwitchAndFiles) {
  const RestoreCase& c = GetParam();
  TempDir folder;
  ProgramRun run(folder.path());
  std::vector<ItemEntry> entries;
  for (int i = 1; i <= 5; ++i) {
    entries.push_back({"课程" + std::to_string(i), "http://127.0.0.1/course/" + std::to_string(i)});
  }
  ASSERT_TRUE(WriteItemList(run.program.paths.CourseListFile(), entries));
  PutFileBytes(run.program.paths.ResumeIni(),
               "[download]\r\nm=" + c.m + "\r\nn=4\r\nalldowndload=" +
                   TextToDiskBytes(c.all ? kIniTrue : kIniFalse) + "\r\n");
  PutFileBytes(run.program.paths.ResumeDataFile(), std::string("saved\0record", 12));
  run.program.window.ScriptAnswers({c.answer});

  run.shell.OnMainWindowCreated();

  std::vector<std::string> names;
  for (const auto& row : run.program.window.Rows()) {
    names.push_back(row[kColumnName]);
    EXPECT_EQ(row[kColumnAddress], "http://127.0.0.1/course/" + row[kColumnName].substr(6));
    EXPECT_EQ(row[kColumnState], "未下载");
  }
  EXPECT_EQ(names, c.rows);
  EXPECT_EQ(fs::exists(run.program.paths.ResumeIni()), c.markerKept);
  EXPECT_EQ(fs::exists(run.program.paths.ResumeDataFile()), c.markerKept);
  EXPECT_EQ(run.program.window.ButtonEnabled(kButtonSwitch), c.markerKept);
  if (c.markerKept) {
    EXPECT_EQ(run.program.window.ButtonCaption(kButtonSwitch), "继续下载");
    EXPECT_EQ(run.program.window.PaneText(kPaneMessage), "点击继续恢复下载！");
    EXPECT_EQ(run.program.state.CurrentRow(), 0);
    EXPECT_EQ(run.program.state.DownloadAll(), c.all);
    EXPECT_EQ(run.program.state.ResumeData(), std::string("saved\0record", 12));
  } else {
    EXPECT_EQ(run.program.window.PaneText(kPaneMessage), "就绪");
    EXPECT_EQ(run.program.state.ResumeData(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Start, RestoreTest,
    ::testing::Values(
        RestoreCase{"OkRowThreeOnly", kAnswerOk, "3", false, {"课程3"}, true},
        RestoreCase{"OkRowThreeAndAfter", kAnswerOk, "3", true, {"课程3", "课程4", "课程5"}, true},
        RestoreCase{"OkMissingRowWithAll",
                    kAnswerOk,
                    "0",
                    true,
                    {"课程1", "课程2", "课程3", "课程4", "课程5"},
                    true},
        RestoreCase{"OkMissingRowAlone", kAnswerOk, "0", false, {}, true},
        RestoreCase{"OkRowBeyondTheList", kAnswerOk, "6", true, {}, true},
        RestoreCase{"CancelDropsTheMarker", kAnswerCancel, "3", true, {}, false}),
    testing::CaseName);

// No marker, or a folder in its place: no question.
TEST_F(ExitAndRestoreTest, NoMarkerNoQuestion) {
  ProgramRun run(run_.path());
  run.shell.OnMainWindowCreated();
  fs::create_directory(run.program.paths.ResumeIni());
  run.shell.OnMainWindowCreated();
  EXPECT_TRUE(run.program.window.Messages().empty());
  EXPECT_FALSE(run.program.window.ButtonEnabled(kButtonSwitch));
  EXPECT_EQ(run.program.window.RowCount(), 0);
}

// An exit after a restore that was not continued keeps the saved lesson and ends; the saved
// resume data stays as it was.
TEST_F(ExitAndRestoreTest, ExitAfterARestoreNotContinuedKeepsTheLesson) {
  ProgramRun run(run_.path());
  ASSERT_TRUE(WriteItemList(run.program.paths.CourseListFile(),
                            {{"课程1", "http://127.0.0.1/1"}, {"课程2", "http://127.0.0.1/2"}}));
  ASSERT_TRUE(WriteMarkerKeys(run.program.paths, 1, 4, false));
  PutFileBytes(run.program.paths.ResumeDataFile(), "saved record");
  run.program.window.ScriptAnswers({kAnswerOk});
  run.shell.OnMainWindowCreated();
  ASSERT_EQ(run.program.window.RowCount(), 1);

  run.shell.OnToolbarClick(kButtonExit);
  EXPECT_EQ(run.program.window.EndedWith(), 0);
  EXPECT_EQ(run.Ini("n"), "4");
  EXPECT_EQ(run.Ini("m"), "1");
  EXPECT_EQ(ReadItemList(run.program.paths.CourseListFile()),
            (std::vector<ItemEntry>{{"课程2", "http://127.0.0.1/2"}}));
  EXPECT_EQ(FileBytes(run.program.paths.ResumeDataFile()), "saved record");
}

// A fresh download command after a restore that was not continued (or after a killed program)
// starts its courses from their first lessons: the lesson the old marker names belongs to the
// download that was left, not to this one.
TEST_F(ExitAndRestoreTest, AFreshDownloadCommandStartsFromTheFirstLesson) {
  struct Case {
    const char* name;
    void (Shell::*command)();
    std::vector<int> rowsDownloaded;
  };
  const Case cases[] = {
      {"download selected", &Shell::OnDownloadSelectedItem, {1}},
      {"download all", &Shell::OnDownloadAllItem, {0, 1}},
  };
  const std::vector<std::string> courses = {"课程甲", "课程乙"};
  std::vector<std::string> videos;
  for (int n = 1; n <= 3; ++n) {
    videos.push_back(PatternBytes(50000, static_cast<unsigned>(n) + 10));
    server_.SetFile("/l" + std::to_string(n) + ".flv", videos.back());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    TestProgram program(folder.path());
    for (const std::string& course : courses) {
      program.AddCourse(course);
      program.WriteLessons(course, {{"第1讲", server_.Url("/l1.flv")},
                                    {"第2讲", server_.Url("/l2.flv")},
                                    {"第3讲", server_.Url("/l3.flv")}});
    }
    // The marker of 课程甲 at its third lesson, as the restore found it and left it on disk.
    ASSERT_TRUE(WriteMarkerKeys(program.paths, 0, 3, false));
    PutFileBytes(program.paths.ResumeDataFile(), "saved record");
    // The lesson files are in place: the lesson fetch's link hands its row on at once.
    Routines routines;
    JoinCourseChain(
        routines, program.parts,
        [](ProgramParts&, const std::function<void()>& handOver) { handOver(); }, DownloadCourse);
    Shell shell(program.state, program.window, program.paths, program.workers, routines);
    const testing::JoinWorkersAtEnd joinFirst(program.workers);
    program.window.Select(1);

    (shell.*c.command)();
    ASSERT_TRUE(testing::WaitForNoJob(program.state));
    for (int row : c.rowsDownloaded) {
      const std::string& course = courses[static_cast<size_t>(row)];
      EXPECT_EQ(program.window.CellText(row, kColumnState), "下载完成") << course;
      for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(Sha256OfFile(program.paths.VideoFile(course, "第" + std::to_string(n) + "讲")),
                  Sha256Hex(videos[static_cast<size_t>(n - 1)]))
            << course << " " << n;
      }
    }
    EXPECT_FALSE(fs::exists(program.paths.ResumeIni()));
    EXPECT_FALSE(fs::exists(program.paths.ResumeDataFile()));
  }
}

}  // namespace
}  // namespace kestrova
