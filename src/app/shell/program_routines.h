#pragma once

#include "app/shell/routines.h"
#include "runtime/program_parts.h"

namespace kestrova {

// The one place where the program's routines are joined to its commands. The login window is
// added by the window's side of the program, since it is a window of its own.
Routines ProgramRoutines(ProgramParts& parts);

}  // namespace kestrova
