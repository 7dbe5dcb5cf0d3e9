#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/endpoints.h"
#include "runtime/program_parts.h"
#include "support/memory_window.h"
#include "support/wait.h"

// The program's parts as a test holds them: a run folder with its data and download folders,
// the shared state with a download engine, the window in memory, the worker threads and short
// waits. The download worker and the exit and restore run against it headless.
namespace kestrova::testing {

// The program's waits, short.
Timings ShortTimings();
// The engine's waits between tries, short.
EngineOptions ShortEngineOptions();

// Stops and joins `workers` when it goes. Declared after the locals that a test's workers use, it
// joins them before those go, also when a failed ASSERT leaves the test early.
class JoinWorkersAtEnd {
 public:
  explicit JoinWorkersAtEnd(WorkerThreads& workers) : workers_(workers) {}
  ~JoinWorkersAtEnd() { workers_.StopAndJoin(kHangGuard); }
  JoinWorkersAtEnd(const JoinWorkersAtEnd&) = delete;
  JoinWorkersAtEnd& operator=(const JoinWorkersAtEnd&) = delete;

 private:
  WorkerThreads& workers_;
};

class TestProgram {
 public:
  explicit TestProgram(const std::filesystem::path& runFolder);
  // Stops and joins the workers, then releases the engine, as the program's end does.
  ~TestProgram();
  TestProgram(const TestProgram&) = delete;
  TestProgram& operator=(const TestProgram&) = delete;

  // A row of the course list, as the course list command leaves it.
  void AddCourse(const std::string& name);
  // The course's lesson file, as the lesson fetch writes it.
  void WriteLessons(const std::string& course,
                    const std::vector<std::pair<std::string, std::string>>& titlesAndAddresses);
  // What the lesson fetch does before it hands a row over: button 3 enabled.
  void PrepareDownload(int row, bool downloadAll);
  // Starts the download worker of row CurrentRow on a worker thread, as the lesson fetch
  // does; `startFetchLessons` is what it calls in download-all mode.
  void StartDownloadCourse(std::function<void()> startFetchLessons = [] {});
  // Both of the above: the course of `row` alone, or in download-all mode that course and the
  // rows after it.
  void StartCourse(
      int row, bool downloadAll = false, std::function<void()> startFetchLessons = [] {});
  // Waits until no worker runs.
  bool WorkersEnded();

  StatePaths paths;
  SharedState state;
  MemoryWindow window;
  WorkerThreads workers;
  Timings timings = ShortTimings();
  Endpoints endpoints;
  ProgramParts parts{state, window, paths, endpoints, timings, workers};
};

}  // namespace kestrova::testing
