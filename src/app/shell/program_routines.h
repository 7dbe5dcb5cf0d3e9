#pragma once

#include "app/shell/routines.h"
#include "config/endpoints.h"
#include "state/paths.h"
#include "state/shared_state.h"
#include "state/timings.h"
#include "state/window_seam.h"
#include "state/worker_threads.h"

namespace kestrova {

// Everything the program's routines work with; it outlives every routine.
struct ProgramParts {
  SharedState& state;
  MainWindowSeam& window;
  const StatePaths& paths;
  const Endpoints& endpoints;
  const Timings& timings;
  WorkerThreads& workers;
};

// The one place where the program's routines are joined to its commands. The login window is
// added by the window's side of the program, since it is a window of its own.
Routines ProgramRoutines(ProgramParts& parts);

}  // namespace kestrova
