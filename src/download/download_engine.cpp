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
#include <utility>

#include "download/part_file.h"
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
  // What is known of the file; done is kept here by the engine's thread. Its files are always
  // field 3 and the ".part" named after it.
  ResumeRecord record;
  std::string scheme;
  std::int32_t number = 0;
  int fd = -1;
  bool partOpened = false;
  std::int32_t lastStatus = 0;
  std::int64_t reportedTotal = -2;  // the total last given with code 3
  std::int64_t grownTo = 0;         // the most bytes the ".part" has held during this task
};

enum class Download::AttemptEnd { kCompleted, kRetry, kRestart, kFatal, kStopped };

struct Download::Attempt {
  enum class Decision { kUndecided, kAppend, kCompleteAtEnd, kRestart, kRetry, kFatal };

  Download* engine = nullptr;
  Job* job = nullptr;
  CURL* easy = nullptr;
  std::int64_t requestedOffset = 0;
  std::int32_t result = 0;         // libcurl's result code
  std::int32_t refusedStatus = 0;  // an HTTP status that failed the request
  bool anyResponseByte = false;
  bool stalled = false;
  bool diskFailed = false;
  Clock::time_point lastActivity;
  Decision decision = Decision::kUndecided;
  // The head of the response being read (reset at each status line: redirects, 100 Continue).
  std::string etag;
  std::string lastModified;
  std::string contentRange;

  void EvaluateHead();
  std::int32_t FailureValue() const { return refusedStatus != 0 ? refusedStatus : result; }
  bool Restart(std::int64_t total);
};

Download::Download(EngineOptions options) : options_(options) {
  EnsureCurlReady();
  multi_ = curl_multi_init();
}

Download::~Download() {
  Destroy();
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::string PartFileOf(std::string_view target) {
  return std::string(target) + ".part";
}

std::string PartRecordOf(std::string_view target) {
  return std::string(target) + ".part.resume";
}

std::unique_ptr<Download> MakeDownloader(EngineOptions options) {
  return std::make_unique<Download>(options);
}

bool Download::AddTask(const TaskParam& param) {
  Job job;
  job.param = param;
  job.scheme = ParseAddress(param.sourceAddress).scheme;
  if (!SupportedScheme(job.scheme) || param.localFile.empty()) return false;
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
  job.scheme = ParseAddress(job.record.address).scheme;
  if (!SupportedScheme(job.scheme)) return false;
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
  // From the event callback the engine's thread cannot answer; the record as it stands is used.
  if (std::this_thread::get_id() != engine_.get_id()) {
    changed_.wait_for(lock, std::chrono::milliseconds(std::max(0, stopWaitMs_)),
                      [&] { return stoppedNumber_ == number || !held_ || heldNumber_ != number; });
  }
  if (!held_ || heldNumber_ != number) return false;  // it ended by itself meanwhile
  ResumeRecord record = snapshot_;
  if (stoppedNumber_ != number) record.doneLength = doneLength_.load();
  held_ = false;
  heldFlag_ = false;
  resumeData = EncodeResumeData(record);
  return true;
}

bool Download::CurrentResumeData(std::string& resumeData) const {
  ResumeRecord record;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!held_ || destroyed_) return false;
    record = snapshot_;
    record.doneLength = doneLength_.load();
    if (partFd_ >= 0 && partFdNumber_ == heldNumber_) fd = ::fcntl(partFd_, F_DUPFD_CLOEXEC, 0);
  }
  // The bytes counted were written before the count was read; flushing them now makes the
  // record true even after the machine goes down.
  if (fd >= 0) {
    ::fdatasync(fd);
    ::close(fd);
  }
  resumeData = EncodeResumeData(record);
  return true;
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

bool Download::StopWanted(const Job& job) const {
  return destroyed_ || stopNumber_ == job.number;
}

int Download::Emit(const Job& job, std::int32_t code, std::int32_t value, std::int32_t extra) {
  if (destroyed_ || !job.param.eventCallback) return 0;
  return job.param.eventCallback(code, 1, value, extra, job.number);
}

void Download::Note(const Job& job, const std::string& message) {
  if (!destroyed_ && job.param.messageCallback) job.param.messageCallback(message);
}

