#include "download/download_engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "download/part_file.h"
#include "download/piece_map.h"
#include "state/files.h"
#include "state/paths.h"
#include "web/text.h"
#include "web/tls.h"

namespace kestrova {
namespace {

using Clock = std::chrono::steady_clock;

// Large receive buffers cut the work per byte; measured with the engine benchmark in bench/.
constexpr int kPreferredBufferSize = 1024 * 1024;
constexpr int kLongestPollMs = 100;
constexpr int kRestartsInARow = 3;
constexpr int kMostConnections = 16;
// The system is asked to start writing the ".part" to the disk after this many new bytes, so
// that the disk takes them while the rest arrives and the flush before the final name finds
// little left to write (the engine benchmark: a fast file otherwise waits for all of it at the
// end; 4 MiB steps measured no better). The asking is done on a thread of its own (Writeback):
// made on this thread, the calls took about 0.17 s a GiB on loopback, time in which no byte was
// received and no stop was answered.
constexpr std::int64_t kWritebackStep = 16 * 1024 * 1024;
constexpr std::string_view kNoFreeName = "the target exists and no free name beside it can be used";

// Scheme and origin of an address; empty scheme when it does not parse.
struct ParsedAddress {
  std::string scheme;
  std::string origin;  // scheme://host[:port]
  std::string path;
  bool hasUser = false;
};

ParsedAddress ParseAddress(const std::string& address) {
  ParsedAddress parsed;
  if (address.empty()) return parsed;
  CURLU* url = curl_url();
  if (url == nullptr) return parsed;
  if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      parsed.scheme = part;
      curl_free(part);
    }
    std::string host;
    if (curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
    std::string port;
    if (curl_url_get(url, CURLUPART_PORT, &part, 0) == CURLUE_OK) {
      port = part;
      curl_free(part);
    }
    if (curl_url_get(url, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
      parsed.path = part;
      curl_free(part);
    }
    if (curl_url_get(url, CURLUPART_USER, &part, 0) == CURLUE_OK) {
      parsed.hasUser = true;
      curl_free(part);
    }
    if (host.empty()) parsed.scheme.clear();
    parsed.origin = parsed.scheme + "://" + host + (port.empty() ? "" : ":" + port);
  }
  curl_url_cleanup(url);
  return parsed;
}

bool SupportedScheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

bool ParseInteger(std::string_view text, std::int64_t& out) {
  text = TrimAsciiSpace(text);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// "bytes first-last/total"; total -1 for "*".
struct ContentRange {
  std::int64_t first = -1;
  std::int64_t last = -1;
  std::int64_t total = -1;
};

bool ParseContentRange(std::string_view value, ContentRange& range) {
  value = TrimAsciiSpace(value);
  if (AsciiLower(value.substr(0, 6)) != "bytes ") return false;
  value.remove_prefix(6);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total = TrimAsciiSpace(value.substr(slash + 1));
  if (total == "*") {
    range.total = -1;
  } else if (!ParseInteger(total, range.total)) {
    return false;
  }
  if (TrimAsciiSpace(span) == "*") return true;  // the form of a 416 answer
  const std::size_t dash = span.find('-');
  if (dash == std::string_view::npos) return false;
  return ParseInteger(span.substr(0, dash), range.first) &&
         ParseInteger(span.substr(dash + 1), range.last) && range.first <= range.last;
}

// Failures of the connection rather than of the request: worth another try.
bool RetryableResult(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_AGAIN:
      return true;
    default:
      return false;
  }
}

bool RetryableStatus(long status) {
  return status == 408 || status == 429 || status == 502 || status == 503 || status == 504;
}

// How long a request may stay silent before it counts as stalled: until the first byte of its
// answer, the connection, the sending and the answer's start each have their time; after it, the
// receive wait alone.
long long SilenceLimitMs(const TaskParam& param, bool answered) {
  if (answered) return param.receiveTimeoutMs;
  return static_cast<long long>(param.connectTimeoutMs) + param.sendTimeoutMs +
         param.receiveTimeoutMs;
}

std::int32_t Capped(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

void EnsureCurlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct Download::Job {
  TaskParam param;
  // Continues the bytes of the record (ResumeTask with resume data of this very target). An
  // AddTask may come to continue too, from the resume data beside the ".part".
  bool resume = false;
  // What is known of the file. Its files are always field 3 and the ".part" named after it; the
  // bytes done are kept in `pieces` and copied into the record when it is published.
  ResumeRecord record;
  PieceMap pieces;
  ParsedAddress address;  // the record's address taken apart, once for the task
  std::int32_t number = 0;
  int fd = -1;
  bool partOpened = false;
  int connections = 1;     // how many may run at once
  bool ranged = false;     // an answer of this task proved that pieces can be fetched apart
  bool confirmed = false;  // an answer of this task has been taken for the file
  int restartsInARow = 0;  // starts of the whole file since the file last grew
  std::int32_t lastStatus = 0;
  std::int64_t reportedTotal = -2;  // the total last given with code 3
  std::int64_t grownTo = 0;         // the most bytes the ".part" has held during this task
  std::int64_t notWrittenBack = 0;  // bytes written since the disk was last asked to take them
};

// One of the task's connections: the requests it makes one after another, its failures in a
// row and when it may ask again.
struct Download::Slot {
  std::int32_t number = 1;  // the events' source
  std::unique_ptr<Attempt> attempt;
  int failuresInARow = 0;
  Clock::time_point retryAt{};
  bool gaveUp = false;

  // Whether it may ask for a piece (once its retry wait is over): it has no request running and
  // has not given up, and it is the first connection or an answer has shown that the file can
  // be fetched in pieces.
  bool MayAsk(const Job& job) const {
    return attempt == nullptr && !gaveUp && (number == 1 || job.ranged);
  }
};

enum class Download::AttemptEnd { kPieceDone, kRetry, kRestart, kFatal, kStopped };

// One request of one connection.
struct Download::Attempt {
  enum class Decision { kUndecided, kAppend, kCompleteAtEnd, kRestart, kRetry, kFatal };

  Download* engine = nullptr;
  Job* job = nullptr;
  std::int32_t owner = 1;  // the slot's number: its piece in the map
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string guard;  // the If-Range value sent; empty when none
  bool guardIsETag = false;
  std::int64_t requestedOffset = 0;
  std::int64_t answerEnd = -1;  // where the answer's body ends in the file; -1 unknown
  bool finished = false;
  std::int32_t result = 0;         // libcurl's result code
  std::int32_t refusedStatus = 0;  // an HTTP status that failed the request
  bool anyResponseByte = false;
  bool stalled = false;
  bool diskFailed = false;
  bool pieceEnded = false;  // its piece is complete and the answer goes on: cut off
  bool grew = false;        // it made the file longer than it has been in this task
  Clock::time_point lastActivity;
  Decision decision = Decision::kUndecided;
  // The head of the response being read (reset at each status line: redirects, 100 Continue).
  std::string etag;
  std::string lastModified;
  std::string contentRange;

  ~Attempt() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  void EvaluateHead();
  bool SameVersion() const;
  std::int32_t FailureValue() const { return refusedStatus != 0 ? refusedStatus : result; }
  bool Restart();
};

Download::Download(EngineOptions options) : options_(options) {
  EnsureCurlReady();
  multi_ = curl_multi_init();
  // Each connection of a task is a connection of its own, never a stream shared with another:
  // a host that paces connections paces each one.
  if (multi_ != nullptr)
    curl_multi_setopt(static_cast<CURLM*>(multi_), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

Download::~Download() {
  Destroy();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::unique_ptr<Download> MakeDownloader(EngineOptions options) {
  return std::make_unique<Download>(options);
}

bool Download::AddTask(const TaskParam& param) {
  Job job;
  job.param = param;
  job.address = ParseAddress(param.sourceAddress);
  if (!SupportedScheme(job.address.scheme) || param.localFile.empty()) return false;
  job.record.address = param.sourceAddress;
  job.record.targetFile = param.localFile;
  job.record.partFile = PartFileOf(param.localFile);
  return Start(std::move(job));
}

bool Download::ResumeTask(const TaskParam& param, std::string_view resumeData) {
  std::optional<ResumeRecord> record = DecodeResumeData(resumeData);
  if (!record) return false;
  // Resume data of another file is not used: the task starts as AddTask starts it, and the files
  // the data names are never touched.
  if (param.localFile.empty() || record->targetFile != param.localFile ||
      record->partFile != PartFileOf(param.localFile))
    return AddTask(param);
  TaskParam own = param;
  if (own.sourceAddress.empty()) own.sourceAddress = record->address;
  // Validators that cannot go into a request guard nothing: the file starts afresh.
  if (!HasCleanValidators(*record)) return AddTask(own);
  Job job;
  job.param = std::move(own);
  job.resume = true;
  job.record = std::move(*record);
  job.record.address = job.param.sourceAddress;
  job.address = ParseAddress(job.record.address);
  if (!SupportedScheme(job.address.scheme)) return false;
  return Start(std::move(job));
}

bool Download::Start(Job job) {
  std::lock_guard lock(mutex_);
  if (destroyed_ || held_ || multi_ == nullptr) return false;
  job.number = nextTaskNumber_++;
  held_ = true;
  heldNumber_ = job.number;
  heldFlag_ = true;
  stopWaitMs_ = job.param.stopWaitMs;
  snapshot_ = job.record;
  // What the task starts from was flushed by the task that counted it (or counts nothing).
  flushed_ = job.record;
  doneLength_ = job.record.doneLength;
  totalLength_ = job.record.totalLength;
  speedBytes_ = 0;
  queue_.push_back(std::make_unique<Job>(std::move(job)));
  if (!engine_.joinable()) engine_ = std::thread(&Download::EngineLoop, this);
  changed_.notify_all();
  return true;
}

bool Download::StopTask(std::string& resumeData, int /*mode*/) {
  std::unique_lock lock(mutex_);
  if (!held_ || destroyed_) return false;
  const std::int32_t number = heldNumber_;
  stopNumber_ = number;
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  changed_.notify_all();
  if (std::this_thread::get_id() == engine_.get_id()) {
    // From the event callback the engine's thread cannot answer; it is the one that writes, so
    // a flush now covers the record as it stands.
    FlushedRecordLocked(lock);
  } else {
    // The engine flushes the ".part" before it lets go; a wait that runs out hands out the last
    // record known flushed.
    changed_.wait_for(lock, std::chrono::milliseconds(std::max(0, stopWaitMs_)),
                      [&] { return stoppedNumber_ == number || !held_ || heldNumber_ != number; });
  }
  if (!held_ || heldNumber_ != number) return false;  // it ended by itself meanwhile
  held_ = false;
  heldFlag_ = false;
  resumeData = EncodeResumeData(flushed_);
  return true;
}

bool Download::CurrentResumeData(std::string& resumeData) const {
  std::unique_lock lock(mutex_);
  if (!held_ || destroyed_) return false;
  resumeData = EncodeResumeData(FlushedRecordLocked(lock));
  return true;
}

// The held task's record as far as its bytes are on the disk. The bytes the record counts were
// written before it was read, so a flush after the read (the lock let go meanwhile) covers them
// all, and the record becomes the one a stop hands out. When the flush fails, or the file
// started afresh meanwhile (its bytes may have been cut), the last record known flushed is given.
ResumeRecord Download::FlushedRecordLocked(std::unique_lock<std::mutex>& lock) const {
  const std::int32_t number = heldNumber_;
  const std::int32_t epoch = fileEpoch_;
  const ResumeRecord known = flushed_;
  ResumeRecord current = snapshot_;
  // Without an open ".part", nothing has been written since the last record known flushed.
  const int fd =
      partFd_ >= 0 && partFdNumber_ == number ? ::fcntl(partFd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd < 0) return known;
  lock.unlock();
  const bool covered = ::fdatasync(fd) == 0;
  ::close(fd);
  lock.lock();
  const bool stillHeld = held_ && heldNumber_ == number;
  if (covered && fileEpoch_ == epoch) {
    if (!stillHeld) return current;
    // Within one start of the file its bytes only grow: a later flush may have counted more.
    if (current.doneLength >= flushed_.doneLength) flushed_ = std::move(current);
  }
  return stillHeld ? flushed_ : known;
}

std::int64_t Download::GetSpeed() {
  return heldFlag_ ? speedBytes_.exchange(0) : 0;
}

std::int64_t Download::GetDoneLength() const {
  return heldFlag_ ? doneLength_.load() : 0;
}

std::int64_t Download::GetTotalLength() const {
  return heldFlag_ ? totalLength_.load() : 0;
}

void Download::Destroy() {
  {
    std::lock_guard lock(mutex_);
    if (!destroyed_) {
      destroyed_ = true;
      held_ = false;
      heldFlag_ = false;
      if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
      changed_.notify_all();
    }
  }
  if (engine_.joinable() && std::this_thread::get_id() != engine_.get_id()) engine_.join();
  writeback_.End();
}

void Download::EngineLoop() {
  pthread_setname_np(pthread_self(), "kestrova-engine");
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return destroyed_ || !queue_.empty(); });
      if (destroyed_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    RunTask(*job);
  }
}

// Task numbers only grow, and a task is accepted only once the one before it has ended or been
// let go by a stop: a stop of a later task is a stop of every earlier one still running (one that
// a stop let go of before the engine's thread could answer must not go on to complete its file).
bool Download::StopWanted(const Job& job) const {
  return destroyed_ || stopNumber_ >= job.number;
}

int Download::Emit(const Job& job, std::int32_t code, std::int32_t value, std::int32_t extra,
                   std::int32_t source) {
  if (destroyed_ || !job.param.eventCallback) return 0;
  return job.param.eventCallback(code, source, value, extra, job.number);
}

void Download::Note(const Job& job, const std::string& message) {
  if (!destroyed_ && job.param.messageCallback) job.param.messageCallback(message);
}

void Download::Publish(Job& job, Published what) {
  SetDoneRanges(job.record, job.pieces.DoneRanges());
  std::lock_guard lock(mutex_);
  if (what == Published::kAfresh) ++fileEpoch_;
  if (heldNumber_ != job.number || !held_) return;
  snapshot_ = job.record;
  if (what != Published::kWritten) flushed_ = job.record;
  totalLength_ = job.record.totalLength;
  doneLength_ = job.record.doneLength;
}

// Under the lock, so that a task let go after a stop never counts its late bytes for the next,
// and so that the bytes done and their ranges are always read together.
void Download::PublishDone(Job& job) {
  SetDoneRanges(job.record, job.pieces.DoneRanges());
  std::lock_guard lock(mutex_);
  if (heldNumber_ != job.number || !held_) return;
  snapshot_.doneLength = job.record.doneLength;
  snapshot_.doneRanges = job.record.doneRanges;
  doneLength_ = job.record.doneLength;
}

void Download::SetPartFile(const Job& job) {
  std::lock_guard lock(mutex_);
  partFd_ = job.fd;
  partFdNumber_ = job.number;
}

void Download::ClosePartFile(Job& job) {
  if (job.fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    if (partFdNumber_ == job.number) partFd_ = -1;
  }
  ::close(job.fd);
  job.fd = -1;
}

// Puts every byte written to the ".part" on the disk; the record as it stands is then known
// flushed. False (and a note) when the system reports that bytes may be lost.
bool Download::FlushPartFile(Job& job) {
  if (::fdatasync(job.fd) != 0) {
    Note(job, "the partial file cannot be flushed to the disk");
    return false;
  }
  Publish(job, Published::kOnDisk);
  return true;
}

void Download::EndTask(Job& job, std::int32_t outcome) {
  SetDoneRanges(job.record, job.pieces.DoneRanges());
  const bool keepsBytes = job.partOpened && outcome != kTaskCompleted && job.record.doneLength > 0;
  // Bytes kept for a later task are flushed before the stop's resume data and the record beside
  // the ".part" count them. Without an open file, Finish has flushed them already.
  const bool onDisk = !keepsBytes || job.fd < 0 || FlushPartFile(job);
  ClosePartFile(job);
  {
    std::lock_guard lock(mutex_);
    if (outcome == kTaskStopped) {
      // StopTask takes the record known flushed and frees the engine.
      stoppedNumber_ = job.number;
    } else if (held_ && heldNumber_ == job.number) {
      held_ = false;
      heldFlag_ = false;
    }
  }
  changed_.notify_all();
  if (job.partOpened && outcome != kTaskCompleted) {
    // Bytes on disk are kept with the resume data that continues them; a file that never
    // received a byte is of no use.
    const std::filesystem::path part = PathFromUtf8(job.record.partFile);
    const std::filesystem::path beside = PathFromUtf8(PartRecordOf(job.record.targetFile));
    if (keepsBytes) {
      // Bytes that cannot be flushed are never counted: the record beside stays as it was.
      if (onDisk && !WriteBytesFile(beside, EncodeResumeData(job.record)))
        Note(job, "the resume data cannot be kept beside the partial file");
    } else if (outcome == kTaskFailed) {
      ::unlink(part.c_str());
      ::unlink(beside.c_str());
    }
  }
  Emit(job, kEventTaskEnded, job.lastStatus, outcome);
}

bool Download::ClaimCompletion(const Job& job) {
  std::lock_guard lock(mutex_);
  if (StopWanted(job)) return false;
  if (held_ && heldNumber_ == job.number) {
    held_ = false;
    heldFlag_ = false;
  }
  changed_.notify_all();
  return true;
}

// The file starts again from its first byte: no earlier byte is counted or guarded any more,
// and resume data beside the ".part" no longer describes it. Published before the caller cuts
// the file, so the resume data handed out never counts cut bytes.
void Download::StartAfresh(Job& job) {
  job.pieces.Reset(-1);
  job.record.totalLength = -1;
  job.record.etag.clear();
  job.record.lastModified.clear();
  Publish(job, Published::kAfresh);
  ::unlink(PathFromUtf8(PartRecordOf(job.record.targetFile)).c_str());
}

bool Download::PrepareFiles(Job& job) {
  const std::filesystem::path target = PathFromUtf8(job.record.targetFile);
  const std::filesystem::path part = PathFromUtf8(job.record.partFile);

  // Never over an existing file: ask, and make sure a free name is there for the end.
  switch (CheckName(target)) {
    case NameState::kFree:
      break;
    case NameState::kUnusable:
      Note(job, "the target's name cannot be used: " + job.record.targetFile);
      return false;
    case NameState::kTaken: {
      if (Emit(job, kEventTargetExists, 0, 0) != 0) {
        Note(job, "the target exists and no other name was allowed");
        return false;
      }
      const std::optional<std::filesystem::path> free = FreeName(target);
      if (!free) {
        Note(job, std::string(kNoFreeName));
        return false;
      }
      Note(job, "the target exists; the complete file takes a free name (" + PathToUtf8(*free) +
                    " now)");
      break;
    }
  }

  // An AddTask continues the bytes of an earlier task of this target when that task left its
  // resume data beside the ".part" and a validator can tell whether the bytes still belong.
  if (!job.resume) {
    // Read only from a regular file of its own, never through a link.
    const StateFileRead beside = ReadStateFile(PathFromUtf8(PartRecordOf(job.record.targetFile)),
                                               kResumeRecordLimit, Links::kRefuse);
    std::optional<ResumeRecord> saved = DecodeResumeData(beside.bytes);
    if (saved && saved->targetFile == job.record.targetFile &&
        saved->partFile == job.record.partFile && HasCleanValidators(*saved) &&
        !RangeValidator(*saved).empty()) {
      saved->address = job.record.address;
      job.record = std::move(*saved);
      job.resume = true;
      Note(job, "continuing the partial file (" + std::to_string(job.record.doneLength) +
                    " bytes done)");
    }
  }

  // Pieces after a gap are continued only where each can be asked for apart and proved to come
  // from the same version of the file; otherwise only the file's first bytes are.
  std::vector<ByteRange> done = DoneRangesOf(job.record);
  if (!job.record.doneRanges.empty() &&
      (job.address.scheme == "ftp" || RangeValidator(job.record).empty())) {
    Note(job, "only the first bytes of the partial file can be continued");
    if (done.front().begin == 0) {
      done.resize(1);
    } else {
      done.clear();
    }
  }
  const std::int64_t needed = done.empty() ? 0 : done.back().end;

  bool kept = false;
  std::string why;
  job.fd = OpenPartFile(part, job.resume, kept, why);
  if (job.fd < 0) {
    Note(job, why + ": " + job.record.partFile);
    return false;
  }
  job.partOpened = true;
  SetPartFile(job);
  struct stat info {};
  const std::int64_t size = kept && ::fstat(job.fd, &info) == 0 ? info.st_size : 0;
  std::int64_t keep = needed;
  if (!kept || size < needed) {
    // The bytes the record counts are not all there: start the file again.
    if (job.resume)
      Note(job, "the partial file lacks bytes the resume data counts; starting again");
    StartAfresh(job);
    keep = 0;
  } else {
    // The bytes kept were flushed by the task that counted them.
    job.pieces.Reset(job.record.totalLength, done);
    Publish(job, Published::kOnDisk);
  }
  if (size != keep && ::ftruncate(job.fd, keep) != 0) {
    Note(job, "the partial file cannot be cut to its resume length");
    return false;
  }
  job.grownTo = job.pieces.Done();
  return true;
}

void Download::RunTask(Job& job) {
  // The pieces hold the bytes done that the record counts; every later record is made from them.
  job.pieces.Reset(job.record.totalLength, DoneRangesOf(job.record));
  if (StopWanted(job)) return EndTask(job, kTaskStopped);
  if (!PrepareFiles(job)) return EndTask(job, kTaskFailed);
  // ftp, and a task held to a speed limit, use one connection.
  job.connections = job.address.scheme == "ftp" || job.param.speedLimit > 0
                        ? 1
                        : std::clamp(job.param.connections, 1, kMostConnections);

  std::vector<Slot> slots(static_cast<std::size_t>(job.connections));
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i].number = static_cast<std::int32_t>(i + 1);
  // Every way out lets go of the connections first.
  const auto end = [&](std::int32_t outcome) {
    for (Slot& slot : slots) DropAttempt(slot);
    EndTask(job, outcome);
  };
  const auto running = [&] {
    return std::any_of(slots.begin(), slots.end(),
                       [](const Slot& s) { return s.attempt != nullptr; });
  };
  CURLM* multi = static_cast<CURLM*>(multi_);

  for (;;) {
    if (StopWanted(job)) return end(kTaskStopped);
    if (!running() && job.confirmed && job.pieces.Complete()) {
      // From here on the task cannot be stopped: a stop that has already handed out resume
      // data keeps the partial file it names.
      if (!ClaimCompletion(job)) return end(kTaskStopped);
      if (!Finish(job)) return end(kTaskFailed);
      Emit(job, kEventConnectionEnded, job.lastStatus, 0);
      return end(kTaskCompleted);
    }

    // Idle connections take their next piece.
    const Clock::time_point now = Clock::now();
    int wanting = static_cast<int>(std::count_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return s.MayAsk(job) && now >= s.retryAt;
    }));
    bool waiting = false;
    for (Slot& slot : slots) {
      if (!slot.MayAsk(job)) continue;
      if (now < slot.retryAt) {
        waiting = true;
        continue;
      }
      StartAttempt(job, slot, wanting--);
    }
    if (!running() && !waiting) {
      Note(job, "no connection is left to fetch the missing bytes");
      return end(kTaskFailed);
    }

    const bool wasRanged = job.ranged;
    int active = 0;
    curl_multi_perform(multi, &active);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* attempt = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &attempt);
      if (attempt == nullptr) continue;
      reinterpret_cast<Attempt*>(attempt)->finished = true;
      reinterpret_cast<Attempt*>(attempt)->result = static_cast<std::int32_t>(message->data.result);
    }

