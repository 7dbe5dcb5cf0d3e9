#pragma once

#include <chrono>
#include <functional>

#include "runtime/shared_state.h"

namespace kestrova::testing {

// How long a test waits before it calls something hung. Never an expectation on speed.
inline constexpr std::chrono::seconds kHangGuard{60};

// Waits until `condition` holds, polling; false when it still does not after the hang guard.
// Never an expectation on speed.
bool WaitUntil(const std::function<bool()>& condition);

// Waits until no job runs (SharedState::JobRunning).
bool WaitForNoJob(const SharedState& state);

}  // namespace kestrova::testing
