#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kestrova {

// Owns every worker thread the program starts. A command starts a routine on a new thread and
// returns at once; nobody waits for that thread while the program runs. At the end the owner
// asks the workers to stop (they poll StopRequested, or wait in SleepUnlessStopped) and joins
// them.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  // Asks the workers to stop and waits for every one of them.
  ~WorkerThreads();

  // Runs `routine` on a new thread. Threads that have ended are joined here, so finished
  // workers never pile up.
  void Start(std::function<void()> routine);

  bool StopRequested() const { return hub_->stopRequested.load(); }
  // Asks the workers to stop without waiting for them (the exit, before it saves the state: from
  // then on no worker writes a state file or starts another). Cannot be taken back.
  void RequestStop();

  // Sleeps `duration`, or less once the workers are asked to stop. False when they are.
  bool SleepUnlessStopped(std::chrono::milliseconds duration);

  // The number of workers that have been started and have not ended yet.
  int Running() const;

  // Asks the workers to stop and waits up to `grace` for all of them. True when every worker
  // has ended and been joined. False when some still run: those are detached, and the caller
  // must end the process without returning to anything they may use.
  bool StopAndJoin(std::chrono::milliseconds grace);

 private:
  // What a worker thread touches itself: shared, so that a thread detached at the end never
  // reaches into a destroyed owner.
  struct Hub {
    std::atomic<bool> stopRequested{false};
    std::mutex mutex;
    std::condition_variable workerEnded;
    std::condition_variable stopRequestedChanged;  // wakes the sleepers
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> ended;  // guarded by Hub::mutex
  };

  bool AllEndedLocked() const;
  void JoinEndedLocked(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::list<Worker> workers_;  // guarded by hub_->mutex
};

}  // namespace kestrova
