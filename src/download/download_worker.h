#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/program_parts.h"
#include "state/item_list.h"

// The download worker: the lessons of one course, one after another, into the course's folder
// under download. It hands each lesson to the engine, follows the engine's reports, shows
// progress and speed in pane 0 and the progress bar, obeys the switch (toolbar button 3), keeps
// the unfinished-download marker current while a lesson runs, and in download-all mode hands the
// next row to the lesson fetch.
//
// Threads: DownloadCourse, StartTransfer, PauseTransfer and ContinueTransfer run on the worker's
// own thread; OnEngineEvent runs on the engine's thread and only writes the shared state.
namespace kestrova {

// Downloads the course in row CurrentRow. Runs on a worker thread of its own; in download-all
// mode, after the course, it advances CurrentRow and calls `startFetchLessons`, which starts the
// lesson fetch of that row on a new worker thread. Returns at once, writing nothing, once the
// workers are asked to stop (a running transfer is stopped into ResumeData first and
// TaskStopped set, for the exit to save).
void DownloadCourse(ProgramParts& parts, const std::function<void()>& startFetchLessons);

// Hands one lesson to the engine: from ResumeData when the marker's lesson is above 0, resume
// data is there and it describes this very target (the marker is dropped at that moment and
// ResumeData used up); afresh otherwise. True when the engine took the transfer, so that an end
// report will come; false when it refused it (no usable address, the engine gone).
bool StartTransfer(ProgramParts& parts, std::string_view videoAddress, std::string_view target);

// The engine's event callback: the total length (code 3), data arrival (16) and the end of a
// transfer that completed or failed (4). The end report of a stop is not an end of the lesson:
// the worker has stopped it itself and knows it. Returns 0.
int OnEngineEvent(SharedState& state, std::int32_t code, std::int32_t source, std::int32_t value,
                  std::int32_t extra, std::int32_t task);

// Stops the running transfer into ResumeData. False when there was none to stop (it has just
// ended by itself: its end report comes as it would have).
bool PauseTransfer(ProgramParts& parts);
// Continues the stopped transfer from ResumeData. False when the engine refuses it.
bool ContinueTransfer(ProgramParts& parts);

// The progress line: "进行下载第" + lesson + "个视频——" + speed + "——已下载" + percent + "%".
std::string ProgressLine(int lesson, std::string_view speedText, std::string_view percentText);
// `done` of `total` in percent, rounded to one decimal with halves up (0 while the total is not
// known), and written in the shortest form ("45", "45.3", "100").
double RoundedPercent(std::int64_t done, std::int64_t total);
std::string PercentText(std::int64_t done, std::int64_t total);
// Bytes received during a pass, in whole kilobytes (1000 bytes): "1KB/S" for 1999.
std::string SpeedText(std::int64_t bytes);

// One lesson of a course: its 1-based number, its title and video address from the lesson file,
// and the file it is saved as.
struct PlannedLesson {
  int number = 0;
  std::string title;
  std::string address;
  std::filesystem::path target;
};
// The lessons of a lesson list with their files in `courseFolder`: title + ".flv", the title
// made safe. Two lessons whose titles give the same name are told apart as the engine would on
// a first download, "name(1).flv" for the second: so a lesson is never taken for another one
// that happens to carry its title.
std::vector<PlannedLesson> PlanLessons(const std::filesystem::path& courseFolder,
                                       const std::vector<ItemEntry>& entries);

}  // namespace kestrova
