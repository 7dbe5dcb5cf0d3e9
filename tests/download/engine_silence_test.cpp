#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <thread>

#include "download/download_engine.h"
#include "engine_test_support.h"
#include "support/http_test_server.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

using testing::EventLog;
using testing::QuickRetries;
using testing::TempDir;
using testing::TestTask;

// Waits too long to add up in 32 bits: the answer may begin within their sum, which is far more
// than the second the server takes; a sum that wrapped round would allow it no more than the
// receive wait, and the connection would count as stalled before the answer began.
TEST(EngineSilence, WaitsTooLongToAddUpIn32BitsStillAddUp) {
  const std::string content = testing::PatternBytes(5000, 3);
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return testing::HttpReply(200, {}, content);
  });
  TempDir dir;
  const std::filesystem::path target = dir.path() / "late.flv";
  EventLog log;
  Download engine(QuickRetries());
  TaskParam param = TestTask(server.Address() + "/late.flv", target);
  param.connectTimeoutMs = INT32_MAX;
  param.sendTimeoutMs = INT32_MAX;
  param.receiveTimeoutMs = 300;
  param.eventCallback = log.Callback(engine);
  ASSERT_TRUE(engine.AddTask(param));
  ASSERT_TRUE(log.WaitForEnds());

  EXPECT_EQ(log.Outcome(), kTaskCompleted);
  EXPECT_TRUE(log.OfCode(kEventConnectionFailed).empty());
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(testing::Sha256OfFile(target), testing::Sha256Hex(content));
}

}  // namespace
}  // namespace kestrova