    bool settled = false;
    for (Slot& slot : slots) {
      if (slot.attempt == nullptr) continue;
      Attempt& attempt = *slot.attempt;
      if (!attempt.finished && !attempt.pieceEnded && !StopWanted(job)) {
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                Clock::now() - attempt.lastActivity)
                                .count();
        if (silent < SilenceLimitMs(job.param, attempt.anyResponseByte)) continue;
        attempt.stalled = true;
      }
      settled = true;
      if (const std::optional<std::int32_t> outcome = Settle(job, slots, slot)) {
        return end(*outcome);
      }
    }
    // A request that ended leaves its connection free for the next piece at once, and an
    // answer that proved pieces lets the other connections start at once.
    if (!settled && wasRanged == job.ranged)
      curl_multi_poll(multi, nullptr, 0, PollWait(job, slots), nullptr);
  }
}

// How long the loop may wait for data: until the first silence limit or the first retry.
int Download::PollWait(const Job& job, const std::vector<Slot>& slots) const {
  const Clock::time_point now = Clock::now();
  long long wait = kLongestPollMs;
  for (const Slot& slot : slots) {
    if (slot.attempt != nullptr) {
      const Attempt& attempt = *slot.attempt;
      const auto silent =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - attempt.lastActivity).count();
      wait = std::min(wait, SilenceLimitMs(job.param, attempt.anyResponseByte) - silent);
    } else if (slot.MayAsk(job) && slot.retryAt > now) {
      wait = std::min<long long>(
          wait,
          std::chrono::duration_cast<std::chrono::milliseconds>(slot.retryAt - now).count() + 1);
    }
  }
  return static_cast<int>(std::clamp<long long>(wait, 1, kLongestPollMs));
}

