// What the engine's requests carry: the program's User-Agent line, the proxy of the task record
// and nothing of the environment's, and validators only when they are clean.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "download/download_engine.h"
#include "download/resume_data.h"
#include "engine_test_support.h"
#include "support/http_test_server.h"
#include "support/range_file_server.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "web/web_visit.h"

namespace kestrova {
namespace {

using testing::EventLog;
using testing::PutFileBytes;
using testing::QuickRetries;
using testing::RangeFileServer;
using testing::RunToEnd;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::TestTask;
namespace fs = std::filesystem;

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
    ASSERT_TRUE(
        RunToEnd(log, options, TestTask(server.Address() + "/u.flv", dir.path() / "u.flv")));
    EXPECT_EQ(log.Outcome(), kTaskCompleted);
    EXPECT_EQ(Sha256OfFile(dir.path() / "u.flv"), Sha256Hex(content));
    const std::vector<testing::ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("User-Agent"), c.expected);
  }
}

using testing::ScopedEnvironment;

// The program takes no settings from the environment: with field 19 empty no proxy is used
// whatever the proxy variables say, and with it set that proxy takes every request, whatever
// the variables that name hosts to reach directly say.
TEST(EngineRequests, ProxySettingsOfTheEnvironmentHaveNoEffect) {
  struct Case {
    const char* name;
    bool recordProxy;  // field 19 names the proxy server
    std::map<std::string, std::string> environment;
  };
  const std::vector<Case> cases = {
      {"bypass lists with a proxy in the record", true, {{"NO_PROXY", "*"}, {"no_proxy", "*"}}},
      {"bypass list naming the host with a proxy in the record",
       true,
       {{"no_proxy", "video.kestrova.invalid,127.0.0.1"}}},
      {"proxy variables without a proxy in the record",
       false,
       {{"http_proxy", "$proxy"},
        {"HTTP_PROXY", "$proxy"},
        {"https_proxy", "$proxy"},
        {"HTTPS_PROXY", "$proxy"},
        {"all_proxy", "$proxy"},
        {"ALL_PROXY", "$proxy"}}},
  };
  const std::string content = testing::PatternBytes(90000, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The proxy serves the absolute address it is asked for; the origin serves the path.
    RangeFileServer proxy;
    RangeFileServer origin;
    const std::string proxied = "http://video.kestrova.invalid/p.flv";
    proxy.SetFile(proxied, content);
    origin.SetFile("/p.flv", content);
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
    std::map<std::string, std::string> environment = c.environment;
    for (auto& [name, value] : environment) {
      if (value == "$proxy") value = "http://" + proxyAddress;
    }
    ScopedEnvironment scoped(environment);

    TempDir dir;
    TaskParam param =
        TestTask(c.recordProxy ? proxied : origin.Url("/p.flv"), dir.path() / "p.flv");
    if (c.recordProxy) param.httpProxy = proxyAddress;
    EventLog log;
    ASSERT_TRUE(RunToEnd(log, QuickRetries(), param));
    EXPECT_EQ(log.Outcome(), kTaskCompleted);
    EXPECT_EQ(Sha256OfFile(dir.path() / "p.flv"), Sha256Hex(content));
    EXPECT_EQ(proxy.Requests().size(), c.recordProxy ? 1u : 0u);
    EXPECT_EQ(origin.Requests().size(), c.recordProxy ? 0u : 1u);
  }
}

// A validator holding control characters never reaches a request. Saved in resume data it makes
// the task start afresh; sent by the server it is not kept, so a retry asks for the rest without
// it and resume data never holds it.
TEST(EngineRequests, ValidatorsWithControlCharactersAreRefused) {
  const std::string content = testing::PatternBytes(160000, 33);
  constexpr std::size_t kHalf = 80000;
  const auto isInjected = [](const testing::ReceivedRequest& request) {
    for (const std::string& line : request.headerLines) {
      if (line.find("X-Injected") != std::string::npos) return true;
    }
    // Every CR of the head ends a line.
    for (std::size_t at = request.head.find('\r'); at != std::string::npos;
         at = request.head.find('\r', at + 1)) {
      if (at + 1 >= request.head.size() || request.head[at + 1] != '\n') return true;
    }
    return false;
  };

  {
    SCOPED_TRACE("saved in resume data");
    testing::HttpTestServer server(
        testing::RouteByTarget({{"/v.flv", testing::HttpReply(200, {}, content)}}));
    TempDir dir;
    const fs::path target = dir.path() / "v.flv";
    PutFileBytes(testing::PartOf(target), content.substr(0, kHalf));
    for (const std::string bad : {"\"v1\"\r\nX-Injected: 1", "\"v1\"\rX-Injected: 1"}) {
      const ResumeRecord record =
          testing::RecordFor(server.Address() + "/v.flv", target, kHalf,
                             static_cast<std::int64_t>(content.size()), bad);
      EventLog log;
      ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask("", target), EncodeResumeData(record)));
      EXPECT_EQ(log.Outcome(), kTaskCompleted);
      EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
      fs::rename(target, PathFromUtf8(record.partFile));  // the same half-file for the next
      fs::resize_file(PathFromUtf8(record.partFile), kHalf);
    }
    const std::vector<testing::ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const testing::ReceivedRequest& r : requests) {
      EXPECT_FALSE(isInjected(r)) << r.head;
      EXPECT_EQ(r.Header("Range"), std::nullopt) << "a fresh start";
      EXPECT_EQ(r.Header("If-Range"), std::nullopt);
    }
  }
  {
    SCOPED_TRACE("sent by the server");
    // The first answer breaks off half-way; the retry's answer continues the file.
    const std::string badETag = "\"v1\rX-Injected: 1\"";
    int answered = 0;
    testing::HttpTestServer server([&](const testing::ReceivedRequest& request) {
      if (answered++ == 0) {
        testing::ServerReply reply = testing::HttpReply(200, {"ETag: " + badETag}, content);
        reply.bytes.resize(reply.bytes.size() - (content.size() - kHalf));
        reply.close = true;
        return reply;
      }
      EXPECT_EQ(request.Header("Range"), "bytes=" + std::to_string(kHalf) + "-");
      return testing::HttpReply(
          206,
          {"Content-Range: bytes " + std::to_string(kHalf) + "-" +
           std::to_string(content.size() - 1) + "/" + std::to_string(content.size())},
          content.substr(kHalf));
    });
    TempDir dir;
    const fs::path target = dir.path() / "s.flv";
    EventLog log;
    ASSERT_TRUE(RunToEnd(log, QuickRetries(), TestTask(server.Address() + "/s.flv", target)));
    EXPECT_EQ(log.Outcome(), kTaskCompleted);
    EXPECT_EQ(Sha256OfFile(target), Sha256Hex(content));
    const std::vector<testing::ReceivedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(isInjected(requests[1])) << requests[1].head;
    EXPECT_EQ(requests[1].Header("If-Range"), std::nullopt);
  }
}

}  // namespace
}  // namespace kestrova
