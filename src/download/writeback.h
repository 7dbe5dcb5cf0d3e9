#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// Asks the system to start writing a file's bytes to the disk, on a thread of its own: the call
// that starts the writing can wait for the disk's queue, and the engine's thread that receives
// the bytes must not. What it starts makes the flush before a file's final name short; the flush
// itself stays with the caller.
namespace kestrova {

class Writeback {
 public:
  Writeback() = default;
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  ~Writeback();

  // Starts the writing of every byte written to `fd` so far, soon, and returns at once. The file
  // is taken by a duplicate of `fd`, so the caller may close it meanwhile. A request while an
  // earlier one waits is dropped: the waiting one covers the whole file. Nothing after End.
  void Ask(int fd);
  // Waits for the request being carried out, drops the one waiting and ends the thread.
  void End();

 private:
  void Loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  int waiting_ = -1;  // the duplicate of the file of the request waiting, or -1
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace kestrova