void Download::DropAttempt(Slot& slot) {
  if (slot.attempt == nullptr) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), slot.attempt->easy);
  slot.attempt.reset();
}

// What the end of one request means for the task: nothing (it goes on) or how the task ends.
std::optional<std::int32_t> Download::Settle(Job& job, std::vector<Slot>& slots, Slot& slot) {
  const std::unique_ptr<Attempt> attempt = std::move(slot.attempt);
  const AttemptEnd outcome = Conclude(job, *attempt);
  // Only bytes that make the file longer than it has ever been in this task are progress: a
  // server that sends the same first bytes again and again cannot keep a task alive.
  if (attempt->grew) {
    slot.failuresInARow = 0;
    job.restartsInARow = 0;
  }
  const std::int32_t value = attempt->FailureValue();
  switch (outcome) {
    case AttemptEnd::kStopped:
      return kTaskStopped;
    case AttemptEnd::kPieceDone:
      job.pieces.Release(slot.number);
      return std::nullopt;
    case AttemptEnd::kRestart:
      // A piece of another version (or the whole file for a piece): the file may have changed,
      // or the servers behind the address may not agree on it. It starts again over one
      // connection, which needs no agreement between answers.
      if (job.ranged) job.connections = 1;
      if (++job.restartsInARow > kRestartsInARow || !RestartFile(job, slots)) {
        Emit(job, kEventConnectionFailed, value, 0, slot.number);
        return kTaskFailed;
      }
      return std::nullopt;
    case AttemptEnd::kRetry:
    case AttemptEnd::kFatal:
      break;
  }

  // The bytes this connection has not brought are missing again, for whichever asks next.
  job.pieces.Release(slot.number);
  const bool othersGoOn = job.ranged && std::any_of(slots.begin(), slots.end(), [&](const Slot& s) {
                            return &s != &slot && !s.gaveUp;
                          });
  bool again = false;
  if (outcome == AttemptEnd::kRetry) again = ++slot.failuresInARow <= options_.retryLimit;
  // A refused piece, or a connection out of tries, leaves its bytes to the others; a file that
  // cannot be written ends the task.
  if (!again && (attempt->diskFailed || !othersGoOn)) {
    Emit(job, kEventConnectionFailed, value, 0, slot.number);
    return kTaskFailed;
  }
  Emit(job, kEventConnectionFailed, value, 1, slot.number);
  if (!again) {
    slot.gaveUp = true;
    Note(job, "connection " + std::to_string(slot.number) +
                  " gives up; the others fetch the bytes it has not brought");
    return std::nullopt;
  }
  long long wait = options_.firstRetryWaitMs;
  for (int i = 1; i < slot.failuresInARow && wait < options_.longestRetryWaitMs; ++i) wait *= 2;
  wait = std::min<long long>(wait, options_.longestRetryWaitMs);
  Note(job, "connection " + std::to_string(slot.number) + " failed; trying again in " +
                std::to_string(wait) + " ms (" + std::to_string(job.pieces.Done()) +
                " bytes done)");
  slot.retryAt = Clock::now() + std::chrono::milliseconds(wait);
  return std::nullopt;
}

