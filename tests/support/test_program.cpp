/*
 * Builds the headless program that a test drives: short program timings and short engine retry
 * waits, a run folder whose folders are made before the engine is created, and helpers that set up
 * a course row, its lesson file and the switch button the way the lesson fetch leaves them. The
 * download worker then runs on a worker thread against these parts. The destructor joins the
 * workers before it releases the engine, so no joined worker is still running when the engine
 * goes.
 */
#include "support/test_program.h"

#include <gtest/gtest.h>

#include <thread>

#include "download/download_worker.h"
#include "state/item_list.h"

namespace kestrova::testing {

Timings ShortTimings() {
  Timings timings;
  timings.afterStopOrContinue = Timings::Duration(10);
  timings.afterTransferStart = Timings::Duration(10);
  timings.betweenPasses = Timings::Duration(10);
  timings.resumeDataRefresh = Timings::Duration(30);
  timings.afterLessonsFetched = Timings::Duration(10);
  // Long enough for any worker to confirm its stop: a hang guard, never a measure.
  timings.exitStopChecks = 3000;
  timings.exitStopCheckInterval = Timings::Duration(10);
  return timings;
}

EngineOptions ShortEngineOptions() {
  EngineOptions options;
  // Two retries with waits of 10 to 40 ms keep tests that provoke failed downloads short.
  options.retryLimit = 2;
  options.firstRetryWaitMs = 10;
  options.longestRetryWaitMs = 40;
  return options;
}

TestProgram::TestProgram(const std::filesystem::path& runFolder) : paths(runFolder) {
  paths.MakeFolders();
  state.CreateDownloader(ShortEngineOptions());
}

TestProgram::~TestProgram() {
  // Workers are stopped and joined first, so none is still running when the engine is released.
  workers.StopAndJoin(kHangGuard);
  state.ReleaseDownloader();
}

void TestProgram::AddCourse(const std::string& name) {
  // The address numbers rows from 1 by the row count before the append, so the first course gets
  // ".../course/1" and the second ".../course/2"; the third argument is the row's status text as
  // the course list leaves it.
  window.AppendRow(name, "http://127.0.0.1/course/" + std::to_string(window.RowCount() + 1),
                   "未下载");
}

void TestProgram::WriteLessons(
    const std::string& course,
    const std::vector<std::pair<std::string, std::string>>& titlesAndAddresses) {
  std::vector<ItemEntry> entries;
  for (const auto& [title, address] : titlesAndAddresses) entries.push_back({title, address});
  // EXPECT rather than ASSERT, so a failed write is reported and the test carries on.
  EXPECT_TRUE(WriteItemList(paths.LessonFile(course), entries));
}

void TestProgram::PrepareDownload(int row, bool downloadAll) {
  state.SetCurrentRow(row);
  state.SetDownloadAll(downloadAll);
  window.SetButtonEnabled(kButtonSwitch, true);
  window.SetButtonCaption(kButtonSwitch, kSwitchStopCaption);
}

void TestProgram::StartDownloadCourse(std::function<void()> startFetchLessons) {
  // The callback is moved into the lambda, which runs DownloadCourse on this object's parts; the
  // object must therefore outlive the worker, which its destructor ensures by joining.
  workers.Start([this, next = std::move(startFetchLessons)] { DownloadCourse(parts, next); });
}

void TestProgram::StartCourse(int row, bool downloadAll, std::function<void()> startFetchLessons) {
  PrepareDownload(row, downloadAll);
  StartDownloadCourse(std::move(startFetchLessons));
}

bool TestProgram::WorkersEnded() {
  // Polls the running count until it is zero; false when workers still run after the hang guard.
  return WaitUntil([this] { return workers.Running() == 0; });
}

}  // namespace kestrova::testing
