#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/part_file.h"  // the names of a task's files
#include "download/resume_data.h"
#include "download/writeback.h"
#include "web/web_visit.h"

// The download engine: one task at a time, moved by libcurl on the engine's own thread.
//
// Every byte on disk is a byte the server sent for this file: a transfer writes to
// "<target>.part" and the file takes its final name only when it is complete (and its length is
// the announced total). Stopping leaves the ".part" file and resume data that name it; resuming
// asks for the rest with Range and If-Range and appends only a matching 206 answer.
//
// Nothing counts a byte before it is on the disk, so that a power cut never leaves a file or a
// record that claims bytes it does not hold: the ".part" is flushed before it takes its final
// name (and its folder after the rename), before resume data that counts its bytes is written
// beside it, and before a stop or CurrentResumeData hands resume data out.
//
// The files of a task are named by field 3 alone: the target, "<target>.part" and, for a task
// that ended failed or stopped with bytes on disk, its resume data "<target>.part.resume" beside
// them (written whole), which lets a later AddTask of the same target continue the bytes. Resume
// data only decides whether saved bytes belong to this target; the paths in it are never used.
// The ".part" is only ever a regular file of the engine's own, opened without following a link.
// Every task ends: a name that cannot be used fails it at once, and connections that do not
// make the file longer are tried a bounded number of times. Requests carry the options' User-
// Agent and use field 19's proxy or none; no setting comes from the environment.
//
// Several connections (field 6): an http(s) file is fetched in pieces over up to that many
// connections at once when the first answer is a 206 with the total length and a validator that
// can guard a range (a strong ETag or a date), so that every piece is asked for with If-Range and
// proved to come from the same version of the file. Each piece is written at its place in the one
// ".part" file. Once the first answer proves pieces, the file is shared out in parts of one size
// between the connections (as many as hold EngineOptions::smallestPiece bytes each), and the
// others start at once. A connection that has finished its piece takes the first missing bytes
// nobody fetches, or else part of the piece with the most bytes still to come (when the new
// piece holds at least smallestPiece bytes), so a slow connection does not hold the end back.
// A server that ignores ranges, an unknown length, a file without such a validator, ftp, a speed
// limit (field 7), or a file too small to split is fetched over one connection. Each connection
// has its own tries and growing waits; one that gives up leaves its bytes to the others, and the
// task fails only when no connection is left. A piece answered for another version of the file (a
// whole file, another validator, another length) starts the whole file again, over one
// connection. Resume data and the record beside the ".part" list the byte ranges done, so a stop
// and a resume fetch only what is missing.
namespace kestrova {

// Event codes passed to the event callback.
inline constexpr std::int32_t kEventTargetExists = 0;     // return 0 to take a free name instead
inline constexpr std::int32_t kEventTotalLength = 3;      // value: total, capped at INT32_MAX
inline constexpr std::int32_t kEventTaskEnded = 4;        // extra: a TaskOutcome
inline constexpr std::int32_t kEventConnectionEnded = 8;  // normally; before 4 on success
inline constexpr std::int32_t kEventConnectionFailed = 9;
inline constexpr std::int32_t kEventDataArrived = 16;  // value: bytes in this block

// `extra` of the end report (code 4).
inline constexpr std::int32_t kTaskCompleted = 0;
inline constexpr std::int32_t kTaskFailed = 1;
inline constexpr std::int32_t kTaskStopped = 2;

// Called on the engine's thread with (code, source, value, extra, task); returns 0.
//   source: the connection number, 1 to field 6, for codes 9 and 16; 1 for the others.
//   task:   the number of the task, counted from 1 per engine object.
//   code 0  (target exists): value and extra 0. Returning 0 lets the complete file take a free
//           name ("name(1).ext", ...; the ".part" keeps the target's name); anything else fails
//           the task. Existing files are never overwritten.
//   code 3  (total length): value = total capped at INT32_MAX; the exact 64-bit total is
//           GetTotalLength(). Once per task, and again only if the server's file changed size.
//   code 4  (task ended): value = last HTTP status (0 when none); extra = kTaskCompleted,
//           kTaskFailed or kTaskStopped. The last event of every task; the engine is already
//           free for a new task when it comes (on success, from code 8 on). A failed or stopped
//           task with bytes on disk has left its ".part" and the resume data beside it; a
//           failed task without a byte has left nothing.
//   code 8  (the connections ended normally): value = the last HTTP status. Once, right before
//           code 4 of a completed task, however many connections the task used.
//   code 9  (connection failed): value = the HTTP status that refused the request, or else
//           libcurl's result code (28 for a stall, 18 for a dropped connection); extra = 1 when
//           its bytes are tried again (by it or by another connection), 0 when the task fails.
//   code 16 (data arrived): value = bytes of this block, already written to the ".part" file.
//           GetDoneLength and GetSpeed count the bytes of every connection.
// The callback may call GetDoneLength, GetTotalLength and GetSpeed; the engine holds no lock
// while it runs.
using EngineEventCallback =
    std::function<int(std::int32_t code, std::int32_t source, std::int32_t value,
                      std::int32_t extra, std::int32_t task)>;
// Human-readable notes (connection failures, retries, renames); optional.
using EngineMessageCallback = std::function<void(std::string_view message)>;

// The task record. Fields in their fixed order, with the program's values as defaults.
struct TaskParam {
  std::int32_t optionFlags = 1;                   // 1: read by uploads only
  std::string sourceAddress;                      // 2: http, https or ftp
  std::string localFile;                          // 3: UTF-8 path of the final file
  std::string ftpUser = "anonymous";              // 4
  std::string ftpPassword = "guest@example.com";  // 5
  std::int32_t connections = 1;                   // 6: connections at once, 1 to 16
  std::int32_t speedLimit = 0;                    // 7: bytes/s, 0 none; one connection if set
  // 8 to 10, in ms: the connection must stand within field 8; the answer must begin within
  // fields 8 + 9 + 10 of the request's start; after that, no silence may last field 10.
  // A connection that breaks one of them counts as failed (code 9) and is tried again.
  std::int32_t connectTimeoutMs = 20000;  // 8
  std::int32_t sendTimeoutMs = 20000;     // 9
  std::int32_t receiveTimeoutMs = 20000;  // 10
  std::int32_t stopWaitMs = 1000;         // 11
  std::int32_t receiveBlock = 20480;      // 12: a hint; the engine may read more
  std::int32_t uploadSendBlock = 1024;    // 13: uploads only
  EngineMessageCallback messageCallback;  // 14
  EngineEventCallback eventCallback;      // 15
  std::string uploadRename;               // 16: uploads only
  std::int32_t ftpType = 1;               // 17: 1 binary, 2 text, 3 by extension
  std::string binaryExtensions = ".exe|.rar|.zip|.gif|.jpg|.mp3|.rm";  // 18
  std::string httpProxy;  // 19: host:port, empty for none
  std::string referer;    // 20: empty: the address's origin + "/"
};

// How the engine treats failed connections and how much it reads at once. Not part of the
// task record: the program uses the defaults, tests shorten the waits.
struct EngineOptions {
  // Failed connections in a row that are tried again before the task fails. A connection that
  // made the file longer than it has been in this task starts the count afresh; bytes sent
  // again (a server that ignores the range) do not.
  int retryLimit = 5;
  int firstRetryWaitMs = 1000;  // doubled after each failure in a row
  int longestRetryWaitMs = 30000;
  // libcurl's receive buffer per connection; 0 takes the engine's choice (at least field 12).
  int bufferSize = 0;
  // A piece split off another connection's piece for a new request holds at least this many
  // bytes; a file of less than twice as many is fetched over one connection.
  std::int64_t smallestPiece = std::int64_t{1} << 20;
  // A CA certificate file (PEM) trusted next to the system's store for https downloads; empty
  // for none. Certificates are always verified.
  std::string extraCaFile;
  // The User-Agent line of every http and https request; empty sends none.
  std::string userAgent = std::string(kDefaultUserAgent);
};

class Download {
 public:
  explicit Download(EngineOptions options = {});
  ~Download();  // Destroy()
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  // Starts a transfer and returns at once. False (and no event) when a task is held, the
  // address does not parse, its scheme is not http, https or ftp, the target is empty, or the
  // engine has been destroyed. When the target's ".part" (a regular file) has resume data
  // beside it that names this very target and holds a validator (a strong ETag or a date), the
  // task continues those bytes from field 2's address; otherwise it starts the file afresh and
  // removes that resume data. A target whose name cannot be used fails the task at once.
  bool AddTask(const TaskParam& param);
  // Continues a stopped transfer from its resume data, when the data names field 3's target and
  // its ".part": the ".part" is derived from field 3, never taken from the data. Field 2
  // replaces the saved address when set (a fresh address of the same file: the validators
  // decide whether the saved bytes still belong to it). Data of another target is not used:
  // the task starts as AddTask starts it. Data whose validators hold control characters is not
  // used either: the file starts afresh. False for empty or unreadable resume data and in the
  // cases of AddTask.
  bool ResumeTask(const TaskParam& param, std::string_view resumeData);
  // Stops the task, waiting up to the stop wait (field 11) for the engine to let go of it,
  // and replaces `resumeData` with the task's state as far as it is on the disk: the engine
  // flushes the ".part" before it lets go, and when the wait runs out first (the engine's thread
  // is busy), the last state known flushed is handed out (that of the last CurrentResumeData, or
  // else the one the task started from). The engine is then free. A stop also holds for every
  // earlier task that a stop has let go of and that has not ended yet. Without a task: false,
  // `resumeData` unchanged. `mode` is accepted and has no effect.
  bool StopTask(std::string& resumeData, int mode);
  // The held task's resume data as it stands now, without stopping or slowing the transfer:
  // what ResumeTask needs to continue the file after the program has ended in any way, even
  // killed. It never counts a byte that is not yet in the ".part" file (and flushed to the
  // disk), so it may count fewer than GetDoneLength. Without a held task (none started, ended,
  // or stopped): false, `resumeData` unchanged. Any thread, the event callback included.
  bool CurrentResumeData(std::string& resumeData) const;
  // Bytes received since the previous call; 0 without a task.
  std::int64_t GetSpeed();
  // Bytes of the file done (a resumed part included); 0 without a task.
  std::int64_t GetDoneLength() const;
  // The file's total length; -1 while unknown, 0 without a task.
  std::int64_t GetTotalLength() const;
  // Stops a task, drops its state (the ".part" file stays, with its resume data beside it when
  // it holds bytes), ends the engine's thread and returns. No event comes after it returns.
  // Later starts are refused. It never waits for a host name's look-up; it does wait for the
  // ".part" to be flushed and the resume data beside it to be written.
  void Destroy();