// The whole file starts again over the first connection: every answer still coming is dropped
// before the file is cut, so none of its bytes reaches the new file.
bool Download::RestartFile(Job& job, std::vector<Slot>& slots) {
  for (Slot& slot : slots) {
    DropAttempt(slot);
    slot.gaveUp = false;
    slot.retryAt = {};
  }
  job.ranged = false;
  job.confirmed = false;
  StartAfresh(job);
  return ::ftruncate(job.fd, 0) == 0;
}

bool Download::Finish(Job& job) {
  // Only a file of exactly the announced length takes its name.
  struct stat info {};
  if (job.record.totalLength >= 0 &&
      (::fstat(job.fd, &info) != 0 || info.st_size != job.record.totalLength)) {
    Note(job, "the partial file's length is not the file's");
    return false;
  }
  // The bytes are on the disk before the name says that the file is complete.
  if (!FlushPartFile(job)) return false;
  ClosePartFile(job);
  const std::filesystem::path part = PathFromUtf8(job.record.partFile);
  const std::filesystem::path wanted = PathFromUtf8(job.record.targetFile);
  std::filesystem::path target = wanted;
  for (int tries = 0; tries < 100; ++tries) {
    bool renamed =
        ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0;
    if (!renamed && (errno == EINVAL || errno == ENOSYS)) {
      // The file system cannot refuse to replace: check first.
      renamed =
          CheckName(target) == NameState::kFree && ::rename(part.c_str(), target.c_str()) == 0;
    } else if (!renamed && errno != EEXIST) {
      Note(job, "the complete file cannot take its name: " + PathToUtf8(target));
      return false;
    }
    if (renamed) {
      ::unlink(PathFromUtf8(PartRecordOf(job.record.targetFile)).c_str());
      SyncFolder(target.parent_path());  // and the new name too
      if (target != wanted)
        Note(job, "the target exists; the file is saved as " + PathToUtf8(target));
      return true;
    }
    const std::optional<std::filesystem::path> free = FreeName(wanted);
    if (!free) {
      Note(job, std::string(kNoFreeName));
      return false;
    }
    target = *free;
  }
  return false;
}

