#pragma once

#include <functional>

#include "runtime/shared_state.h"

namespace kestrova::testing {

// Waits until `condition` holds, polling; false when it still does not after a hang guard of a
// minute. Never an expectation on speed.
bool WaitUntil(const std::function<bool()>& condition);

// Waits until no job runs (SharedState::JobRunning).
bool WaitForNoJob(const SharedState& state);

}  // namespace kestrova::testing
