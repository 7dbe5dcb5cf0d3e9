#include "support/wait.h"

#include <chrono>
#include <thread>

namespace kestrova::testing {

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitForNoJob(const SharedState& state) {
  return WaitUntil([&state] { return !state.JobRunning(); });
}

}  // namespace kestrova::testing