// Asks for the slot's next piece, `wanting` connections (this one among them) looking for one
// now; the slot stays idle when there is none for it (or no request can be made).
void Download::StartAttempt(Job& job, Slot& slot, int wanting) {
  auto attempt = std::make_unique<Attempt>();
  attempt->engine = this;
  attempt->job = &job;
  attempt->owner = slot.number;
  attempt->lastActivity = Clock::now();
  std::int64_t pieceEnd = -1;
  if (!job.confirmed && slot.number == 1 && job.pieces.Complete()) {
    // Every byte is there already: a request from the end asks whether the file is the same.
    attempt->requestedOffset = job.pieces.Total();
  } else {
    const std::optional<PieceMap::Piece> piece =
        job.pieces.Take(slot.number, job.ranged, options_.smallestPiece, wanting);
    if (!piece) return;
    attempt->requestedOffset = piece->cursor;
    pieceEnd = piece->end;
  }
  const TaskParam& param = job.param;

  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    job.pieces.Release(slot.number);
    return;
  }
  attempt->easy = easy;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, attempt.get());
  curl_easy_setopt(easy, CURLOPT_URL, job.record.address.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A look-up still running when the request ends (a stop, a time-out, the end of the engine) is
  // left to finish on its own: waiting for it would hold the engine's thread for as long as the
  // name server takes.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Download::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, attempt.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Download::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, attempt.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(param.connectTimeoutMs));
  if (!options_.userAgent.empty())
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
  VerifyPeers(easy, options_.extraCaFile);
  long buffer = options_.bufferSize > 0 ? options_.bufferSize
                                        : std::max(param.receiveBlock, kPreferredBufferSize);
  if (param.speedLimit > 0) {
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(param.speedLimit));
    // Small reads keep a slow, limited transfer from looking like a stall.
    buffer = std::min<long>(buffer, std::max<long>(1024, param.speedLimit / 4));
  }
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, buffer);
  // Only the record's proxy, for every host; nothing from the environment (an empty proxy
  // keeps libcurl from reading the proxy variables, an empty bypass list from reading NO_PROXY).
  curl_easy_setopt(easy, CURLOPT_PROXY, param.httpProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");

  const std::int64_t offset = attempt->requestedOffset;
  if (job.address.scheme == "ftp") {
    if (!job.address.hasUser) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, param.ftpUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, param.ftpPassword.c_str());
    }
    bool text = param.ftpType == 2;
    if (param.ftpType == 3) {
      const std::string extension = AsciiLower(PathFromUtf8(job.address.path).extension().string());
      text = true;
      for (std::string_view rest = param.binaryExtensions; !rest.empty();) {
        const std::size_t bar = rest.find('|');
        if (!extension.empty() && AsciiLower(TrimAsciiSpace(rest.substr(0, bar))) == extension)
          text = false;
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      }
    }
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, text ? 1L : 0L);
    if (offset > 0)
      curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
  } else {
    const std::string referer = param.referer.empty() ? job.address.origin + "/" : param.referer;
    curl_easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
    curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 1L);
    // A piece up to the file's end is asked for open-ended; one connection asks for a whole file
    // without a range, several ask for its first bytes with one, to learn whether pieces work.
    const bool toTheEnd = pieceEnd < 0 || pieceEnd == job.pieces.Total();
    if (offset > 0 || !toTheEnd || job.connections > 1) {
      // libcurl keeps a copy of every text option but the POST body.
      const std::string range =
          std::to_string(offset) + "-" + (toTheEnd ? "" : std::to_string(pieceEnd - 1));
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      attempt->guard = RangeValidator(job.record);
      attempt->guardIsETag = !attempt->guard.empty() && attempt->guard == job.record.etag;
      if (!attempt->guard.empty()) {
        attempt->headers =
            curl_slist_append(attempt->headers, ("If-Range: " + attempt->guard).c_str());
      }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, attempt->headers);
  }

  if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
    job.pieces.Release(slot.number);
    return;
  }
  slot.attempt = std::move(attempt);
}

