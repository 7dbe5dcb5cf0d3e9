#pragma once

#include <chrono>

namespace kestrova {

// Every wait of the program, in one record. The defaults are the program's; tests shorten them.
struct Timings {
  using Duration = std::chrono::milliseconds;

  // The exit checks TaskStopped this many times, sleeping this long between two checks.
  int exitStopChecks = 10;
  Duration exitStopCheckInterval{200};
  // The lesson fetch waits this long after its closing beep.
  Duration afterLessonsFetched{300};
  // The download worker waits this long after stopping or continuing a transfer,
  Duration afterStopOrContinue{500};
  // after handing a lesson to the engine,
  Duration afterTransferStart{600};
  // and between two passes over a running transfer.
  Duration betweenPasses{800};
};

}  // namespace kestrova
