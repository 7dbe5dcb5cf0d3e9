// A test-only program for the crash test: the shell and the download worker headless, with the
// window in memory, on a run folder given on the command line.
//
//   crash_child download RUN_FOLDER VIDEO_ADDRESS   starts a course of one lesson and downloads
//                                                   until it is killed
//   crash_child continue RUN_FOLDER                 answers the start's question with OK, clicks
//                                                   continue and waits for the course's end;
//                                                   exit code 0 when it ended "下载完成"
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app/shell/program_routines.h"
#include "app/shell/shell.h"
#include "support/test_program.h"

namespace {

using kestrova::testing::TestProgram;

constexpr std::string_view kCourse = "崩溃课程";

int Download(TestProgram& program, kestrova::Shell& shell, const std::string& address) {
  shell.OnMainWindowCreated();
  if (!program.window.Messages().empty()) return 2;  // no marker expected before the first run
  program.AddCourse(std::string(kCourse));
  program.WriteLessons(std::string(kCourse), {{"第1讲", address}});
  // What the lesson fetch does before it hands the course over.
  program.StartCourse(0);
  std::puts("started");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int Continue(TestProgram& program, kestrova::Shell& shell) {
  program.window.ScriptAnswers({kestrova::kAnswerOk});
  shell.OnMainWindowCreated();
  const auto messages = program.window.Messages();
  if (messages.size() != 1 || messages[0].text != "存在未完成的下载项目 是否恢复下载！") return 3;
  shell.OnToolbarClick(kestrova::kButtonSwitch);
  if (!kestrova::testing::WaitUntil(
          [&] { return !program.window.ButtonEnabled(kestrova::kButtonSwitch); }) ||
      !program.WorkersEnded()) {
    return 4;
  }
  const std::string state = program.window.CellText(0, kestrova::kColumnState);
  std::printf("%s\n", state.c_str());
  return state == "下载完成" ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 1;
  const std::string mode = argv[1];
  TestProgram program{std::filesystem::path(argv[2])};
  kestrova::Shell shell(program.state, program.window, program.paths, program.workers,
                        kestrova::ProgramRoutines(program.parts));
  if (mode == "download" && argc == 4) return Download(program, shell, argv[3]);
  if (mode == "continue") return Continue(program, shell);
  return 1;
}