// The request has ended, stalled or completed its piece: what it comes to.
Download::AttemptEnd Download::Conclude(Job& job, Attempt& attempt) {
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), attempt.easy);
  const bool ok = attempt.finished && attempt.result == CURLE_OK;
  if (ok && attempt.decision == Attempt::Decision::kUndecided) {
    attempt.EvaluateHead();  // an answer without a body (a 416 at the end, an empty file)
  }

  using Decision = Attempt::Decision;
  if (StopWanted(job)) return AttemptEnd::kStopped;
  if (attempt.pieceEnded) return AttemptEnd::kPieceDone;
  if (ok) {
    const PieceMap::Piece* piece = job.pieces.PieceOf(attempt.owner);
    switch (attempt.decision) {
      case Decision::kCompleteAtEnd:
        return AttemptEnd::kPieceDone;
      case Decision::kAppend:
        if (piece != nullptr && piece->end < 0) {
          // The length was not known: the file is what came.
          job.pieces.SetTotal(piece->cursor);
          job.record.totalLength = piece->cursor;
          Publish(job);
        } else if (piece != nullptr && piece->cursor != piece->end) {
          Note(job, "the connection ended before its bytes came");
          return AttemptEnd::kRetry;
        }
        return AttemptEnd::kPieceDone;
      case Decision::kRestart:
        return AttemptEnd::kRestart;
      case Decision::kRetry:
        return AttemptEnd::kRetry;
      default:
        return AttemptEnd::kFatal;
    }
  }
  if (attempt.stalled) {
    Note(job, "no data for " + std::to_string(job.param.receiveTimeoutMs) + " ms");
    attempt.result = CURLE_OPERATION_TIMEDOUT;
    return AttemptEnd::kRetry;
  }
  switch (attempt.decision) {
    case Decision::kRestart:
      return AttemptEnd::kRestart;
    case Decision::kRetry:
      return AttemptEnd::kRetry;
    case Decision::kFatal:
      return AttemptEnd::kFatal;
    default:
      break;
  }
  if (attempt.diskFailed) {
    attempt.result = CURLE_WRITE_ERROR;
    return AttemptEnd::kFatal;
  }
  Note(job,
       std::string("transfer error: ") + curl_easy_strerror(static_cast<CURLcode>(attempt.result)));
  return RetryableResult(static_cast<CURLcode>(attempt.result)) ? AttemptEnd::kRetry
                                                                : AttemptEnd::kFatal;
}