 private:
  struct Job;
  struct Slot;
  struct Attempt;
  enum class AttemptEnd;
  // What a record published from the engine's thread says about the disk.
  enum class Published {
    kWritten,  // bytes written, perhaps not flushed yet
    kOnDisk,   // every byte counted is known to be on the disk
    kAfresh,   // the file starts again: nothing is counted, and no earlier record holds any more
  };

  bool Start(Job job);
  void EngineLoop();
  void RunTask(Job& job);
  bool PrepareFiles(Job& job);
  void StartAfresh(Job& job);
  void StartAttempt(Job& job, Slot& slot, int wanting);
  std::optional<std::int32_t> Settle(Job& job, std::vector<Slot>& slots, Slot& slot);
  AttemptEnd Conclude(Job& job, Attempt& attempt);
  bool RestartFile(Job& job, std::vector<Slot>& slots);
  void DropAttempt(Slot& slot);
  int PollWait(const Job& job, const std::vector<Slot>& slots) const;
  bool ClaimCompletion(const Job& job);
  bool Finish(Job& job);
  void EndTask(Job& job, std::int32_t outcome);
  bool StopWanted(const Job& job) const;
  void Publish(Job& job, Published what = Published::kWritten);
  bool FlushPartFile(Job& job);
  ResumeRecord FlushedRecordLocked(std::unique_lock<std::mutex>& lock) const;
  void PublishDone(Job& job);
  void SetPartFile(const Job& job);
  void ClosePartFile(Job& job);
  int Emit(const Job& job, std::int32_t code, std::int32_t value, std::int32_t extra,
           std::int32_t source = 1);
  void Note(const Job& job, const std::string& message);

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);

