#pragma once

#include <functional>

#include "app/shell/routines.h"
#include "runtime/program_parts.h"

namespace kestrova {

// The one place where the program's routines are joined to its commands. The login window is
// added by the window's side of the program, since it is a window of its own.
Routines ProgramRoutines(ProgramParts& parts);

// A link of a course job: it runs on a worker thread of its own and ends by calling `handOver`
// to start the other link for what follows. The lesson fetch hands over to the download worker
// for the same row; the download worker, in download-all mode, hands the next row back to the
// lesson fetch.
using CourseLink = std::function<void(ProgramParts& parts, const std::function<void()>& handOver)>;

// Sets `routines.fetchLessons` and `routines.downloadCourse` to the two links of a course job.
// A hand-over starts the other link on a new worker thread as the next link of the same job; a
// link that is left empty leaves its routine empty, and a hand-over to it ends the job.
void JoinCourseChain(Routines& routines, ProgramParts& parts, CourseLink fetchLessons,
                     CourseLink downloadCourse);

}  // namespace kestrova
