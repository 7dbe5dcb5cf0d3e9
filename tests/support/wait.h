#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "runtime/shared_state.h"

namespace kestrova::testing {

// How long a test waits before it calls something hung. Never an expectation on speed.
inline constexpr std::chrono::seconds kHangGuard{60};

// Waits until `condition` holds, polling; false when it still does not after the hang guard.
// Never an expectation on speed.
bool WaitUntil(const std::function<bool()>& condition);

// Waits for child process `child` to end: its exit code, -1 when it did not exit (a signal ended
// it); nothing when it still ran after the hang guard, and it has been killed then.
std::optional<int> WaitForChild(pid_t child);

// Waits until no job runs (SharedState::JobRunning).
bool WaitForNoJob(const SharedState& state);

}  // namespace kestrova::testing