  const EngineOptions options_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Job>> queue_;  // accepted, not yet taken by the engine's thread
  bool held_ = false;                       // a task is accepted and has not ended or been stopped
  std::int32_t heldNumber_ = 0;             // the number of the held task
  std::int32_t stoppedNumber_ = 0;          // the last task the engine has let go of after a stop
  int stopWaitMs_ = 0;                      // field 11 of the held task
  std::int32_t nextTaskNumber_ = 1;
  ResumeRecord snapshot_;  // the held task's files, total, validators and bytes done
  // snapshot_ as far as its bytes are known to be flushed to the disk: what a stop hands out.
  // CurrentResumeData's flush makes it newer, hence mutable.
  mutable ResumeRecord flushed_;
  std::int32_t fileEpoch_ = 0;  // counts the starts of a file afresh, of any task
  int partFd_ = -1;             // the open ".part" file of task partFdNumber_, for a flush
  std::int32_t partFdNumber_ = 0;
  std::thread engine_;
  Writeback writeback_;  // starts the writing of the ".part" to the disk beside the engine's thread
  void* multi_ = nullptr;  // CURLM*: lives as long as the object, woken by StopTask and Destroy

  std::atomic<bool> destroyed_{false};
  std::atomic<std::int32_t> stopNumber_{0};  // this task and every earlier one is to stop
  std::atomic<bool> heldFlag_{false};
  std::atomic<std::int64_t> doneLength_{0};  // of the held task only; written under mutex_
  std::atomic<std::int64_t> totalLength_{-1};
  std::atomic<std::int64_t> speedBytes_{0};
};

// The engine object of the program (the global `Downloader` holds one).
std::unique_ptr<Download> MakeDownloader(EngineOptions options = {});

}  // namespace kestrova
