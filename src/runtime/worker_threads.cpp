#include "runtime/worker_threads.h"

#include <utility>
#include <vector>

namespace kestrova {

WorkerThreads::~WorkerThreads() {
  RequestStop();
  std::unique_lock lock(hub_->mutex);
  hub_->workerEnded.wait(lock, [this] { return AllEndedLocked(); });
  JoinEndedLocked(lock);
}

void WorkerThreads::Start(std::function<void()> routine) {
  std::unique_lock lock(hub_->mutex);
  JoinEndedLocked(lock);
  auto ended = std::make_shared<bool>(false);
  std::thread thread([hub = hub_, ended, routine = std::move(routine)] {
    routine();
    std::lock_guard endLock(hub->mutex);
    *ended = true;
    hub->workerEnded.notify_all();
  });
  workers_.push_back(Worker{std::move(thread), std::move(ended)});
}

int WorkerThreads::Running() const {
  std::lock_guard lock(hub_->mutex);
  int running = 0;
  for (const Worker& worker : workers_) {
    if (!*worker.ended) ++running;
  }
  return running;
}

void WorkerThreads::RequestStop() {
  {
    // Set under the lock, so a sleeper is either before its look at the flag or already waiting.
    std::lock_guard lock(hub_->mutex);
    hub_->stopRequested.store(true);
  }
  hub_->stopRequestedChanged.notify_all();
}

bool WorkerThreads::SleepUnlessStopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(hub_->mutex);
  return !hub_->stopRequestedChanged.wait_for(lock, duration,
                                              [this] { return hub_->stopRequested.load(); });
}

bool WorkerThreads::StopAndJoin(std::chrono::milliseconds grace) {
  RequestStop();
  std::unique_lock lock(hub_->mutex);
  const bool allEnded =
      hub_->workerEnded.wait_for(lock, grace, [this] { return AllEndedLocked(); });
  JoinEndedLocked(lock);
  if (!allEnded) {
    for (Worker& worker : workers_) worker.thread.detach();
    workers_.clear();
  }
  return allEnded;
}

bool WorkerThreads::AllEndedLocked() const {
  for (const Worker& worker : workers_) {
    if (!*worker.ended) return false;
  }
  return true;
}

// Joins the threads whose routine has returned. The lock is let go while joining: an ended
// thread may still be on its way out of the lock.
void WorkerThreads::JoinEndedLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->ended) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (std::thread& thread : ended) thread.join();
  lock.lock();
}

}  // namespace kestrova
