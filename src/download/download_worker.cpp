#include "download/download_worker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "download/resume_marker.h"
#include "state/files.h"
#include "state/item_list.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStateDone = "下载完成";
constexpr std::string_view kCourseDoneMessage = "当前任务下载完成！";
constexpr std::string_view kAllDoneMessage = "全部任务下载完成！";
// A course without lessons to download (its lesson file is missing or empty: the lesson fetch
// was cut short or could not write it) has downloaded nothing, and says so.
constexpr std::string_view kStateNoLessons = "未下载（无课程信息）";
constexpr std::string_view kNoLessonsMessage =
    "当前任务没有课程信息，未下载任何视频！请重新下载该课程";

bool SwitchSaysPause(ProgramParts& parts) {
  return parts.window.ButtonCaption(kButtonSwitch) == kSwitchContinueCaption;
}

bool SwitchSaysRun(ProgramParts& parts) {
  return parts.window.ButtonCaption(kButtonSwitch) == kSwitchStopCaption;
}

// Whether `path` itself is of `type`; a link to something elsewhere is not. A course folder must
// be a folder of its own, since the videos are written by name into it. A video that is a file
// under its final name is complete: the engine gives it that name only when it is whole.
bool HasOwnType(const std::filesystem::path& path, std::filesystem::file_type type) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() == type;
}

bool IsCompleteVideo(const std::filesystem::path& target) {
  return HasOwnType(target, std::filesystem::file_type::regular);
}

std::string WithFailures(std::string_view text, int failures, std::string_view unit) {
  std::string out(text);
  if (failures > 0) out += "（" + std::to_string(failures) + std::string(unit) + "失败）";
  return out;
}

enum class LessonEnd {
  kCompleted,
  kSkipped,        // already complete on disk
  kFailed,         // the engine reported a failure
  kRefused,        // the engine would not start it
  kNoFolder,       // the course folder is missing or a link
  kInterrupted,    // the workers are asked to stop: the program ends
  kMissingBefore,  // before the saved lesson, and not complete on disk
};

// Keeps the unfinished-download marker of one course current while its lessons run: the course
// list at the first lesson start, the keys at each one, the lesson's resume data then and every
// few seconds. The list cannot change while a course job runs (the list's menu and a second job
// are refused), so it is written once. Only the running lesson's own resume data ever reaches
// download.dat, so the marker names the lesson whose record it holds. Nothing is written once the
// workers are asked to stop: from then on the exit writes the marker.
class MarkerKeeper {
 public:
  explicit MarkerKeeper(ProgramParts& parts) : parts_(parts) {}

  void LessonStarted(int lesson) {
    // Read before the lock: the read waits for the window's thread, which may be the exit
    // waiting for the lock.
    std::optional<std::vector<ItemEntry>> rows;
    if (!listWritten_) rows = CourseListRows(parts_.window);
    std::lock_guard lock(parts_.state.MarkerFilesMutex());
    if (parts_.workers.StopRequested()) return;
    SharedState& state = parts_.state;
    if (rows) listWritten_ = WriteItemList(parts_.paths.CourseListFile(), *rows);
    written_.clear();
    // The lesson's own record goes first: a marker never names a lesson beside the record of
    // another one (should it, the record would still only serve its own target).
    WriteResumeDataLocked();
    WriteMarkerKeys(parts_.paths, state.CurrentRow(), lesson, state.DownloadAll());
    lastRefresh_ = Clock::now();
  }

  // A paused lesson's resume data is exactly the stopped transfer's.
  void KeepStopped(const std::string& resumeData) {
    std::lock_guard lock(parts_.state.MarkerFilesMutex());
    if (parts_.workers.StopRequested() || resumeData == written_) return;
    if (WriteBytesFile(parts_.paths.ResumeDataFile(), resumeData)) written_ = resumeData;
  }

  void RefreshIfDue() {
    if (Clock::now() - lastRefresh_ < parts_.timings.resumeDataRefresh) return;
    std::lock_guard lock(parts_.state.MarkerFilesMutex());
    if (parts_.workers.StopRequested()) return;
    WriteResumeDataLocked();
    lastRefresh_ = Clock::now();
  }

 private:
  void WriteResumeDataLocked() {
    Download* downloader = parts_.state.Downloader();
    std::string current;
    if (downloader == nullptr || !downloader->CurrentResumeData(current)) return;
    if (current == written_) return;
    if (WriteBytesFile(parts_.paths.ResumeDataFile(), current)) written_ = std::move(current);
  }

  ProgramParts& parts_;
  bool listWritten_ = false;
  std::string written_;
  Clock::time_point lastRefresh_ = Clock::now();
};