void Download::Publish(const Job& job) {
  std::lock_guard lock(mutex_);
  if (heldNumber_ != job.number || !held_) return;
  snapshot_ = job.record;
  totalLength_ = job.record.totalLength;
  doneLength_ = job.record.doneLength;
}

// Under the lock, so that a task let go after a stop never counts its late bytes for the next.
void Download::PublishDone(const Job& job) {
  std::lock_guard lock(mutex_);
  if (heldNumber_ == job.number && held_) doneLength_ = job.record.doneLength;
}

void Download::SetPartFile(const Job& job, int fd) {
  std::lock_guard lock(mutex_);
  partFd_ = fd;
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

void Download::EndTask(Job& job, std::int32_t outcome) {
  ClosePartFile(job);
  {
    std::lock_guard lock(mutex_);
    const bool owned = held_ && heldNumber_ == job.number;
    if (outcome == kTaskStopped) {
      // StopTask takes the record and frees the engine.
      if (owned) snapshot_.doneLength = job.record.doneLength;
      stoppedNumber_ = job.number;
    } else if (owned) {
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
    if (job.record.doneLength > 0) {
      if (!WriteRecordBeside(beside, EncodeResumeData(job.record)))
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

bool Download::WaitBeforeRetry(const Job& job, int waitMs) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                            [&] { return StopWanted(job); });
}

// The file starts again from its first byte: no earlier byte is counted or guarded any more,
// and resume data beside the ".part" no longer describes it. Published before the caller cuts
// the file, so the resume data handed out never counts cut bytes.
void Download::StartAfresh(Job& job) {
  job.record.doneLength = 0;
  job.record.etag.clear();
  job.record.lastModified.clear();
  Publish(job);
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
    const std::optional<std::string> bytes =
        ReadRecordBeside(PathFromUtf8(PartRecordOf(job.record.targetFile)));
    std::optional<ResumeRecord> saved = bytes ? DecodeResumeData(*bytes) : std::nullopt;
    if (saved && saved->targetFile == job.record.targetFile &&
        saved->partFile == job.record.partFile && HasCleanValidators(*saved) &&
        !RangeValidator(*saved).empty()) {
      saved->address = job.record.address;
      job.record = std::move(*saved);
      job.resume = true;
      Note(job, "continuing the partial file from byte " + std::to_string(job.record.doneLength));
    }
  }

  bool kept = false;
  std::string why;
  job.fd = OpenPartFile(part, job.resume, kept, why);
  if (job.fd < 0) {
    Note(job, why + ": " + job.record.partFile);
    return false;
  }
  job.partOpened = true;
  SetPartFile(job, job.fd);
  struct stat info {};
  const std::int64_t size = kept && ::fstat(job.fd, &info) == 0 ? info.st_size : 0;
  if (!kept || size < job.record.doneLength) {
    // The bytes the record counts are not all there: start the file again.
    if (job.resume)
      Note(job, "the partial file lacks bytes the resume data counts; starting again");
    StartAfresh(job);
  } else {
    Publish(job);
  }
  if (size != job.record.doneLength && ::ftruncate(job.fd, job.record.doneLength) != 0) {
    Note(job, "the partial file cannot be cut to its resume length");
    return false;
  }
  job.grownTo = job.record.doneLength;
  return true;
}

void Download::RunTask(Job& job) {
  PublishDone(job);
  if (StopWanted(job)) return EndTask(job, kTaskStopped);
  if (!PrepareFiles(job)) return EndTask(job, kTaskFailed);

  int failuresInARow = 0;
  int restartsInARow = 0;
  for (;;) {
    Attempt attempt;
    const AttemptEnd end = RunAttempt(job, attempt);
    switch (end) {
      case AttemptEnd::kCompleted:
        // From here on the task cannot be stopped: a stop that has already handed out resume
        // data keeps the partial file it names.
        if (!ClaimCompletion(job)) return EndTask(job, kTaskStopped);
        if (!Finish(job)) return EndTask(job, kTaskFailed);
        Emit(job, kEventConnectionEnded, job.lastStatus, 0);
        return EndTask(job, kTaskCompleted);
      case AttemptEnd::kStopped:
        return EndTask(job, kTaskStopped);
      case AttemptEnd::kFatal:
        Emit(job, kEventConnectionFailed, attempt.FailureValue(), 0);
        return EndTask(job, kTaskFailed);
      case AttemptEnd::kRestart:
        if (++restartsInARow > kRestartsInARow || !attempt.Restart(-1)) {
          Emit(job, kEventConnectionFailed, attempt.FailureValue(), 0);
          return EndTask(job, kTaskFailed);
        }
        Publish(job);
        continue;
      case AttemptEnd::kRetry: {
        // Only bytes that make the file longer than it has ever been in this task are progress:
        // a server that sends the same first bytes again and again cannot keep a task alive.
        if (job.record.doneLength > job.grownTo) {
          job.grownTo = job.record.doneLength;
          failuresInARow = 0;
          restartsInARow = 0;
        }
        ++failuresInARow;
        const bool again = failuresInARow <= options_.retryLimit;
        Emit(job, kEventConnectionFailed, attempt.FailureValue(), again ? 1 : 0);
        if (!again) return EndTask(job, kTaskFailed);
        long long wait = options_.firstRetryWaitMs;
        for (int i = 1; i < failuresInARow && wait < options_.longestRetryWaitMs; ++i) wait *= 2;
        wait = std::min<long long>(wait, options_.longestRetryWaitMs);
        Note(job, "connection failed; trying again in " + std::to_string(wait) + " ms from byte " +
                      std::to_string(job.record.doneLength));
        if (!WaitBeforeRetry(job, static_cast<int>(wait))) return EndTask(job, kTaskStopped);
        continue;
      }
    }
  }
}

bool Download::Finish(Job& job) {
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

Download::AttemptEnd Download::RunAttempt(Job& job, Attempt& attempt) {
  attempt.engine = this;
  attempt.job = &job;
  attempt.requestedOffset = job.record.doneLength;
  attempt.lastActivity = Clock::now();
  const TaskParam& param = job.param;

  CURL* easy = curl_easy_init();
  if (easy == nullptr) return AttemptEnd::kFatal;
  attempt.easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, job.record.address.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Download::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &attempt);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Download::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &attempt);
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

  const ParsedAddress parsed = ParseAddress(job.record.address);
  curl_slist* headers = nullptr;
  std::string range;
  if (job.scheme == "ftp") {
    if (!parsed.hasUser) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, param.ftpUser.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, param.ftpPassword.c_str());
    }
    bool text = param.ftpType == 2;
    if (param.ftpType == 3) {
      const std::string extension = AsciiLower(PathFromUtf8(parsed.path).extension().string());
      text = true;
      for (std::string_view rest = param.binaryExtensions; !rest.empty();) {
        const std::size_t bar = rest.find('|');
        if (!extension.empty() && AsciiLower(TrimAsciiSpace(rest.substr(0, bar))) == extension)
          text = false;
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      }
    }
    curl_easy_setopt(easy, CURLOPT_TRANSFERTEXT, text ? 1L : 0L);
    if (attempt.requestedOffset > 0) {
      curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE,
                       static_cast<curl_off_t>(attempt.requestedOffset));
    }
  } else {
    const std::string referer = param.referer.empty() ? parsed.origin + "/" : param.referer;
    curl_easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
    curl_easy_setopt(easy, CURLOPT_AUTOREFERER, 1L);
    if (attempt.requestedOffset > 0) {
      range = std::to_string(attempt.requestedOffset) + "-";
      curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
      const std::string validator = RangeValidator(job.record);
      if (!validator.empty()) {
        headers = curl_slist_append(headers, ("If-Range: " + validator).c_str());
      }
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  }

  CURLM* multi = static_cast<CURLM*>(multi_);
  curl_multi_add_handle(multi, easy);
  bool finished = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        finished = true;
        result = message->data.result;
      }
    }
    if (finished || StopWanted(job)) break;
    const int limitMs = attempt.anyResponseByte
                            ? param.receiveTimeoutMs
                            : param.connectTimeoutMs + param.sendTimeoutMs + param.receiveTimeoutMs;
    const auto silent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - attempt.lastActivity)
            .count();
    if (silent >= limitMs) {
      attempt.stalled = true;
      break;
    }
    const int pollMs = static_cast<int>(std::clamp<long long>(limitMs - silent, 1, kLongestPollMs));
    curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (finished && result == CURLE_OK && attempt.decision == Attempt::Decision::kUndecided) {
    attempt.EvaluateHead();  // an answer without a body (a 416 at the end, an empty file)
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  attempt.result = static_cast<std::int32_t>(result);

  using Decision = Attempt::Decision;
  if (StopWanted(job)) return AttemptEnd::kStopped;
  if (finished && result == CURLE_OK) {
    switch (attempt.decision) {
      case Decision::kCompleteAtEnd:
        return AttemptEnd::kCompleted;
      case Decision::kAppend:
        if (job.record.totalLength >= 0 && job.record.doneLength != job.record.totalLength) {
          Note(job, "the connection ended before the whole file came");
          return AttemptEnd::kRetry;
        }
        if (job.record.totalLength < 0) {
          job.record.totalLength = job.record.doneLength;
          Publish(job);
        }
        return AttemptEnd::kCompleted;
      case Decision::kRestart:
        return AttemptEnd::kRestart;
      case Decision::kRetry:
        return AttemptEnd::kRetry;
      default:
        return AttemptEnd::kFatal;
    }
  }
  if (attempt.stalled) {
    Note(job, "no data for " + std::to_string(param.receiveTimeoutMs) + " ms");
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
  Note(job, std::string("transfer error: ") + curl_easy_strerror(result));
  return RetryableResult(result) ? AttemptEnd::kRetry : AttemptEnd::kFatal;
}

// Empties the partial file so that the response's body (or the next request) starts at byte 0.
bool Download::Attempt::Restart(std::int64_t total) {
  job->record.totalLength = total;
  engine->StartAfresh(*job);
  return ::ftruncate(job->fd, 0) == 0;
}

void Download::Attempt::EvaluateHead() {
  Job& j = *job;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  const std::int64_t known = j.record.totalLength;
  std::int64_t total = known;

  if (j.scheme == "ftp") {
    j.lastStatus = 0;
    decision = Decision::kAppend;
    if (length >= 0) total = requestedOffset + length;
  } else {
    j.lastStatus = static_cast<std::int32_t>(status);
    ContentRange range;
    const bool haveRange = ParseContentRange(contentRange, range);
    if (status == 200) {
      if (requestedOffset > 0) {
        // The range was ignored or the file changed: this body is the whole file.
        engine->Note(j, "the server sent the whole file; starting it again");
        if (!Restart(-1)) {
          diskFailed = true;
          decision = Decision::kFatal;
          return;
        }
      }
      decision = Decision::kAppend;
      total = length;
    } else if (status == 206) {
      // Appended only when it continues exactly where the file stops, for the same total.
      if (haveRange && range.first == requestedOffset && (known < 0 || range.total == known)) {
        decision = Decision::kAppend;
        total = range.total;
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
  }
  if (decision == Decision::kAppend || decision == Decision::kCompleteAtEnd) {
    j.record.totalLength = total;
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
  // Bytes already in the socket can keep libcurl busy for long: a stop ends it here too.
  if (attempt.engine->StopWanted(job)) return CURL_WRITEFUNC_ERROR;
  std::size_t written = 0;
  while (written < bytes) {
    const ssize_t n = ::pwrite(job.fd, data + written, bytes - written,
                               static_cast<off_t>(job.record.doneLength + written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      attempt.diskFailed = true;
      attempt.engine->Note(job, "the partial file cannot be written");
      return CURL_WRITEFUNC_ERROR;
    }
    written += static_cast<std::size_t>(n);
  }
  const auto added = static_cast<std::int64_t>(bytes);
  job.record.doneLength += added;
  attempt.engine->PublishDone(job);
  attempt.engine->speedBytes_ += added;
  attempt.engine->Emit(job, kEventDataArrived, Capped(added), 0);
  return bytes;
}

}  // namespace kestrova
