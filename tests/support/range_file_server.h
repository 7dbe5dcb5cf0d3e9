#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A small HTTP/1.1 file server on 127.0.0.1 for the download engine's tests: byte ranges with
// If-Range, ETag and Last-Modified, and faults scripted per request. One connection per request
// ("Connection: close"); each connection has its own thread.
namespace kestrova::testing {

enum class RangeFaultKind {
  kNone,
  kDropAfter,     // close the connection after `amount` body bytes
  kHoldAfter,     // send `amount` body bytes, then nothing until ReleaseHeld() (or the peer goes)
  kIgnoreRange,   // answer 200 with the whole file whatever Range asks
  kStatus,        // answer with status `amount` and a short page
  kShiftedRange,  // answer 206 for a range that starts `amount` bytes before the one asked for
  kIgnoreRangeHoldAfter,  // answer 200 with the whole file, send `amount` body bytes, then hold
  kIgnoreIfRange,         // answer the range asked for even when If-Range names another version
};

struct RangeFault {
  RangeFaultKind kind = RangeFaultKind::kNone;
  std::int64_t amount = 0;
};

// What one request asked for (header values as sent, empty when absent).
struct RangeRequest {
  std::string method;
  std::string target;
  std::string range;
  std::string ifRange;
  std::string referer;
  std::int64_t bodyBytes = 0;  // body bytes sent in answer
};

class RangeFileServer {
 public:
  RangeFileServer();
  ~RangeFileServer();
  RangeFileServer(const RangeFileServer&) = delete;
  RangeFileServer& operator=(const RangeFileServer&) = delete;

  int Port() const { return port_; }
  std::string Url(std::string_view path) const;

  // Serves `content` at `path`; every call gives the file a new ETag and Last-Modified.
  void SetFile(const std::string& path, std::string content);
  // A file of `size` bytes whose content is SyntheticBytes; nothing is held in memory.
  void SetSyntheticFile(const std::string& path, std::int64_t size);
  // Which validators the answers carry (both by default).
  void SetValidators(bool sendETag, bool sendLastModified);
  std::string ETagOf(const std::string& path) const;
  std::string LastModifiedOf(const std::string& path) const;

  // From the `request`-th request on (counted from 1 over all requests), `path` serves
  // `content` as a new version, as SetFile would.
  void ReplaceFileAtRequest(std::size_t request, const std::string& path, std::string content);

  // Faults for the next requests, one each, in order; afterwards a request whose range begins in
  // [from, to) of SetRegionFault gets that fault, and any other the standing fault.
  void QueueFaults(const std::vector<RangeFault>& faults);
  void SetRegionFault(std::int64_t from, std::int64_t to, RangeFault fault);
  void SetStandingFault(RangeFault fault);
  // A request that comes while `count` others are being answered is answered 503 (0, the
  // default: no limit).
  void SetMostConnections(int count);
  // Sends bodies at about this many bytes per second (0, the default: as fast as it can), so a
  // transfer lasts long enough to be looked at while it runs.
  void SetBytesPerSecond(std::int64_t rate);
  // Lets every answer held, or still to be held, by a request already received go on.
  void ReleaseHeld();

  std::vector<RangeRequest> Requests() const;
  // Connections open right now, and the most that have been open at once.
  int OpenConnections() const;
  int PeakOpenConnections() const;

 private:
  struct File {
    std::string content;
    std::int64_t syntheticSize = -1;
    int version = 0;
    std::int64_t Size() const {
      return syntheticSize >= 0 ? syntheticSize : static_cast<std::int64_t>(content.size());
    }
  };

  void AcceptLoop();
  void Serve(int fd);
  bool SendAll(int fd, std::string_view bytes);
  bool HoldUntilReleased(int fd, std::uint64_t generation);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, File> files_;
  int nextVersion_ = 1;
  bool sendETag_ = true;
  bool sendLastModified_ = true;
  std::vector<RangeFault> queued_;
  RangeFault standing_;
  std::int64_t regionFrom_ = 0;
  std::int64_t regionTo_ = 0;
  RangeFault regionFault_;
  int mostConnections_ = 0;
  int answering_ = 0;  // requests being answered, not refused
  int peakConnections_ = 0;
  struct Replacement {
    std::size_t request = 0;
    std::string path;
    std::string content;
  };
  std::vector<Replacement> replacements_;
  std::int64_t bytesPerSecond_ = 0;
  std::uint64_t releaseGeneration_ = 0;
  std::vector<RangeRequest> requests_;
  std::set<int> openFds_;
  std::vector<std::thread> connectionThreads_;
};

// The bytes a Range value asks for: "bytes=first-last", or "bytes=first-" with `last` -1.
struct AskedRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
};
// Nothing when `value` is neither form.
std::optional<AskedRange> ParseRange(std::string_view value);

// The content of synthetic files: byte i depends on i alone, so any slice can be made again.
std::string SyntheticBytes(std::int64_t offset, std::size_t count);
// Varied test content of `size` bytes.
std::string PatternBytes(std::size_t size, unsigned seed);

std::string Sha256Hex(std::string_view bytes);
// "" when the file cannot be read.
std::string Sha256OfFile(const std::filesystem::path& path);

}  // namespace kestrova::testing