// Shows the progress line and the progress bar from the lengths the engine reported.
void ShowProgress(ProgramParts& parts, int lesson, int lessonCount) {
  SharedState& state = parts.state;
  const std::int64_t total = state.TotalLength();
  const std::int64_t done = state.DoneLength();
  Download* downloader = state.Downloader();
  const std::string speed = SpeedText(downloader != nullptr ? downloader->GetSpeed() : 0);
  state.SetSpeedText(speed);
  parts.window.SetPaneText(kPaneMessage, ProgressLine(lesson, speed, PercentText(done, total)));
  parts.window.ShowProgress(RoundedPercent(done, total), lesson, lessonCount);
}

// The program ends: a running transfer is stopped into ResumeData and TaskStopped set, so the
// exit can save it.
LessonEnd Interrupt(ProgramParts& parts) {
  if (!parts.state.TaskStopped() && PauseTransfer(parts)) parts.state.SetTaskStopped(true);
  return LessonEnd::kInterrupted;
}

// Follows one started lesson pass by pass until it is done: its transfer has ended by itself
// (completed or failed) and the switch does not hold it paused. A pause that finds the
// transfer already ended ends the lesson as the engine reported it.
LessonEnd PollLesson(ProgramParts& parts, MarkerKeeper& marker, int lesson, int lessonCount) {
  SharedState& state = parts.state;
  const Timings& timings = parts.timings;
  bool endedByItself = false;
  for (;;) {
    if (parts.workers.StopRequested()) return Interrupt(parts);
    const bool finished = state.TaskFinished();
    if (finished && !state.TaskStopped() && (endedByItself || !SwitchSaysPause(parts))) break;

    if (SwitchSaysPause(parts) && !state.TaskStopped() && !endedByItself) {
      if (PauseTransfer(parts)) {
        marker.KeepStopped(state.ResumeData());
        parts.workers.SleepUnlessStopped(timings.afterStopOrContinue);
        state.SetTaskStopped(true);
      } else {
        endedByItself = true;  // its end report is on its way
      }
    } else if (SwitchSaysRun(parts) && state.TaskStopped()) {
      // Cleared before the transfer runs again: the exit takes the flag to mean that the
      // transfer is stopped and ResumeData holds its state.
      state.SetTaskStopped(false);
      // Its bytes stay in the partial file for the next download of the course.
      if (!ContinueTransfer(parts)) return LessonEnd::kFailed;
      parts.workers.SleepUnlessStopped(timings.afterStopOrContinue);
    }
    if (state.TotalLength() >= 1 && SwitchSaysRun(parts)) ShowProgress(parts, lesson, lessonCount);
    if (!state.TaskStopped()) marker.RefreshIfDue();
    parts.workers.SleepUnlessStopped(timings.betweenPasses);
    parts.window.ProcessPendingMessages();
  }
  return state.TaskOutcome() == kTaskCompleted ? LessonEnd::kCompleted : LessonEnd::kFailed;
}

LessonEnd DownloadLesson(ProgramParts& parts, MarkerKeeper& marker,
                         const std::filesystem::path& folder, const PlannedLesson& lesson,
                         int lessonCount) {
  if (!HasOwnType(folder, std::filesystem::file_type::directory)) return LessonEnd::kNoFolder;
  if (IsCompleteVideo(lesson.target)) return LessonEnd::kSkipped;
  if (!StartTransfer(parts, lesson.address, PathToUtf8(lesson.target))) return LessonEnd::kRefused;
  marker.LessonStarted(lesson.number);
  if (!parts.workers.SleepUnlessStopped(parts.timings.afterTransferStart)) return Interrupt(parts);
  return PollLesson(parts, marker, lesson.number, lessonCount);
}

// What pane 0 says of a lesson that ended other than completed.
std::string LessonNote(LessonEnd end, const PlannedLesson& lesson,
                       const std::filesystem::path& folder) {
  const std::string which = "第" + std::to_string(lesson.number) + "个视频";
  switch (end) {
    case LessonEnd::kSkipped:
      return which + "已下载完成，跳过：" + lesson.title;
    case LessonEnd::kFailed:
      return which + "下载失败：" + lesson.title;
    case LessonEnd::kRefused:
      return which + "下载失败，没有可用的视频地址：" + lesson.title;
    case LessonEnd::kMissingBefore:
      return which + "未下载完成，重新下载该课程即可补齐：" + lesson.title;
    case LessonEnd::kNoFolder:
      return which + "下载失败，课程文件夹不存在或不是真实的文件夹：" + PathToUtf8(folder);
    default:
      return {};
  }
}

