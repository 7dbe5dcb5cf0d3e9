#pragma once

#include <string>
#include <vector>

#include "runtime/shared_state.h"
#include "runtime/window_seam.h"
#include "runtime/worker_threads.h"
#include "state/item_list.h"
#include "state/paths.h"

// The unfinished-download marker: the course list, data/download.ini with the keys "m", "n" and
// "alldowndload", and data/download.dat with the resume data of the lesson that "n" names. The
// exit writes it; while a lesson downloads the worker keeps it current, so that a program that
// is killed is offered the same continuation at its next start.
namespace kestrova {

// Every row of the course list, top to bottom: column 0 as title, column 1 as address. Read
// before MarkerFilesMutex is taken: a worker's read waits for the window's thread, which may be
// the exit waiting for that lock.
std::vector<ItemEntry> CourseListRows(MainWindowSeam& window);

// Sets the three keys in one write: "m" = `row` + 1 ("0" for no row), "n" = `lesson`,
// "alldowndload" = "真" or "假".
bool WriteMarkerKeys(const StatePaths& paths, int row, int lesson, bool downloadAll);

// The lesson to continue from, key "n" (0 when the marker or the key is missing).
int MarkedLesson(const StatePaths& paths);

// Deletes download.ini and download.dat.
void DeleteMarker(const StatePaths& paths);

// DeleteMarker under MarkerFilesMutex, unless the workers are asked to stop: from then on the
// marker files are the exit's. False, deleting nothing, when they are.
bool DeleteMarkerUnlessStopping(SharedState& state, const WorkerThreads& workers,
                                const StatePaths& paths);

}  // namespace kestrova
