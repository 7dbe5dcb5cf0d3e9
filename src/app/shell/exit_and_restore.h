#pragma once

#include "runtime/program_parts.h"

// Saving at the exit and restoring at the start, free of widgets: the window's thread runs them
// (the shell's exit command and its start-up), tests run them headless.
namespace kestrova {

// The exit while a course is being fetched or downloaded (toolbar button 3 enabled): pauses the
// download, writes the course list and the marker keys, waits for the download worker to stop a
// running transfer into ResumeData and writes that to download.dat, then ends the program. The
// workers are asked to stop first, so none of them writes a state file or starts another
// afterwards. Without a download worker there is nothing to wait for. The wait is bounded
// (Timings::exitStopChecks): should the worker not confirm the stop in time, the program ends
// with the resume data the worker last kept on disk, which never claims a byte the partial file
// does not hold.
void SaveAndEnd(ProgramParts& parts);

// The start's question about an unfinished download, when download.ini exists: OK restores it,
// Cancel drops the marker.
void OfferRestore(ProgramParts& parts);

// Brings the saved download back: ResumeData from download.dat, the saved current row (and,
// in download-all mode, every row after it) as the list's rows, the switch waiting for the user
// to continue. CurrentLesson takes the saved lesson, so an exit before the user continues keeps
// it.
void RestoreAtStart(ProgramParts& parts);

}  // namespace kestrova
