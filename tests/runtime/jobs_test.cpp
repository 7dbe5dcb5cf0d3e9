// Jobs: at most one fetch or download at a time, and a chain of links is one job.
#include "runtime/jobs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/wait.h"

namespace kestrova {
namespace {

using testing::kHangGuard;

TEST(JobsTest, OnlyOneJobAtATime) {
  SharedState state;
  WorkerThreads workers;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  ASSERT_TRUE(state.TryBeginJob());
  StartJobLink(state, workers, [released] { released.wait(); });
  EXPECT_TRUE(state.JobRunning());
  EXPECT_FALSE(state.TryBeginJob());
  EXPECT_TRUE(state.JobRunning());

  release.set_value();
  ASSERT_TRUE(testing::WaitForNoJob(state));
  EXPECT_TRUE(state.TryBeginJob());
  state.EndJobLink();
  EXPECT_FALSE(state.JobRunning());
  ASSERT_TRUE(workers.StopAndJoin(kHangGuard));
}

// Link 1 hands over to link 2 and returns at once; the job is still running until link 2 has
// returned, so a second job is refused in between.
TEST(JobsTest, AChainOfLinksIsOneJob) {
  SharedState state;
  WorkerThreads workers;
  std::promise<void> firstReturned;
  std::promise<void> releaseSecond;
  std::shared_future<void> secondReleased = releaseSecond.get_future().share();
  std::promise<void> secondEnded;

  ASSERT_TRUE(state.TryBeginJob());
  StartJobLink(state, workers, [&] {
    HandOverJob(state, workers, [&, secondReleased] {
      secondReleased.wait();
      secondEnded.set_value();
    });
    firstReturned.set_value();
  });
  ASSERT_EQ(firstReturned.get_future().wait_for(kHangGuard), std::future_status::ready);
  // Let the first link's thread finish for sure.
  ASSERT_TRUE(testing::WaitUntil([&] { return workers.Running() <= 1; }));
  EXPECT_EQ(workers.Running(), 1);
  EXPECT_TRUE(state.JobRunning());
  EXPECT_FALSE(state.TryBeginJob());

  releaseSecond.set_value();
  ASSERT_EQ(secondEnded.get_future().wait_for(kHangGuard), std::future_status::ready);
  ASSERT_TRUE(testing::WaitForNoJob(state));
  ASSERT_TRUE(workers.StopAndJoin(kHangGuard));
}

}  // namespace
}  // namespace kestrova
