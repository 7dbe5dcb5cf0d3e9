// The exit on the Qt window, offscreen, while the download worker waits for the window's thread
// (it sets its progress line every pass): the exit blocks that thread, so it must serve the
// worker's call while it waits for the stop, or the stop never comes.
#include <QApplication>
#include <QTest>

#include <optional>
#include <string>

#include "app/qt/main_window.h"
#include "app/shell/program_routines.h"
#include "app/shell/shell.h"
#include "download/download_worker.h"
#include "download/resume_data.h"
#include "qt_test_support.h"
#include "state/files.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace kestrova {

using testing::kHangGuardMs;
using testing::WaitWithoutEvents;

class ExitWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void exitServesTheWorkerWhileItWaits() {
    testing::RangeFileServer server;
    server.SetFile("/v.flv", testing::PatternBytes(500000, 3));
    constexpr std::int64_t kHeldAt = 200000;
    server.QueueFaults({{testing::RangeFaultKind::kHoldAfter, kHeldAt}});
    testing::TempDir run;

    std::optional<int> endedWith;
    StatePaths paths(run.path());
    paths.MakeFolders();
    SharedState state;
    state.CreateDownloader();
    WorkerThreads workers;
    MainWindow window(MainWindowOptions{[] { return true; },
                                        [&endedWith](int exitCode) { endedWith = exitCode; }});
    const Timings timings = testing::ShortTimings();
    const Endpoints endpoints;
    ProgramParts parts{state, window, paths, endpoints, timings, workers};
    Shell shell(state, window, paths, workers, ProgramRoutines(parts));

    // The checks run in here; whatever happens, the window stops serving and the workers are
    // joined before anything goes away.
    const auto checks = [&] {
      window.AppendRow("课程", "http://127.0.0.1/course/1", "未下载");
      ItemEntry lesson{"第1讲", server.Url("/v.flv")};
      QVERIFY(WriteItemList(paths.LessonFile("课程"), {lesson}));
      state.SetCurrentRow(0);
      window.SetButtonEnabled(kButtonSwitch, true);
      workers.Start([&] { DownloadCourse(parts, [] {}); });

      QTRY_VERIFY_WITH_TIMEOUT(state.DoneLength() == kHeldAt, kHangGuardMs);
      // The window's thread stops serving; the worker's next progress line waits for it.
      QVERIFY(WaitWithoutEvents([&] { return window.WaitingCalls() == 1; }));

      shell.ExitProcedure();

      QCOMPARE(endedWith, std::optional<int>(0));
      QVERIFY(state.TaskStopped());
      const auto record = DecodeResumeData(ReadBytesFile(paths.ResumeDataFile()));
      QVERIFY(record.has_value());
      QCOMPARE(record->doneLength, kHeldAt);
      QCOMPARE(ReadBytesFile(paths.ResumeDataFile()), state.ResumeData());
    };
    checks();
    window.EndProgram(0);
    QVERIFY(workers.StopAndJoin(testing::kHangGuard));
    state.ReleaseDownloader();
  }
};

}  // namespace kestrova

QTEST_MAIN(kestrova::ExitWindowTest)
#include "exit_window_qtest.moc"
