// A host whose name takes long to look up (a name server that does not answer) holds nothing
// up: not the end of the engine, not a stop and the next task, not the task's own time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "download/download_engine.h"
#include "engine_test_support.h"
#include "support/case_name.h"
#include "support/range_file_server.h"
#include "support/slow_name.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kestrova {
namespace {

using testing::EngineEvent;
using testing::EventLog;
using testing::QuickRetries;
using testing::RangeFileServer;
using testing::SlowName;
using testing::TempDir;
using testing::TestTask;

enum class WhileLookingUp {
  kDestroy,           // the program ends
  kStopThenNextTask,  // a pause, then another lesson
  kConnectTimeOut,    // nobody does anything: the task's own time-out must end it
};

struct SlowLookUpCase {
  const char* name;
  WhileLookingUp move;
};

std::ostream& operator<<(std::ostream& out, const SlowLookUpCase& c) {
  return out << c.name;
}

class SlowLookUp : public ::testing::TestWithParam<SlowLookUpCase> {};

// Each case leaves the look-up hanging to its end and checks that the engine went on without it.
TEST_P(SlowLookUp, HoldsNothingUp) {
  RangeFileServer server;
  const std::string next = testing::PatternBytes(200000, 31);
  server.SetFile("/next.flv", next);
  TempDir dir;
  EventLog log;
  EngineOptions options = QuickRetries();
  options.retryLimit = 1;
  auto engine = std::make_unique<Download>(options);
  // Made after the engine, so let go before it: a wait for the look-up cannot outlive the test.
  SlowName slow;
  TaskParam param =
      TestTask("http://" + slow.Host() + ":" + std::to_string(server.Port()) + "/x.flv",
               dir.path() / "x.flv");
  // Only the time-out case lets the task's time-outs end a connection within the test.
  const int timeOutMs = GetParam().move == WhileLookingUp::kConnectTimeOut ? 300 : 120000;
  param.connectTimeoutMs = timeOutMs;
  param.sendTimeoutMs = timeOutMs;
  param.receiveTimeoutMs = timeOutMs;
  param.eventCallback = log.Callback(*engine);
  ASSERT_TRUE(engine->AddTask(param));
  ASSERT_TRUE(slow.WaitForLookUps());

  switch (GetParam().move) {
    case WhileLookingUp::kDestroy: {
      std::future<void> destroyed = std::async(std::launch::async, [&] { engine->Destroy(); });
      const bool returned = destroyed.wait_for(testing::kHangGuard) == std::future_status::ready;
      EXPECT_TRUE(returned) << "Destroy waits for the look-up";
      EXPECT_EQ(slow.Hanging(), 1);
      slow.LetGo();
      destroyed.get();
      EXPECT_FALSE(engine->AddTask(param));
      break;
    }
    case WhileLookingUp::kStopThenNextTask: {
      std::string data;
      ASSERT_TRUE(engine->StopTask(data, 2));
      TaskParam other = TestTask(server.Url("/next.flv"), dir.path() / "next.flv");
      other.eventCallback = log.Callback(*engine);
      ASSERT_TRUE(engine->AddTask(other));
      ASSERT_TRUE(log.WaitForEnds(2)) << "the next task waits for the stopped one's look-up";
      std::vector<std::int32_t> outcomes;
      for (const EngineEvent& e : log.OfCode(kEventTaskEnded)) outcomes.push_back(e.extra);
      EXPECT_EQ(outcomes, (std::vector<std::int32_t>{kTaskStopped, kTaskCompleted}));
      EXPECT_EQ(testing::Sha256OfFile(dir.path() / "next.flv"), testing::Sha256Hex(next));
      EXPECT_EQ(slow.Hanging(), 1);
      break;
    }
    case WhileLookingUp::kConnectTimeOut: {
      ASSERT_TRUE(log.WaitForEnds()) << "the task waits for its look-ups";
      EXPECT_EQ(log.Outcome(), kTaskFailed);
      // Two connections (one try and one more), each failed by the time-out while looking up.
      const std::vector<EngineEvent> failures = log.OfCode(kEventConnectionFailed);
      ASSERT_EQ(failures.size(), 2u);
      EXPECT_EQ(failures[0].value, 28);
      EXPECT_EQ(failures[0].extra, 1);
      EXPECT_EQ(failures[1].extra, 0);
      EXPECT_EQ(slow.Hanging(), 2);
      EXPECT_EQ(server.Requests().size(), 0u);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SlowLookUp,
    ::testing::Values(SlowLookUpCase{"Destroy", WhileLookingUp::kDestroy},
                      SlowLookUpCase{"StopThenNextTask", WhileLookingUp::kStopThenNextTask},
                      SlowLookUpCase{"ConnectTimeOut", WhileLookingUp::kConnectTimeOut}),
    testing::CaseName);

}  // namespace
}  // namespace kestrova
