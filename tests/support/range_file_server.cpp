/*
 * Runs a loopback HTTP server that answers file requests with whole or partial bodies and applies
 * faults scripted by the test, along with helpers for range parsing, reproducible content and
 * SHA-256 hex digests. The constructor binds the listening socket and starts AcceptLoop, which
 * hands each accepted socket to a Serve thread of its own. Serve reads one request head and
 * records it. Under mutex_ it takes the next fault, a copy of the file and the current settings,
 * then answers, and the body may be throttled, cut short or held until ReleaseHeld. The
 * configuration methods and Serve share the state behind mutex_, and the destructor stops the
 * accept thread before it shuts down and joins the connection threads.
 */
#include "support/range_file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/loopback.h"
#include "support/temp_dir.h"
#include "web/text.h"

namespace kestrova::testing {
namespace {

// Reason phrase for the status line; any status not listed here, such as the 405 that Serve sends
// for other methods, gets the generic "Status".
std::string ReasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// Only a single "bytes=first-" or "bytes=first-last" is accepted: a suffix range like "bytes=-500"
// is refused because the dash sits at index 0, "bytes=0-99" gives first 0 and last 99, and an
// empty part after the dash leaves last at -1.
std::optional<AskedRange> ParseRange(std::string_view value) {
  value = TrimAsciiSpace(value);
  if (value.substr(0, 6) != "bytes=") return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view a = value.substr(0, dash);
  const std::string_view b = value.substr(dash + 1);
  AskedRange asked;
  if (std::from_chars(a.data(), a.data() + a.size(), asked.first).ec != std::errc())
    return std::nullopt;
  if (!b.empty() && std::from_chars(b.data(), b.data() + b.size(), asked.last).ec != std::errc())
    return std::nullopt;
  return asked;
}

// Each byte is a fixed function of its absolute position offset+i, kept to its low 8 bits, so a
// synthetic file can be sliced at any offset without being stored.
std::string SyntheticBytes(std::int64_t offset, std::size_t count) {
  std::string out(count, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint64_t>(offset) + i;
    out[i] = static_cast<char>((n * 131u + (n >> 9) * 7u + (n >> 20)) & 0xFF);
  }
  return out;
}

// The state starts from the seed and goes through three shift-and-xor steps per byte, keeping the
// low 8 bits, so the same size and seed always give the same bytes.
std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xFF);
  }
  return out;
}

// EVP_Digest writes the digest length into length, 32 bytes for SHA-256, so the result is 64
// lowercase hex characters; two holds the two digits plus the terminating NUL.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string Sha256OfFile(const std::filesystem::path& path) {
  // A missing path or a directory yields "" instead of a digest.
  if (!std::filesystem::is_regular_file(path)) return "";
  return Sha256Hex(FileBytes(path));
}

// The accept thread starts only after listenFd_ is bound, so AcceptLoop never sees the initial -1.
RangeFileServer::RangeFileServer() {
  listenFd_ = BindLoopback(port_, true);
  acceptThread_ = std::thread(&RangeFileServer::AcceptLoop, this);
}

// The order matters. Setting stopping_ and shutting down the listener wakes the blocked accept4 so
// the accept thread can be joined, and after that no connection thread can be added. Each open
// connection is then shut down and released_ is notified, so reads, sends and holds in Serve end.
// Joining happens outside the lock because finish takes mutex_.
RangeFileServer::~RangeFileServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    released_.notify_all();
  }
  for (std::thread& thread : connectionThreads_) thread.join();
}

std::string RangeFileServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RangeFileServer::SetFile(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  // operator[] creates the entry or overwrites an existing one. nextVersion_ is shared by all
  // files, so every change to any file gets a version not used before, which changes that file's
  // ETag and Last-Modified.
  File& file = files_[path];
  file.content = std::move(content);
  file.syntheticSize = -1;
  file.version = nextVersion_++;
}

void RangeFileServer::SetSyntheticFile(const std::string& path, std::int64_t size) {
  std::lock_guard lock(mutex_);
  File& file = files_[path];
  // Clearing content drops any earlier real body; a non-negative syntheticSize is what makes Size
  // and Serve generate bytes instead.
  file.content.clear();
  file.syntheticSize = size;
  file.version = nextVersion_++;
}

void RangeFileServer::SetValidators(bool sendETag, bool sendLastModified) {
  std::lock_guard lock(mutex_);
  sendETag_ = sendETag;
  sendLastModified_ = sendLastModified;
}

