#include "runtime/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/wait.h"

namespace kestrova {
namespace {

// How long a test waits before it calls something hung; never an expectation on speed.
using testing::kHangGuard;

TEST(WorkerThreadsTest, RunsEachRoutineOnANewThread) {
  WorkerThreads workers;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  // All three wait for each other, so all three run at the same time.
  std::latch together(3);
  for (int i = 0; i < 3; ++i) {
    workers.Start([&] {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      together.arrive_and_wait();
    });
  }
  ASSERT_TRUE(workers.StopAndJoin(kHangGuard));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(workers.Running(), 0);
}

// The lesson fetch starts the download worker from its own thread.
TEST(WorkerThreadsTest, AWorkerStartsTheNextOne) {
  WorkerThreads workers;
  std::promise<int> second;
  workers.Start([&] { workers.Start([&] { second.set_value(2); }); });
  auto result = second.get_future();
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(result.get(), 2);
  EXPECT_TRUE(workers.StopAndJoin(kHangGuard));
}

TEST(WorkerThreadsTest, StopIsRequestedOfRunningWorkers) {
  WorkerThreads workers;
  std::atomic<bool> sawStop{false};
  std::promise<void> started;
  workers.Start([&] {
    started.set_value();
    while (!workers.StopRequested()) std::this_thread::yield();
    sawStop = true;
  });
  ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(workers.StopRequested());
  EXPECT_EQ(workers.Running(), 1);
  EXPECT_TRUE(workers.StopAndJoin(kHangGuard));
  EXPECT_TRUE(sawStop.load());
}

// The exit asks the workers to stop and goes on without waiting; they end by themselves.
TEST(WorkerThreadsTest, StopRequestedWithoutWaiting) {
  WorkerThreads workers;
  std::promise<void> ended;
  workers.Start([&] {
    while (!workers.StopRequested()) std::this_thread::yield();
    ended.set_value();
  });
  workers.RequestStop();
  EXPECT_TRUE(workers.StopRequested());
  ASSERT_EQ(ended.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(workers.StopAndJoin(kHangGuard));
}

TEST(WorkerThreadsTest, EndedWorkersDoNotCountAsRunning) {
  WorkerThreads workers;
  std::promise<void> done;
  workers.Start([&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  // The thread may still be on its way out; it is joined by the next start at the latest.
  while (workers.Running() != 0) std::this_thread::yield();
  workers.Start([] {});
  EXPECT_TRUE(workers.StopAndJoin(kHangGuard));
  EXPECT_EQ(workers.Running(), 0);
}

// A worker that does not end within the grace is let go; it may go on safely after its owner
// is gone.
TEST(WorkerThreadsTest, AStuckWorkerIsReportedAndLetGo) {
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  {
    WorkerThreads workers;
    workers.Start([stuck = release->get_future().share(), ended] {
      stuck.wait();
      ended->set_value();
    });
    EXPECT_FALSE(workers.StopAndJoin(std::chrono::milliseconds(20)));
    EXPECT_EQ(workers.Running(), 0);
  }
  release->set_value();
  EXPECT_EQ(ended->get_future().wait_for(kHangGuard), std::future_status::ready);
}

TEST(WorkerThreadsTest, DestructionWaitsForRunningWorkers) {
  std::atomic<bool> finished{false};
  {
    WorkerThreads workers;
    workers.Start([&] {
      while (!workers.StopRequested()) std::this_thread::yield();
      finished = true;
    });
  }
  EXPECT_TRUE(finished.load());
}

// A worker's wait ends as soon as the workers are asked to stop, whichever way they are asked.
TEST(WorkerThreadsTest, ASleepEndsWithTheStop) {
  struct Case {
    const char* name;
    void (*stop)(std::unique_ptr<WorkerThreads>& workers);
  };
  const Case cases[] = {
      {"request", [](std::unique_ptr<WorkerThreads>& w) { w->RequestStop(); }},
      {"stop and join", [](std::unique_ptr<WorkerThreads>& w) { w->StopAndJoin(kHangGuard); }},
      {"destruction", [](std::unique_ptr<WorkerThreads>& w) { w.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the owner, so they outlive its worker even when an assertion leaves early.
    std::promise<void> sleeping;
    std::promise<bool> slept;
    auto workers = std::make_unique<WorkerThreads>();
    workers->Start([&sleeping, &slept, owner = workers.get()] {
      sleeping.set_value();
      // Longer than the hang guard: a sleep the stop does not end fails the case, in bounded time.
      slept.set_value(owner->SleepUnlessStopped(2 * kHangGuard));
    });
    ASSERT_EQ(sleeping.get_future().wait_for(kHangGuard), std::future_status::ready);
    auto result = slept.get_future();
    c.stop(workers);
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_FALSE(result.get());
    if (workers) {
      EXPECT_TRUE(workers->StopAndJoin(kHangGuard));
    }
  }
}

TEST(WorkerThreadsTest, ASleepWithoutAStopLastsItsTime) {
  WorkerThreads workers;
  EXPECT_TRUE(workers.SleepUnlessStopped(std::chrono::milliseconds(1)));
  workers.RequestStop();
  EXPECT_FALSE(workers.SleepUnlessStopped(2 * kHangGuard));
}

}  // namespace
}  // namespace kestrova
