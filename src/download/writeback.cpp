/*
 * Runs a single background thread that starts disk writeback for one file at a time. Ask queues a
 * duplicated descriptor and starts the thread on the first request. Loop takes the request and
 * works outside the lock. End stops the thread and closes any request left waiting.
 */
#include "download/writeback.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kestrova {

Writeback::~Writeback() {
  End();
}

void Writeback::Ask(int fd) {
  std::lock_guard lock(mutex_);
  if (ended_ || waiting_ >= 0) return;
  // The duplicate is close-on-exec and belongs to the thread.
  waiting_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (waiting_ < 0) return;
  if (!thread_.joinable()) thread_ = std::thread(&Writeback::Loop, this);
  wake_.notify_one();
}

void Writeback::End() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    wake_.notify_one();
  }
  // Skipped on the thread itself, because a thread joining itself throws.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::lock_guard lock(mutex_);
  if (waiting_ >= 0) ::close(waiting_);
  waiting_ = -1;
}

void Writeback::Loop() {
  pthread_setname_np(pthread_self(), "kestrova-disk");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return ended_ || waiting_ >= 0; });
    if (ended_) return;
    const int fd = waiting_;
    waiting_ = -1;
    // The lock is released so that Ask can queue the next request while this call waits on the
    // disk queue.
    lock.unlock();
    // Offsets 0 and 0: the whole file. The call returns once the writing has started.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    lock.lock();
  }
}

}  // namespace kestrova
