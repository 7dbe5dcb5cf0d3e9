#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "download/download_engine.h"
#include "engine_test_support.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::RangeFault;
using testing::RangeFaultKind;
using testing::RangeFileServer;
using testing::WaitUntil;

// Threads of this process that carry the engine's name.
int EngineThreads() {
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kestrova-engine") ++count;
  }
  return count;
}

// Destroy at every stage of a task, many times over, with one connection and with several: it
// returns, leaves no engine thread behind, and no event comes after it. Under the sanitizer
// build this also finds leaks and races of the shutdown.
TEST(DownloadEngineDestroy, MidTransferManyTimes) {
  RangeFileServer server;
  server.SetFile("/x.flv", testing::PatternBytes(8 * 1024 * 1024, 12));
  testing::TempDir dir;
  EngineOptions options;
  options.retryLimit = 3;
  options.firstRetryWaitMs = 60000;  // a retry wait that only Destroy can cut short
  options.longestRetryWaitMs = 60000;

  enum Stage { kJustAdded, kFlowing, kStalled, kWaitingToRetry, kStages };
  std::atomic<int> lateEvents{0};
  constexpr int kRounds = 240;
  for (int round = 0; round < kRounds; ++round) {
    const auto stage = static_cast<Stage>(round % kStages);
    switch (stage) {
      case kStalled:
        server.SetStandingFault({RangeFaultKind::kHoldAfter, 64 * 1024});
        break;
      case kWaitingToRetry:
        server.SetStandingFault({RangeFaultKind::kStatus, 503});
        break;
      default:
        server.SetStandingFault({});
        break;
    }
    auto engine = std::make_unique<Download>(options);
    std::atomic<bool> destroyed{false};
    std::atomic<int> failures{0};
    std::atomic<bool> ended{false};
    TaskParam param = testing::TestTask(server.Url("/x.flv"),
                                        dir.path() / ("r" + std::to_string(round) + ".flv"));
    param.connections = (round / kStages) % 2 == 0 ? 1 : 4;
    param.eventCallback = [&](std::int32_t code, std::int32_t, std::int32_t, std::int32_t,
                              std::int32_t) {
      if (destroyed) ++lateEvents;
      if (code == kEventConnectionFailed) ++failures;
      if (code == kEventTaskEnded) ended = true;
      return 0;
    };
    ASSERT_TRUE(engine->AddTask(param));
    switch (stage) {
      case kFlowing:  // a fast transfer may also have ended already: Destroy then has less to do
        ASSERT_TRUE(WaitUntil([&] { return engine->GetDoneLength() > 0 || ended; }));
        break;
      case kStalled:
        ASSERT_TRUE(WaitUntil([&] { return engine->GetDoneLength() > 0; }));
        break;
      case kWaitingToRetry:
        ASSERT_TRUE(WaitUntil([&] { return failures > 0; }));
        break;
      default:
        break;
    }
    engine->Destroy();
    destroyed = true;
    // A joined thread may stay listed for a moment while the kernel reaps it.
    EXPECT_TRUE(WaitUntil([] { return EngineThreads() == 0; })) << "round " << round;
    EXPECT_FALSE(engine->AddTask(param)) << "a destroyed engine takes no task";
    engine.reset();
  }
  EXPECT_EQ(lateEvents, 0);
}

}  // namespace
}  // namespace kestrova
