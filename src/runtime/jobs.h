#pragma once

#include <functional>

#include "runtime/shared_state.h"
#include "runtime/worker_threads.h"

// Starting the links of a job (see SharedState::TryBeginJob) on worker threads, so that the job
// counts each link from before its thread starts until its routine has returned.
namespace kestrova {

// Runs `routine` on a new worker thread as a link that has already been counted (the first link,
// after TryBeginJob, or the next one, after AddJobLink); the link ends when the routine returns.
void StartJobLink(SharedState& state, WorkerThreads& workers, std::function<void()> routine);

// The running job's hand-over: counts the next link and starts it on a new worker thread. Called
// by a link before it returns, so that the job goes on without a gap.
void HandOverJob(SharedState& state, WorkerThreads& workers, std::function<void()> routine);

}  // namespace kestrova
