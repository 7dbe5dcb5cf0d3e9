/*
 * Polling waits for tests, each bounded by kHangGuard: a general condition poll at 1 ms steps, a
 * wait for a child process that kills and reaps it when it hangs, and a wait for the shared
 * state's job to end.
 */
#include "support/wait.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace kestrova::testing {

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!condition()) {
    // Past the deadline the condition is checked once more, so a change made during the last sleep
    // still counts.
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<int> WaitForChild(pid_t child) {
  int status = 0;
  // WNOHANG makes each poll return at once; waitpid gives the child's pid only once the child has
  // ended.
  const bool ended = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; });
  // A hung child is killed and then reaped with a blocking wait, so no zombie is left behind.
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  // A child ended by a signal has no exit code, so -1 stands for it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForNoJob(const SharedState& state) {
  return WaitUntil([&state] { return !state.JobRunning(); });
}

}  // namespace kestrova::testing
