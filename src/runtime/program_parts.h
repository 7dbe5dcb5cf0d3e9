#pragma once

#include "config/endpoints.h"
#include "runtime/shared_state.h"
#include "runtime/timings.h"
#include "runtime/window_seam.h"
#include "runtime/worker_threads.h"
#include "state/paths.h"

namespace kestrova {

// Everything the program's routines work with: the shared globals, the main window (through its
// seam), the state files' paths, the endpoints, the waits and the owner of the worker threads.
// It outlives every routine; tests make one per case.
struct ProgramParts {
  SharedState& state;
  MainWindowSeam& window;
  const StatePaths& paths;
  const Endpoints& endpoints;
  const Timings& timings;
  WorkerThreads& workers;
};

}  // namespace kestrova