// Empties the partial file so that the response's body (or the next request) starts at byte 0;
// the answering connection takes the whole file. Only while one connection runs.
bool Download::Attempt::Restart() {
  engine->StartAfresh(*job);
  job->pieces.Take(owner, false, 0);
  return ::ftruncate(job->fd, 0) == 0;
}

// A piece answered under If-Range must carry the validator it was asked with, when it carries
// one at all: a server that ignores If-Range may otherwise send a range of another version.
bool Download::Attempt::SameVersion() const {
  if (guard.empty()) return true;
  if (guardIsETag) return etag.empty() || etag == guard;
  return lastModified.empty() || lastModified == guard;
}

void Download::Attempt::EvaluateHead() {
  Job& j = *job;
  const bool wasRanged = j.ranged;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::int64_t known = j.record.totalLength;
  std::int64_t total = known;

  if (j.address.scheme == "ftp") {
    j.lastStatus = 0;
    decision = Decision::kAppend;
    if (length >= 0) total = requestedOffset + length;
    answerEnd = total;
  } else {
    j.lastStatus = static_cast<std::int32_t>(status);
    ContentRange range;
    const bool haveRange = ParseContentRange(contentRange, range);
    if (status == 200 && j.ranged) {
      // Pieces are asked for under their validator: a whole file means that the file changed
      // or that the server no longer answers ranges.
      engine->Note(j, "the server sent the whole file for a piece; starting it again");
      decision = Decision::kRestart;
      return;
    }
    if (status == 200) {
      // The body is the whole file: bytes kept from before may be of another version.
      if (requestedOffset > 0 || j.pieces.Done() > 0) {
        engine->Note(j, "the server sent the whole file; starting it again");
        if (!Restart()) {
          diskFailed = true;
          decision = Decision::kFatal;
          return;
        }
      } else {
        // Nothing is kept, so the whole body is this connection's piece.
        j.pieces.Reset(-1);
        j.pieces.Take(owner, false, 0);
      }
      decision = Decision::kAppend;
      total = length;
      answerEnd = length;
    } else if (status == 206) {
      // Taken only when it continues exactly where asked, for the same total and version.
      if (haveRange && range.first == requestedOffset && (known < 0 || range.total == known) &&
          (range.total < 0 || range.last < range.total) && SameVersion()) {
        decision = Decision::kAppend;
        total = range.total;
        answerEnd = range.last + 1;
      } else {
        engine->Note(j, "the partial answer does not continue the file: " + contentRange);
        decision = Decision::kRestart;
      }
    } else if (status == 416 && requestedOffset > 0) {
      const bool atEnd = known >= 0 && requestedOffset == known &&
                         (!haveRange || range.total < 0 || range.total == known);
      decision = atEnd ? Decision::kCompleteAtEnd : Decision::kRestart;
    } else if (RetryableStatus(status)) {
      refusedStatus = static_cast<std::int32_t>(status);
      decision = Decision::kRetry;
    } else {
      engine->Note(j, "the server answered " + std::to_string(status));
      refusedStatus = static_cast<std::int32_t>(status);
      decision = Decision::kFatal;
    }
    if (decision == Decision::kAppend || decision == Decision::kCompleteAtEnd) {
      if (!etag.empty()) j.record.etag = etag;
      if (!lastModified.empty()) j.record.lastModified = lastModified;
    }
    // A ranged answer with the length and a validator that guards ranges: the other
    // connections may fetch pieces of this version.
    if (decision == Decision::kAppend && status == 206 && j.connections > 1 && total >= 0 &&
        !RangeValidator(j.record).empty()) {
      j.ranged = true;
    }
  }
  if (decision == Decision::kAppend || decision == Decision::kCompleteAtEnd) {
    j.confirmed = true;
    j.record.totalLength = total;
    if (total >= 0) j.pieces.SetTotal(total);
    // The first piece is shared out before any of its bytes is written: however much of its
    // answer comes at once, this connection keeps only its part.
    if (j.ranged && !wasRanged)
      j.pieces.Divide(owner, j.connections, engine->options_.smallestPiece);
    engine->Publish(j);
    if (total >= 0 && total != j.reportedTotal) {
      j.reportedTotal = total;
      engine->Emit(j, kEventTotalLength, Capped(total), 0);
    }
  }
}