// Courses of the list whose download left lessons missing, by their state column.
int CoursesWithFailures(MainWindowSeam& window) {
  const std::string prefix = std::string(kStateDone) + "（";
  int courses = 0;
  const int rows = window.RowCount();
  for (int row = 0; row < rows; ++row) {
    const std::string state = window.CellText(row, kColumnState);
    if (state.rfind(prefix, 0) == 0 || state == kStateNoLessons) ++courses;
  }
  return courses;
}

// Counts the worker in for as long as it runs.
class RunningWorker {
 public:
  explicit RunningWorker(SharedState& state) : state_(state) { state_.CountDownloadWorker(true); }
  ~RunningWorker() { state_.CountDownloadWorker(false); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

 private:
  SharedState& state_;
};

}  // namespace

double RoundedPercent(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0;
  const double tenths = static_cast<double>(done) / static_cast<double>(total) * 100.0 * 10.0;
  double whole = std::floor(tenths);
  if (tenths - whole + 1e-12 >= 0.5) whole += 1;
  return whole / 10.0;
}

std::string PercentText(std::int64_t done, std::int64_t total) {
  char text[64];
  std::snprintf(text, sizeof text, "%.13g", RoundedPercent(done, total));
  return text;
}

std::string SpeedText(std::int64_t bytes) {
  return std::to_string(std::max<std::int64_t>(bytes, 0) / 1000) + "KB/S";
}

std::string ProgressLine(int lesson, std::string_view speedText, std::string_view percentText) {
  return "进行下载第" + std::to_string(lesson) + "个视频——" + std::string(speedText) + "——已下载" +
         std::string(percentText) + "%";
}

std::vector<PlannedLesson> PlanLessons(const std::filesystem::path& courseFolder,
                                       const std::vector<ItemEntry>& entries) {
  std::vector<PlannedLesson> lessons;
  std::set<std::string> taken;
  int number = 0;
  for (const ItemEntry& entry : entries) {
    const std::string base = SafeFileName(entry.title);
    std::string name = base + ".flv";
    for (int copy = 1; taken.count(name) != 0; ++copy) {
      name = base + "(" + std::to_string(copy) + ").flv";
    }
    taken.insert(name);
    lessons.push_back({++number, entry.title, entry.address, courseFolder / PathFromUtf8(name)});
  }
  return lessons;
}

int OnEngineEvent(SharedState& state, std::int32_t code, std::int32_t /*source*/,
                  std::int32_t value, std::int32_t extra, std::int32_t /*task*/) {
  Download* downloader = state.Downloader();
  switch (code) {
    case kEventTotalLength:
      // The value stops at 2 GiB; the engine knows the whole length.
      state.SetTotalLength(
          std::max<std::int64_t>(value, downloader != nullptr ? downloader->GetTotalLength() : 0));
      if (downloader != nullptr) state.SetDoneLength(downloader->GetDoneLength());
      break;
    case kEventDataArrived:
      if (downloader != nullptr) state.SetDoneLength(downloader->GetDoneLength());
      break;
    case kEventTaskEnded:
      // A stop's report may come after the transfer has been continued: it ends nothing.
      if (extra != kTaskStopped) {
        state.SetTaskOutcome(extra);
        state.SetTaskFinished(true);
      }
      break;
    default:
      break;
  }
  return 0;
}

bool StartTransfer(ProgramParts& parts, std::string_view videoAddress, std::string_view target) {
  SharedState& state = parts.state;
  const int lesson = MarkedLesson(parts.paths);
  TaskParam& params = state.TaskParams();
  params.sourceAddress = videoAddress;
  params.localFile = target;
  params.eventCallback = [&state](std::int32_t code, std::int32_t source, std::int32_t value,
                                  std::int32_t extra, std::int32_t task) {
    return OnEngineEvent(state, code, source, value, extra, task);
  };
  Download* downloader = state.Downloader();
  if (downloader == nullptr) return false;

  std::string resumeData = state.ResumeData();
  if (lesson > 0 && !resumeData.empty()) {
    DeleteMarkerUnlessStopping(state, parts.workers, parts.paths);
    // The saved transfer continues once. The engine continues it only into the target it names
    // and starts any other target afresh; data it cannot read starts nothing, so the lesson
    // starts afresh.
    state.SetResumeData({});
    if (downloader->ResumeTask(params, resumeData)) return true;
  }
  return downloader->AddTask(params);
}

