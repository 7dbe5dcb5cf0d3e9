#pragma once

#include <chrono>

namespace kestrova {

// Every wait of the program, in one record. The defaults are the program's; tests shorten them.
struct Timings {
  using Duration = std::chrono::milliseconds;

  // The exit checks TaskStopped this many times, sleeping this long between two checks. A
  // running transfer needs a pass of the worker, the engine's stop (up to its stop wait, 1 s)
  // and the wait after a stop before the flag comes: 5 s leave room for a loaded machine. Should
  // the flag still not come, the exit ends all the same with the resume data last kept on disk.
  int exitStopChecks = 25;
  Duration exitStopCheckInterval{200};
  // The lesson fetch waits this long after its closing beep.
  Duration afterLessonsFetched{300};
  // The download worker waits this long after stopping or continuing a transfer,
  Duration afterStopOrContinue{500};
  // after handing a lesson to the engine,
  Duration afterTransferStart{600};
  // and between two passes over a running transfer.
  Duration betweenPasses{800};
  // While a lesson downloads, its resume data on disk is brought up to date this often, so that
  // a program that is killed continues close to where it was.
  Duration resumeDataRefresh{2000};
};

}  // namespace kestrova