std::size_t Download::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& attempt = *static_cast<Attempt*>(self);
  const std::size_t bytes = size * count;
  attempt.anyResponseByte = true;
  attempt.lastActivity = Clock::now();
  const std::string_view line(data, bytes);
  if (line.rfind("HTTP/", 0) == 0) {
    attempt.etag.clear();
    attempt.lastModified.clear();
    attempt.contentRange.clear();
    return bytes;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  const std::string name = AsciiLower(TrimAsciiSpace(line.substr(0, colon)));
  const std::string_view value = TrimAsciiSpace(line.substr(colon + 1));
  // A validator with control characters is not kept: it could never go into a request.
  if (name == "etag") {
    attempt.etag = IsCleanValidator(value) ? value : "";
  } else if (name == "last-modified") {
    attempt.lastModified = IsCleanValidator(value) ? value : "";
  } else if (name == "content-range") {
    attempt.contentRange = value;
  }
  return bytes;
}

std::size_t Download::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& attempt = *static_cast<Attempt*>(self);
  const std::size_t bytes = size * count;
  attempt.anyResponseByte = true;
  attempt.lastActivity = Clock::now();
  using Decision = Attempt::Decision;
  if (attempt.decision == Decision::kUndecided) attempt.EvaluateHead();
  if (attempt.decision == Decision::kCompleteAtEnd) return bytes;  // the error page of a 416
  if (attempt.decision != Decision::kAppend) return CURL_WRITEFUNC_ERROR;

  Job& job = *attempt.job;
  Download& engine = *attempt.engine;
  // Bytes already in the socket can keep libcurl busy for long: a stop ends it here too.
  if (engine.StopWanted(job)) return CURL_WRITEFUNC_ERROR;
  const PieceMap::Piece* piece = job.pieces.PieceOf(attempt.owner);
  if (piece == nullptr) return CURL_WRITEFUNC_ERROR;
  // Never past the piece's end: the bytes after it are another connection's.
  std::size_t take = bytes;
  if (piece->end >= 0)
    take = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(bytes), piece->end - piece->cursor));
  const std::int64_t at = piece->cursor;
  std::size_t written = 0;
  while (written < take) {
    const ssize_t n =
        ::pwrite(job.fd, data + written, take - written, static_cast<off_t>(at + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      attempt.diskFailed = true;
      engine.Note(job, "the partial file cannot be written");
      return CURL_WRITEFUNC_ERROR;
    }
    written += static_cast<std::size_t>(n);
  }
  if (take > 0) {
    const auto added = static_cast<std::int64_t>(take);
    job.pieces.Wrote(attempt.owner, added);
    if (job.pieces.Done() > job.grownTo) {
      job.grownTo = job.pieces.Done();
      attempt.grew = true;
    }
    engine.PublishDone(job);
    job.notWrittenBack += added;
    if (job.notWrittenBack >= kWritebackStep) {
      // The writing back starts beside this thread; the flush that makes it sure comes later.
      engine.writeback_.Ask(job.fd);
      job.notWrittenBack = 0;
    }
    engine.speedBytes_ += added;
    engine.Emit(job, kEventDataArrived, Capped(added), 0, attempt.owner);
  }
  // The piece is complete but the answer goes on (the piece was split, or the server sends
  // more than asked): the connection is cut off here.
  piece = job.pieces.PieceOf(attempt.owner);
  if (piece != nullptr && piece->end >= 0 && piece->cursor == piece->end &&
      (take < bytes || attempt.answerEnd != piece->end)) {
    attempt.pieceEnded = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

}  // namespace kestrova
