// The program's start: the shared state, the main window and its commands, the message loop,
// and the release at the end.
#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "app/qt/login_window.h"
#include "app/qt/main_window.h"
#include "app/shell/program_routines.h"
#include "app/shell/shell.h"
#include "config/endpoints.h"
#include "runtime/shared_state.h"
#include "runtime/timings.h"
#include "runtime/worker_threads.h"
#include "site/login.h"
#include "state/paths.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The window hides to the tray; only the exit command ends the program.
  QApplication::setQuitOnLastWindowClosed(false);

  // The endpoints fixed by the build, then the shared globals with the download engine object and
  // its task record made first. What they hold is released after the message loop (ReleaseAtEnd
  // below).
  const kestrova::Endpoints endpoints = kestrova::ConfiguredEndpoints();
  kestrova::SharedState state;
  kestrova::EngineOptions engineOptions;
  engineOptions.extraCaFile = endpoints.extraCaFile;
  state.CreateDownloader(engineOptions);
  const kestrova::StatePaths paths(kestrova::RunDir());
  const kestrova::Timings timings;
  kestrova::WorkerThreads workers;

  kestrova::MainWindow window;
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
  shell.OnMainWindowCreated();
  window.show();

  const int exitCode = QApplication::exec();

  // The window no longer serves calls, so a worker that touches it gets an empty answer at
  // once, and the engine's transfer is stopped (the object stays until the workers are gone).
  // Workers still busy after a short grace (a request that has not timed out yet) are cut off
  // by ending the process, as the end of the program stops every thread.
  if (kestrova::Download* downloader = state.Downloader()) downloader->Destroy();
  if (!workers.StopAndJoin(std::chrono::milliseconds(1000))) {
    std::fflush(nullptr);
    std::_Exit(exitCode);
  }
  kestrova::ReleaseAtEnd(state);
  return exitCode;
}
