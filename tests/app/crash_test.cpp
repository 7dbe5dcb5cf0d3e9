// A program killed in the middle of a lesson (SIGKILL, as a crash or a power cut would end it) is
// offered the unfinished download at its next start and continues the lesson from close to where
// it was, to a correct file. The program runs in a child process of its own (crash_child).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/resume_data.h"
#include "state/paths.h"
#include "state/resume_ini.h"
#include "support/range_file_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"
#include "support/wait.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using testing::FileBytes;
using testing::RangeFileServer;
using testing::Sha256Hex;
using testing::Sha256OfFile;
using testing::TempDir;
using testing::WaitForChild;
using testing::WaitUntil;

pid_t StartChild(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string program = KESTROVA_CRASH_CHILD;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return child;
}

TEST(CrashTest, AKilledProgramContinuesTheLessonAtItsNextStart) {
  RangeFileServer server;
  const std::string video = testing::PatternBytes(3 * 1024 * 1024, 77);
  server.SetFile("/lesson.flv", video);
  server.SetBytesPerSecond(600000);  // some seconds of transfer: time to be killed in
  TempDir run;
  const StatePaths paths(run.path());
  const fs::path target = paths.VideoFile("崩溃课程", "第1讲");

  const pid_t first = StartChild({"download", run.path().string(), server.Url("/lesson.flv")});
  ASSERT_GT(first, 0);
  // Killed once the marker and resume data on disk show part of the lesson.
  const bool saved = WaitUntil([&] {
    const auto record = DecodeResumeData(FileBytes(paths.ResumeDataFile()));
    return record && record->doneLength >= 500000 &&
           ReadIniValue(paths.ResumeIni(), kResumeSection, kResumeLessonKey) == "1";
  });
  ::kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(target));

  const auto record = DecodeResumeData(FileBytes(paths.ResumeDataFile()));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->targetFile, PathToUtf8(target));
  EXPECT_LT(record->doneLength, static_cast<std::int64_t>(video.size()));
  const std::size_t requestsBefore = server.Requests().size();
  server.SetBytesPerSecond(0);

  const pid_t second = StartChild({"continue", run.path().string()});
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitForChild(second), 0);

  EXPECT_EQ(Sha256OfFile(target), Sha256Hex(video));
  // The continuation asks only for what the saved record lacks (over one connection or
  // several), each request guarded by the file's validator.
  const auto requests = server.Requests();
  ASSERT_GT(requests.size(), requestsBefore);
  std::int64_t served = 0;
  for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].range, "") << i;
    EXPECT_EQ(requests[i].ifRange, server.ETagOf("/lesson.flv")) << i;
    served += requests[i].bodyBytes;
  }
  EXPECT_EQ(served, static_cast<std::int64_t>(video.size()) - record->doneLength);
  EXPECT_FALSE(fs::exists(paths.ResumeIni()));
  EXPECT_FALSE(fs::exists(paths.ResumeDataFile()));
}

}  // namespace
}  // namespace kestrova
