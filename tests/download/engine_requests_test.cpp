// What the engine's requests carry: the program's User-Agent line.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/download_engine.h"
#include "engine_test_support.h"
#include "support/http_test_server.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "web/web_visit.h"

namespace kestrova {
namespace {

using testing::EventLog;
using testing::QuickRetries;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestTask;

TEST(EngineRequests, CarryTheUserAgentOfTheOptions) {
  struct Case {
    const char* name;
    bool tls;
    std::optional<std::string> userAgent;  // nothing: the default of the options
    std::optional<std::string> expected;   // nothing: no User-Agent line at all
  };
  const std::string programAgent(kDefaultUserAgent);
  const std::vector<Case> cases = {
      {"the program's agent over http", false, std::nullopt, programAgent},
      {"the program's agent over https", true, std::nullopt, programAgent},
      {"another agent", false, "KestrovaTest/2.0", "KestrovaTest/2.0"},
      {"an empty agent sends none", false, "", std::nullopt},
  };
  const std::string content = testing::PatternBytes(120000, 31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::TlsFiles> tls;
    if (c.tls) tls = testing::TestServerTls();
    testing::HttpTestServer server(
        testing::RouteByTarget({{"/u.flv", testing::HttpReply(200, {}, content)}}), tls);
    EngineOptions options = QuickRetries();
    options.extraCaFile = testing::TestCaFile().string();
    if (c.userAgent) options.userAgent = *c.userAgent;
    TempDir dir;
    EventLog log;
    Download engine(options);
    TaskParam param = TestTask(server.Address() + "/u.flv", dir.path() / "u.flv");
    param.eventCallback = log.Callback(engine);
    ASSERT_TRUE(engine.AddTask(param));
    ASSERT_TRUE(log.WaitForEnds());
    EXPECT_EQ(log.Outcome(), kTaskCompleted);
    EXPECT_EQ(Sha256OfFile(dir.path() / "u.flv"), Sha256Hex(content));
    const std::vector<testing::ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("User-Agent"), c.expected);
  }
}

}  // namespace
}  // namespace kestrova
