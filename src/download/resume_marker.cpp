/*
 * Keeps the unfinished-download marker on disk: it reads the course list out of the window, writes
 * the three INI keys in one call, reads the lesson key back and deletes both marker files. The
 * final deletion takes MarkerFilesMutex and gives way once the workers are asked to stop.
 */
#include "download/resume_marker.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "state/files.h"
#include "state/resume_ini.h"

namespace kestrova {

std::vector<ItemEntry> CourseListRows(MainWindowSeam& window) {
  std::vector<ItemEntry> entries;
  const int rows = window.RowCount();
  // Clamped at zero so that a negative row count cannot become a huge size_t reservation.
  entries.reserve(static_cast<size_t>(std::max(rows, 0)));
  for (int row = 0; row < rows; ++row) {
    entries.push_back({window.CellText(row, kColumnName), window.CellText(row, kColumnAddress)});
  }
  return entries;
}

bool WriteMarkerKeys(const StatePaths& paths, int row, int lesson, bool downloadAll) {
  // The row is stored one-based, with "0" meaning no row: row 2 is written as "3", and row -1 as
  // "0".
  const std::string m = std::to_string(row < 0 ? 0 : row + 1);
  const std::string n = std::to_string(lesson);
  return WriteIniValues(paths.ResumeIni(), kResumeSection,
                        {{kResumeRowKey, m},
                         {kResumeLessonKey, n},
                         {kResumeAllKey, downloadAll ? kIniTrue : kIniFalse}});
}

int MarkedLesson(const StatePaths& paths) {
  return LeadingInteger(ReadIniValue(paths.ResumeIni(), kResumeSection, kResumeLessonKey, "0"));
}

void DeleteMarker(const StatePaths& paths) {
  DeleteFile(paths.ResumeIni());
  DeleteFile(paths.ResumeDataFile());
}

bool DeleteMarkerUnlessStopping(SharedState& state, const WorkerThreads& workers,
                                const StatePaths& paths) {
  std::lock_guard lock(state.MarkerFilesMutex());
  // Checked while the lock is held, so no other holder of the lock can run between the check and
  // the deletion.
  if (workers.StopRequested()) return false;
  DeleteMarker(paths);
  return true;
}

}  // namespace kestrova
