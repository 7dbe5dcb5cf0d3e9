#pragma once

#include <string>

#include "runtime/window_seam.h"
#include "state/paths.h"

// The unfinished-download marker: the course list, data/download.ini with the keys "m", "n" and
// "alldowndload", and data/download.dat with the resume data of the lesson that "n" names. The
// exit writes it; while a lesson downloads the worker keeps it current, so that a program that
// is killed is offered the same continuation at its next start.
namespace kestrova {

// Writes every row of the course list (column 0 as title, column 1 as address), top to bottom.
bool WriteCourseListFromRows(MainWindowSeam& window, const StatePaths& paths);

// Sets the three keys in one write: "m" = `row` + 1 ("0" for no row), "n" = `lesson`,
// "alldowndload" = "真" or "假".
bool WriteMarkerKeys(const StatePaths& paths, int row, int lesson, bool downloadAll);

// The lesson to continue from, key "n" (0 when the marker or the key is missing).
int MarkedLesson(const StatePaths& paths);

// Deletes download.ini and download.dat.
void DeleteMarker(const StatePaths& paths);

}  // namespace kestrova