std::string RangeFileServer::ETagOf(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return "";
  // The tag joins version and size, so version 3 of a 1024-byte file gives "v3-1024" in quotes; an
  // unknown path gives "".
  return "\"v" + std::to_string(it->second.version) + "-" + std::to_string(it->second.Size()) +
         "\"";
}

std::string RangeFileServer::LastModifiedOf(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path);
  if (it == files_.end()) return "";
  // A different second for every version of a file.
  const int v = it->second.version;
  char text[64];
  std::snprintf(text, sizeof text, "Tue, 01 Dec 2026 %02d:%02d:%02d GMT", (v / 3600) % 24,
                (v / 60) % 60, v % 60);
  return text;
}

void RangeFileServer::QueueFaults(const std::vector<RangeFault>& faults) {
  std::lock_guard lock(mutex_);
  // Faults are appended, so calls add up; Serve takes one from the front per request received,
  // ahead of any region or standing fault.
  queued_.insert(queued_.end(), faults.begin(), faults.end());
}

void RangeFileServer::ReplaceFileAtRequest(std::size_t request, const std::string& path,
                                           std::string content) {
  std::lock_guard lock(mutex_);
  // Serve applies this when the count of received requests reaches request, moving content into
  // the file at that moment.
  replacements_.push_back({request, path, std::move(content)});
}

void RangeFileServer::SetRegionFault(std::int64_t from, std::int64_t to, RangeFault fault) {
  std::lock_guard lock(mutex_);
  // The range is half-open, [from, to), and is checked against the start of the asked range; with
  // the defaults 0 and 0 no start matches.
  regionFrom_ = from;
  regionTo_ = to;
  regionFault_ = fault;
}

void RangeFileServer::SetMostConnections(int count) {
  std::lock_guard lock(mutex_);
  // Compared against answering_ in Serve; refused requests are not counted.
  mostConnections_ = count;
}

void RangeFileServer::SetStandingFault(RangeFault fault) {
  std::lock_guard lock(mutex_);
  standing_ = fault;
}

void RangeFileServer::SetBytesPerSecond(std::int64_t rate) {
  std::lock_guard lock(mutex_);
  // Serve reads this once per request, so a change affects only requests received afterwards.
  bytesPerSecond_ = rate;
}

void RangeFileServer::ReleaseHeld() {
  std::lock_guard lock(mutex_);
  // Bumping a generation instead of setting a flag releases every request whose snapshot is older,
  // including ones not yet holding, while requests received afterwards still hold.
  ++releaseGeneration_;
  released_.notify_all();
}

std::vector<RangeRequest> RangeFileServer::Requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while connection threads keep appending.
  return requests_;
}

int RangeFileServer::OpenConnections() const {
  std::lock_guard lock(mutex_);
  // Refused connections count too until their Serve thread finishes; the number drops as finish
  // removes each socket.
  return static_cast<int>(openFds_.size());
}

int RangeFileServer::PeakOpenConnections() const {
  std::lock_guard lock(mutex_);
  return peakConnections_;
}

void RangeFileServer::AcceptLoop() {
  while (!stopping_) {
    // accept4 blocks until a client connects. The destructor's shutdown makes it fail, and the
    // stopping_ check tells that apart from a passing error, which is simply retried.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // A socket accepted after stopping_ was set is closed here instead of getting a Serve thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.insert(fd);
    // The peak counts every open socket, including ones that will be refused with 503.
    peakConnections_ = std::max(peakConnections_, static_cast<int>(openFds_.size()));
    connectionThreads_.emplace_back(&RangeFileServer::Serve, this, fd);
  }
}

bool RangeFileServer::SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
    // partial send just advances the view and loops.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits for ReleaseHeld(); false when the server stops or the peer closes first.
