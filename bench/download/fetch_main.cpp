// Downloads one address into one file with the download engine and says how it went:
//   kestrova-fetch ADDRESS FILE [--buffer BYTES] [--connections N] [--smallest-piece BYTES]
// Exit status 0 when the task completed. Used by engine_vs_curl.sh.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "download/download_engine.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s ADDRESS FILE [--buffer BYTES] [--connections N] "
                 "[--smallest-piece BYTES]\n",
                 argv[0]);
    return 2;
  }
  kestrova::EngineOptions options;
  kestrova::TaskParam param;
  // Flags are read as flag and value pairs from argv[3] on; a flag given last without a value is
  // skipped, unknown flags are passed over, and atoi turns a non-number into 0. For example,
  // "--buffer 65536 --connections 4" reads 65536 at i=3 and 4 at i=5.
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--buffer") == 0) options.bufferSize = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--connections") == 0) param.connections = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--smallest-piece") == 0)
      options.smallestPiece = std::atoll(argv[i + 1]);
  }

  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  // The outcome stays -1 until the task-ended event sets it; done, outcome and failures are only
  // touched under the mutex.
  int outcome = -1;
  int failures = 0;
  kestrova::Download engine(options);
  param.sourceAddress = argv[1];
  param.localFile = argv[2];
  // The callback takes the same mutex that main waits with, so setting done and notifying cannot
  // slip between main's check and its sleep.
  param.eventCallback = [&](std::int32_t code, std::int32_t, std::int32_t, std::int32_t extra,
                            std::int32_t) {
    std::lock_guard lock(mutex);
    if (code == kestrova::kEventConnectionFailed) ++failures;
    if (code == kestrova::kEventTaskEnded) {
      outcome = extra;
      done = true;
      ended.notify_all();
    }
    return 0;
  };
  param.messageCallback = [](std::string_view message) {
    std::fprintf(stderr, "note: %.*s\n", static_cast<int>(message.size()), message.data());
  };

  const auto start = std::chrono::steady_clock::now();
  if (!engine.AddTask(param)) {
    std::fprintf(stderr, "the engine refused the task\n");
    return 1;
  }
  std::unique_lock lock(mutex);
  // The predicate covers an end event that arrives before the wait begins and any spurious
  // wake-up.
  ended.wait(lock, [&] { return done; });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("outcome %s, %.3f s, %d failed connections\n",
              outcome == kestrova::kTaskCompleted ? "completed" : "not completed", seconds,
              failures);
  return outcome == kestrova::kTaskCompleted ? 0 : 1;
}
