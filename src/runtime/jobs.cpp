#include "runtime/jobs.h"

#include <utility>

namespace kestrova {

void StartJobLink(SharedState& state, WorkerThreads& workers, std::function<void()> routine) {
  try {
    workers.Start([&state, routine = std::move(routine)] {
      routine();
      state.EndJobLink();
    });
  } catch (...) {
    // No thread: the link never runs, so it must not hold the job open.
    state.EndJobLink();
    throw;
  }
}

void HandOverJob(SharedState& state, WorkerThreads& workers, std::function<void()> routine) {
  state.AddJobLink();
  StartJobLink(state, workers, std::move(routine));
}

}  // namespace kestrova