bool RangeFileServer::HoldUntilReleased(int fd, std::uint64_t generation) {
  // generation is the value seen when the request was recorded, and the wait ends once ReleaseHeld
  // has moved releaseGeneration_ past it.
  std::unique_lock lock(mutex_);
  while (releaseGeneration_ == generation) {
    if (stopping_) return false;
    // Waking every 20 ms lets the loop notice a peer that hung up, which no notify would signal.
    released_.wait_for(lock, std::chrono::milliseconds(20));
    pollfd peer{fd, POLLIN | POLLRDHUP, 0};
    // A hang-up or error flag, or a readable socket whose peek returns 0 bytes, means the client
    // is gone; other readable data is left alone and the hold goes on.
    if (::poll(&peer, 1, 0) > 0) {
      char byte;
      if ((peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
          ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
        return false;
    }
  }
  return true;
}

void RangeFileServer::Serve(int fd) {
  std::string head;
  char buffer[4096];
  // Reads until the blank line that ends the head, the end of the stream or 64 KiB; any bytes past
  // the head are ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }

  RangeRequest request;
  const std::size_t lineEnd = head.find("\r\n");
  if (lineEnd != std::string::npos) {
    const std::string_view line(head.data(), lineEnd);
    const std::size_t space = line.find(' ');
    const std::size_t space2 = line.find(' ', space + 1);
    if (space != std::string_view::npos && space2 != std::string_view::npos) {
      request.method = line.substr(0, space);
      request.target = line.substr(space + 1, space2 - space - 1);
    }
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
      const std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string_view header(head.data() + at, end - at);
      const std::size_t colon = header.find(':');
      if (colon != std::string_view::npos) {
        // Header names are compared lower-cased, only Range, If-Range and Referer are kept, and an
        // empty line ends the block.
        const std::string name = AsciiLower(TrimAsciiSpace(header.substr(0, colon)));
        const std::string value(TrimAsciiSpace(header.substr(colon + 1)));
        if (name == "range") request.range = value;
        if (name == "if-range") request.ifRange = value;
        if (name == "referer") request.referer = value;
      }
      at = end + 2;
    }
  }

  RangeFault fault;
  File file;
  bool found = false;
  bool sendETag = true;
  bool sendLastModified = true;
  std::int64_t rate = 0;
  std::uint64_t generation = 0;  // a release from now on lets this answer's hold go
  std::size_t number = 0;        // this request's place in requests_
  bool overLimit = false;
  {
    std::lock_guard lock(mutex_);
    generation = releaseGeneration_;
    // number is this request's 0-based index; requests_ only grows, so sentBody can still index it
    // later.
    number = requests_.size();
    requests_.push_back(request);
    for (Replacement& r : replacements_) {
      // A replacement set for request N takes effect when this is the Nth request received.
      if (r.request != number + 1) continue;
      File& replaced = files_[r.path];
      replaced.content = std::move(r.content);
      replaced.syntheticSize = -1;
      replaced.version = nextVersion_++;
    }
    const std::optional<AskedRange> asked = ParseRange(request.range);
    // The fault comes from the queue first, then from the region when the asked range starts
    // inside it, and otherwise from the standing fault. A queued fault is used up even when the
    // request is then refused or gets a 404.
    if (!queued_.empty()) {
      fault = queued_.front();
      queued_.erase(queued_.begin());
    } else if (asked && asked->first >= regionFrom_ && asked->first < regionTo_) {
      fault = regionFault_;
    } else {
      fault = standing_;
    }
    // A refused request does not raise answering_, so finish lowers it only for a request that was
    // counted.
    overLimit = mostConnections_ > 0 && answering_ >= mostConnections_;
    if (!overLimit) ++answering_;
    const auto it = files_.find(request.target);
    if (it != files_.end()) {
      found = true;
      // The file is copied, so a later SetFile or replacement does not change the body this answer
      // is sending.
      file = it->second;
    }
    sendETag = sendETag_;
    sendLastModified = sendLastModified_;
    rate = bytesPerSecond_;
  }
  const std::string etag = ETagOf(request.target);
  const std::string lastModified = LastModifiedOf(request.target);

  // Every exit path calls finish once; it frees the answering slot, removes the socket from
  // openFds_ and closes it.
  const auto finish = [&] {
    std::lock_guard lock(mutex_);
    if (!overLimit) --answering_;
    openFds_.erase(fd);
    ::close(fd);
  };

  // Counts the body bytes this answer has sent.
  const auto sentBody = [&](std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    requests_[number].bodyBytes += bytes;
  };

  int status = 200;
  // The checks run in order, so a bad method wins over 404, 404 over 503, and 503 over a kStatus
  // fault.
  if (request.method != "GET" && request.method != "HEAD") status = 405;
  if (status == 200 && !found) status = 404;
  if (status == 200 && overLimit) status = 503;
  if (status == 200 && fault.kind == RangeFaultKind::kStatus)
    status = static_cast<int>(fault.amount);
  if (status != 200) {
    const std::string page = "<html>" + std::to_string(status) + "</html>";
    SendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) +
                    "\r\nContent-Type: text/html\r\nContent-Length: " +
                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    return finish();
  }

  const std::int64_t size = file.Size();
  std::int64_t first = 0;
  std::int64_t last = size - 1;
  // An If-Range that matches neither sent validator makes the range be ignored, so the whole file
  // comes back with 200; kIgnoreIfRange treats any value as a match.
  const bool validatorMatches = request.ifRange.empty() || (sendETag && request.ifRange == etag) ||
                                (sendLastModified && request.ifRange == lastModified) ||
                                fault.kind == RangeFaultKind::kIgnoreIfRange;
  const bool ignoreRange = fault.kind == RangeFaultKind::kIgnoreRange ||
                           fault.kind == RangeFaultKind::kIgnoreRangeHoldAfter;
  const std::optional<AskedRange> asked = request.range.empty() || ignoreRange || !validatorMatches
                                              ? std::nullopt
                                              : ParseRange(request.range);
  if (asked) {
    if (asked->first >= size) {
      std::string answer = "HTTP/1.1 416 " + ReasonOf(416) + "\r\nContent-Range: bytes */" +
                           std::to_string(size) + "\r\nContent-Length: 0\r\nConnection: close\r\n";
      if (sendETag) answer += "ETag: " + etag + "\r\n";
      SendAll(fd, answer + "\r\n");
      return finish();
    }
    status = 206;
    first = asked->first;
    // Only the start moves: bytes 1000-1999 asked for with amount 300 sends bytes 700-1999 and
    // says so in Content-Range, and the start never goes below 0.
    if (fault.kind == RangeFaultKind::kShiftedRange)
      first = std::max<std::int64_t>(0, first - fault.amount);
    // An open-ended range keeps last at size - 1; a stated end past the file is clamped to it.
    if (asked->last >= 0) last = std::min(last, asked->last);
  }

  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
  answer += "Content-Type: video/x-flv\r\nAccept-Ranges: bytes\r\nConnection: close\r\n";
  answer += "Content-Length: " + std::to_string(last - first + 1) + "\r\n";
  if (status == 206) {
    answer += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
              std::to_string(size) + "\r\n";
  }
  if (sendETag) answer += "ETag: " + etag + "\r\n";
  if (sendLastModified) answer += "Last-Modified: " + lastModified + "\r\n";
  // A HEAD request, or a client gone before the head was sent, ends here without a body.
  if (!SendAll(fd, answer + "\r\n") || request.method == "HEAD") return finish();

  // A throttled body goes out in twentieths of the rate, one every 50 ms.
  constexpr int kThrottleStepMs = 50;
  // With rate 100000 each step sends 5000 bytes and then pauses 50 ms, which comes to about 100000
  // bytes a second; unthrottled bodies go out in 64 KiB pieces with no pause.
  const std::int64_t chunk = rate > 0 ? std::max<std::int64_t>(1, rate / 20) : 64 * 1024;
  std::int64_t sent = 0;
  const std::int64_t length = last - first + 1;
  bool held = false;
  const bool holds = fault.kind == RangeFaultKind::kHoldAfter ||
                     fault.kind == RangeFaultKind::kIgnoreRangeHoldAfter;
  const bool limited = holds || fault.kind == RangeFaultKind::kDropAfter;
  while (sent < length && !stopping_) {
    std::int64_t count = std::min(chunk, length - sent);
    // The piece is cut at fault.amount so exactly that many body bytes go out before the drop or
    // hold. With amount 10000 and 64 KiB pieces, 10000 bytes are sent and the next pass acts.
    if (limited && !held && sent < fault.amount) count = std::min(count, fault.amount - sent);
    if (limited && !held && sent >= fault.amount) {
      if (fault.kind == RangeFaultKind::kDropAfter) break;
      held = true;
      // After a release the loop goes on with the rest of the body; held keeps it from holding
      // twice.
      if (!HoldUntilReleased(fd, generation)) break;
      continue;
    }
    const std::int64_t at = first + sent;
    // Synthetic files generate the slice from its absolute offset; real files take it from the
    // copied content.
    const std::string slice =
        file.syntheticSize >= 0
            ? SyntheticBytes(at, static_cast<std::size_t>(count))
            : file.content.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count));
    if (!SendAll(fd, slice)) break;
    sent += count;
    // Recorded per piece, so Requests shows progress while a throttled or held answer is still
    // running.
    sentBody(count);
    // The pause ends early when the peer hangs up: its answer is over.
    if (rate > 0 && sent < length) {
      pollfd peer{fd, POLLRDHUP, 0};
      if (::poll(&peer, 1, kThrottleStepMs) > 0 &&
          (peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
        break;
    }
  }
  // A hold at the very end keeps the connection open until released.
  if (sent == length && holds && !held && fault.amount >= length) {
    HoldUntilReleased(fd, generation);
  }
  finish();
}

}  // namespace kestrova::testing
