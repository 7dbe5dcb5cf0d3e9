#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/download_engine.h"

namespace kestrova {

// The program's shared globals, held in one object that the program creates once and tests
// create per case. Flags and lengths are atomics; texts and byte buffers are guarded by a mutex
// and always replaced whole.
//
// TaskStopped is set by the download worker after it has stored the stopped transfer's state in
// ResumeData, and cleared before it lets that transfer run again; the exit reads ResumeData only
// after it has seen TaskStopped set. Setting it releases and reading it acquires, so a thread
// that sees the flag also sees that ResumeData.
class SharedState {
 public:
  SharedState() = default;
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // 0-based row of the course list being fetched or downloaded; -1 for none.
  int CurrentRow() const { return currentRow_.load(); }
  void SetCurrentRow(int row) { currentRow_.store(row); }

  // 1-based number of the lesson being downloaded.
  int CurrentLesson() const { return currentLesson_.load(); }
  void SetCurrentLesson(int lesson) { currentLesson_.store(lesson); }

  // After a course, go on with the next row.
  bool DownloadAll() const { return downloadAll_.load(); }
  void SetDownloadAll(bool all) { downloadAll_.store(all); }

  bool TaskStopped() const { return taskStopped_.load(std::memory_order_acquire); }
  void SetTaskStopped(bool stopped) { taskStopped_.store(stopped, std::memory_order_release); }

  // The engine has reported the end of a transfer.
  bool TaskFinished() const { return taskFinished_.load(); }
  void SetTaskFinished(bool finished) { taskFinished_.store(finished); }
  // How that transfer ended: kTaskCompleted or kTaskFailed (download_engine.h). Written before
  // TaskFinished is set.
  std::int32_t TaskOutcome() const { return taskOutcome_.load(); }
  void SetTaskOutcome(std::int32_t outcome) { taskOutcome_.store(outcome); }

  // Whether a download worker runs (it may hold a transfer whose resume data the exit must
  // save). The worker counts itself in first and then looks at WorkerThreads::StopRequested;
  // the exit asks the workers to stop first and then looks here, so one of them always sees
  // the other.
  bool DownloadWorkerRunning() const { return downloadWorkers_.load() > 0; }
  void CountDownloadWorker(bool running) { downloadWorkers_.fetch_add(running ? 1 : -1); }

  // Held while the unfinished-download marker and its resume data are written, by the worker
  // that keeps them current and by the exit that writes them last. Never held across a call to
  // the window: the exit takes it on the window's thread.
  std::mutex& MarkerFilesMutex() { return markerFilesMutex_; }

  // Size and progress of the current file, in bytes.
  std::int64_t TotalLength() const { return totalLength_.load(); }
  void SetTotalLength(std::int64_t length) { totalLength_.store(length); }
  std::int64_t DoneLength() const { return doneLength_.load(); }
  void SetDoneLength(std::int64_t length) { doneLength_.store(length); }

  // The last speed text shown.
  std::string SpeedText() const;
  void SetSpeedText(std::string text);

  // The engine's resume data of the last stopped transfer (any bytes); empty when none.
  std::string ResumeData() const;
  void SetResumeData(std::string bytes);

  // The signed-in user's cookies; empty when signed out. Setting them (a sign-in, a sign-out,
  // the start) begins a new session of them.
  std::string LoginCookies() const;
  void SetLoginCookies(std::string cookies);

  // LoginCookies as a request sends them, with the session they belong to.
  struct CookieSnapshot {
    std::string cookies;
    std::uint64_t session = 0;
  };
  CookieSnapshot LoginCookiesSnapshot() const;
  // Merges the cookies an answer set into LoginCookies as they are now, under the lock, so that
  // requests running at once never lose each other's cookies (nobody writes back a copy taken
  // before a request). An answer to a request sent in an earlier session is not merged: its
  // cookies belong to a user who has signed out or in again since. True when merged.
  bool MergeLoginCookies(std::string newCookies, std::uint64_t session);

  // Jobs are what the fetch and download commands start: my courses, or the lesson fetch and the
  // download of a course, chained over the following rows in download-all mode. At most one job
  // runs at a time. A job is made of links, each a routine on a worker thread of its own; it runs
  // while any of its links has been started and has not returned. A link hands over to the next
  // one by counting it before it returns itself, so a chain never looks ended in between.
  //
  // Counts the first link of a new job; false, counting nothing, while a job runs.
  bool TryBeginJob();
  // Counts the next link of the running job.
  void AddJobLink();
  // A link has returned.
  void EndJobLink();
  bool JobRunning() const { return jobLinks_.load() > 0; }

  // Drops the texts and byte buffers (the end of the program releases them).
  void ReleaseTexts();

  // The one download engine object. The program makes it first thing at its start, before any
  // worker exists, and releases it at its end, after the workers; in between it is only read,
  // so the pointer needs no lock. Null before it is made and after it is released.
  Download* Downloader() const { return downloader_.get(); }
  void CreateDownloader(EngineOptions options = {});
  // Destroys the engine object (a running transfer stops and its state is dropped) and puts
  // the task record back to its fixed values.
  void ReleaseDownloader();

  // The engine's task record, holding the program's fixed values (field 6, the connections at
  // once, from the build option KESTROVA_CONNECTIONS); the download worker sets the address, the
  // target and the event callback before each transfer.
  TaskParam& TaskParams() { return taskParams_; }

 private:
  std::atomic<int> currentRow_{-1};
  std::atomic<int> currentLesson_{0};
  std::atomic<bool> downloadAll_{false};
  std::atomic<bool> taskStopped_{false};
  std::atomic<bool> taskFinished_{false};
  std::atomic<std::int32_t> taskOutcome_{kTaskCompleted};
  std::atomic<int> downloadWorkers_{0};
  std::mutex markerFilesMutex_;
  std::atomic<std::int64_t> totalLength_{0};
  std::atomic<std::int64_t> doneLength_{0};
  std::atomic<int> jobLinks_{0};

  std::unique_ptr<Download> downloader_;
  TaskParam taskParams_;

  mutable std::mutex textMutex_;
  std::string speedText_;
  std::string resumeData_;
  std::string loginCookies_;
  std::uint64_t cookieSession_ = 0;  // guarded by textMutex_
};

}  // namespace kestrova
