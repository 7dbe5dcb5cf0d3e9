// The program's start: one copy per run folder, the shared state, the main window and its
// commands, the message loop, and the release at the end.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "app/qt/instance_guard.h"
#include "app/qt/login_window.h"
#include "app/qt/main_window.h"
#include "app/qt/message_box.h"
#include "app/qt/program_icon.h"
#include "app/qt/state_folders_check.h"
#include "app/qt/translations.h"
#include "app/shell/program_routines.h"
#include "app/shell/shell.h"
#include "config/endpoints.h"
#include "runtime/shared_state.h"
#include "runtime/timings.h"
#include "runtime/worker_threads.h"
#include "site/login.h"
#include "state/paths.h"

#ifdef KESTROVA_STATUS_HOOK
#include <QLabel>
#include <QTimer>
#endif

namespace {

// The end of the program: how long the workers may take to end, and the engine to let go of its
// transfer (both start at once).
constexpr std::chrono::milliseconds kWorkerGrace{1000};
constexpr std::chrono::milliseconds kEngineEndBound{3000};

std::string AlreadyRunningText(const std::filesystem::path& runFolder) {
  std::string text = "本程序已经在此文件夹中运行：\r\n";
  text += kestrova::PathToUtf8(runFolder);
  text += "\r\n\r\n同一文件夹中同时运行的两个程序会互相覆盖保存的登录信息和下载记录，";
  text += "请使用已经打开的窗口。";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window hides to the tray; only the exit command ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  if (!kestrova::InstallChineseTranslations(app)) {
    std::fprintf(stderr,
                 "Qt's Chinese translations were not found; standard buttons stay English "
                 "(Debian package qt6-translations-l10n)\n");
  }

  // A second copy in the same folder would share data/ with the first: it says so, asks the
  // first to come forward and ends before it makes or writes anything.
  const std::filesystem::path runDir = kestrova::RunDir();
  kestrova::InstanceGuard guard(runDir);
  switch (guard.ClaimFolder()) {
    case kestrova::InstanceGuard::Claim::kHeld:
      break;
    case kestrova::InstanceGuard::Claim::kAlreadyRunning:
      kestrova::ShowMessageBox(AlreadyRunningText(runDir), kestrova::kDefaultMessageTitle,
                               kestrova::kStyleWarning, kestrova::ProgramIcon());
      return 0;
    case kestrova::InstanceGuard::Claim::kUnguarded:
      std::fprintf(stderr, "cannot tell whether another copy runs in this folder: %s\n",
                   guard.ErrorText().toLocal8Bit().constData());
      break;
  }

  // The endpoints fixed by the build, then the shared globals with the download engine object and
  // its task record made first. What they hold is released after the message loop (ReleaseAtEnd
  // below).
  const kestrova::Endpoints endpoints = kestrova::ConfiguredEndpoints();
  kestrova::SharedState state;
  kestrova::EngineOptions engineOptions;
  engineOptions.extraCaFile = endpoints.extraCaFile;
  state.CreateDownloader(engineOptions);
  const kestrova::StatePaths paths(runDir);
  const kestrova::Timings timings;
  kestrova::WorkerThreads workers;

  kestrova::MainWindow window;
  QObject::connect(&guard, &kestrova::InstanceGuard::comeForwardRequested, &window,
                   &kestrova::MainWindow::BringForward);
  kestrova::ProgramParts parts{state, window, paths, endpoints, timings, workers};
  kestrova::Routines routines = kestrova::ProgramRoutines(parts);
  // The login window signs in through Login, on the window's thread.
  routines.loginWindow = [&window, &parts] {
    kestrova::LoginWindow login(
        [&parts](const std::string& account, const std::string& password,
                 const std::function<void()>& closeWindow) {
          kestrova::Login(parts, account, password, closeWindow);
        },
        &window);
    login.exec();
  };
  kestrova::Shell shell(state, window, paths, workers, std::move(routines));
  window.SetShell(&shell);
#ifdef KESTROVA_STATUS_HOOK
  // Test builds only: every new text of status pane 0 goes to stdout as one line, so that a test
  // that drives the window from outside can tell where the program is.
  QTimer statusHook;
  QString lastStatus;
  QObject::connect(&statusHook, &QTimer::timeout, [&window, &lastStatus] {
    const QString text = window.Pane(kestrova::kPaneMessage)->text();
    if (text == lastStatus) return;
    lastStatus = text;
    std::printf("status: %s\n", text.toUtf8().constData());
    std::fflush(stdout);
  });
  statusHook.start(50);
#endif
  shell.OnMainWindowCreated();
  window.show();
  // A folder that takes no files keeps nothing: the user hears it once, at start.
  kestrova::WarnWhenStateCannotBeKept(window, paths);

  const int exitCode = QApplication::exec();

  // The window no longer serves calls, so a worker that touches it gets an empty answer at
  // once. The engine lets go of its transfer (the partial file flushed, its resume data written
  // beside it) while the workers are asked to stop; the object stays until the workers are gone.
  // Both are bounded: whatever still runs after its bound (a request that has not timed out yet,
  // a disk that does not answer) is cut off by ending the process, as the end of the program
  // stops every thread, so the window never goes while the process and its hold on the folder
  // stay. The engine gets its whole bound even when a worker is late: the resume data it writes
  // is worth the wait.
  const auto endBound = std::chrono::steady_clock::now() + kEngineEndBound;
  std::promise<void> engineLetGo;
  std::future<void> engineEnded = engineLetGo.get_future();
  std::thread engineEnd([&state, &engineLetGo] {
    if (kestrova::Download* downloader = state.Downloader()) downloader->Destroy();
    engineLetGo.set_value();
  });
  const bool workersEnded = workers.StopAndJoin(kWorkerGrace);
  const bool engineLetGoInTime = engineEnded.wait_until(endBound) == std::future_status::ready;
  if (!workersEnded || !engineLetGoInTime) {
    engineEnd.detach();
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  engineEnd.join();
  kestrova::ReleaseAtEnd(state);
  return exitCode;
}
