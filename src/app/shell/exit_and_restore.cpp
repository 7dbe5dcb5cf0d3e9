/*
 * Saves a running download at the exit and brings it back at the next start, acting only through
 * the window seam, the shared state and the state files. SaveAndEnd pauses the switch, writes the
 * list and marker keys, then waits a bounded number of checks for the download worker before
 * ending the program; OfferRestore and RestoreAtStart read those files back at start.
 */
#include "app/shell/exit_and_restore.h"

#include <mutex>
#include <thread>

#include "download/resume_marker.h"
#include "state/files.h"
#include "state/item_list.h"
#include "state/resume_ini.h"

namespace kestrova {
namespace {

constexpr std::string_view kEnding = "正在结束程序！";
constexpr std::string_view kRestoreQuestion = "存在未完成的下载项目 是否恢复下载！";

}  // namespace

void SaveAndEnd(ProgramParts& parts) {
  SharedState& state = parts.state;
  MainWindowSeam& window = parts.window;
  // Only a running download is paused: the switch's caption is what the worker reads as its pause
  // signal.
  if (window.ButtonCaption(kButtonSwitch) == kSwitchStopCaption) {
    window.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
    window.SetPaneText(kPaneMessage, kEnding);
  }
  const std::vector<ItemEntry> rows = CourseListRows(window);
  {
    std::lock_guard lock(state.MarkerFilesMutex());
    parts.workers.RequestStop();
    WriteItemList(parts.paths.CourseListFile(), rows);
    WriteMarkerKeys(parts.paths, state.CurrentRow(), state.CurrentLesson(), state.DownloadAll());
  }
  // The worker stops its transfer into ResumeData and then sets TaskStopped, or ends without a
  // transfer to stop. Whatever it waits for on the window's thread is served meanwhile.
  for (int check = 0; check < parts.timings.exitStopChecks; ++check) {
    // The first check does not wait, so a worker that has already stopped or ended lets the
    // program end at once.
    if (check > 0) {
      window.ProcessPendingMessages();
      std::this_thread::sleep_for(parts.timings.exitStopCheckInterval);
    }
    // Read before the flag: a worker sets the flag before it ends.
    const bool workerGone = !state.DownloadWorkerRunning();
    if (state.TaskStopped()) {
      WriteBytesFile(parts.paths.ResumeDataFile(), state.ResumeData());
      break;
    }
    if (workerGone) break;
  }
  window.EndProgram(0);
}

void OfferRestore(ProgramParts& parts) {
  if (!FileExists(parts.paths.ResumeIni())) return;
  if (parts.window.ShowMessage(kRestoreQuestion, kDefaultMessageTitle, kStyleOkCancel) ==
      kAnswerOk) {
    RestoreAtStart(parts);
  } else {
    DeleteMarker(parts.paths);
  }
}

void RestoreAtStart(ProgramParts& parts) {
  SharedState& state = parts.state;
  MainWindowSeam& window = parts.window;
  const std::filesystem::path ini = parts.paths.ResumeIni();
  state.SetResumeData(ReadBytesFile(parts.paths.ResumeDataFile()));
  const int savedRow = LeadingInteger(ReadIniValue(ini, kResumeSection, kResumeRowKey, "0"));
  const std::vector<ItemEntry> entries = ReadItemList(parts.paths.CourseListFile());
  const bool all = ReadIniValue(ini, kResumeSection, kResumeAllKey) == kIniTrue;
  state.SetDownloadAll(all);
  // Rows are numbered from 1. With savedRow 3 and all false, only row 3 comes back; with all true,
  // rows 3 to the end do; a savedRow of 0 (the default) with all false brings back none.
  for (int i = 1; i <= static_cast<int>(entries.size()); ++i) {
    if (i < savedRow || (!all && i != savedRow)) continue;
    const ItemEntry& entry = entries[static_cast<size_t>(i - 1)];
    window.AppendRow(entry.title, entry.address, kStateNotDownloaded);
    window.ProcessPendingMessages();
  }
  // The saved row is now the list's first row, so the current row is index 0.
  state.SetCurrentRow(0);
  state.SetCurrentLesson(MarkedLesson(parts.paths));
  window.SetPaneText(kPaneMessage, kWaitingForContinue);
  window.SetButtonEnabled(kButtonSwitch, true);
  window.SetButtonCaption(kButtonSwitch, kSwitchContinueCaption);
}

}  // namespace kestrova