bool PauseTransfer(ProgramParts& parts) {
  SharedState& state = parts.state;
  Download* downloader = state.Downloader();
  std::string resumeData = state.ResumeData();
  if (downloader == nullptr || !downloader->StopTask(resumeData, 2)) return false;
  state.SetResumeData(std::move(resumeData));
  state.SetTaskFinished(false);
  return true;
}

bool ContinueTransfer(ProgramParts& parts) {
  SharedState& state = parts.state;
  state.SetTaskFinished(false);
  Download* downloader = state.Downloader();
  return downloader != nullptr && downloader->ResumeTask(state.TaskParams(), state.ResumeData());
}

void DownloadCourse(ProgramParts& parts, const std::function<void()>& startFetchLessons) {
  SharedState& state = parts.state;
  MainWindowSeam& window = parts.window;
  const RunningWorker running(state);
  if (parts.workers.StopRequested()) return;

  state.SetCurrentLesson(MarkedLesson(parts.paths));
  const int row = state.CurrentRow();
  const std::string course = window.CellText(row, kColumnName);
  const std::filesystem::path folder = parts.paths.CourseFolder(course);
  std::vector<PlannedLesson> lessons;
  // Lessons the lesson file names without a video address: the reading rule leaves their lines
  // out, so they are counted here and the course never reads as done without them.
  int withoutAddress = 0;
  // A row that is not there has no course to download.
  if (!course.empty()) {
    MakeFolder(folder);
    const std::string lessonText = ReadTextFile(parts.paths.LessonFile(course), kItemListLimit);
    lessons = PlanLessons(folder, ParseItemList(lessonText));
    withoutAddress = std::max(0, CountItemLines(lessonText) - static_cast<int>(lessons.size()));
  }
  window.SetCellText(row, kColumnState, kStateDownloading);

  MarkerKeeper marker(parts);
  const int lessonCount = static_cast<int>(lessons.size());
  int failures = withoutAddress;
  if (withoutAddress > 0) {
    window.SetPaneText(kPaneMessage,
                       "有" + std::to_string(withoutAddress) + "节没有视频地址，无法下载");
  }
  for (const PlannedLesson& lesson : lessons) {
    if (lesson.number < state.CurrentLesson()) {
      // Handled before the saved lesson by an earlier run. One whose video is not there failed
      // then: it counts among the missing ones, and the next download of the course fetches it.
      if (!IsCompleteVideo(lesson.target)) {
        ++failures;
        window.SetPaneText(kPaneMessage, LessonNote(LessonEnd::kMissingBefore, lesson, folder));
      }
      continue;
    }
    if (parts.workers.StopRequested()) return;
    state.SetTaskFinished(false);
    state.SetCurrentLesson(lesson.number);
    const LessonEnd end = DownloadLesson(parts, marker, folder, lesson, lessonCount);
    if (end == LessonEnd::kInterrupted) return;
    if (end != LessonEnd::kCompleted && end != LessonEnd::kSkipped) ++failures;
    if (end != LessonEnd::kCompleted)
      window.SetPaneText(kPaneMessage, LessonNote(end, lesson, folder));
    state.SetTotalLength(0);
    state.SetTaskFinished(false);
    // Whatever was kept for this lesson is of no use to the next one.
    state.SetResumeData({});
    window.ProcessPendingMessages();
  }
  if (parts.workers.StopRequested()) return;

  window.HideProgress();
  if (lessons.empty() && withoutAddress == 0) {
    window.SetPaneText(kPaneMessage, kNoLessonsMessage);
    window.SetCellText(row, kColumnState, kStateNoLessons);
  } else {
    window.SetPaneText(kPaneMessage, WithFailures(kCourseDoneMessage, failures, "节"));
    window.SetCellText(row, kColumnState, WithFailures(kStateDone, failures, "节"));
  }
  if (state.DownloadAll()) {
    state.SetCurrentRow(state.CurrentRow() + 1);
    if (state.CurrentRow() != window.RowCount()) {
      // The next course starts from its first lesson: neither this course's lesson number nor
      // its resume data may reach it. Its first lesson marks the download afresh.
      state.SetCurrentLesson(0);
      if (!DeleteMarkerUnlessStopping(state, parts.workers, parts.paths)) return;
      startFetchLessons();
      return;
    }
    const int failedCourses = CoursesWithFailures(window);
    window.SetPaneText(kPaneMessage, WithFailures(kAllDoneMessage, failedCourses, "门课程有视频"));
    state.SetDownloadAll(false);
    state.SetCurrentRow(-1);
  }
  window.SetButtonEnabled(kButtonSwitch, false);
  if (!DeleteMarkerUnlessStopping(state, parts.workers, parts.paths)) return;
  window.Beep();
}

}  // namespace kestrova
