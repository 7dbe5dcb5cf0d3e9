#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A local imitation of the course site, on 127.0.0.1: the passport service over HTTPS, the site's
// passport host, the site's main host and a video host, each on a port of its own. It checks
// what the program sends as closely as the real site would refuse it, and answers as the real
// site answers. Tests start it in-process on free ports; the program kestrova-site runs it for
// people (tools/site/README.md).
namespace kestrova::imitation {

struct ImitationOptions {
  // 0: a free port the system picks.
  int passportPort = 0;
  int sitePassportPort = 0;
  int mainPort = 0;
  int videoPort = 0;
  // Where the run-time CA's certificate is written (ca.pem); made when missing.
  std::filesystem::path certFolder;
  // Bytes per second of each video connection; 0 for no limit.
  std::int64_t videoBytesPerSecond = 0;
  // The key that signs the video addresses; empty for a random one (or the state file's).
  std::string signKey;
  // Where the imitation keeps what a restart must not forget: the key that signs the video
  // addresses, the site's sessions and the courses each account has joined. Read at start,
  // written whole after every change. Empty: all of it lives in memory only.
  std::filesystem::path stateFile;
};

// One request as the imitation received it.
struct SeenRequest {
  std::string host;  // "passport", "site-passport", "main" or "video"
  std::string method;
  std::string target;  // path and query as sent
  std::string cookie;  // the Cookie header; empty when none was sent
};

class SiteImitation {
 public:
  explicit SiteImitation(ImitationOptions options);
  // Stops the servers.
  ~SiteImitation();
  SiteImitation(const SiteImitation&) = delete;
  SiteImitation& operator=(const SiteImitation&) = delete;

  // Makes the CA, writes its certificate and starts the four servers. False, with `error` set,
  // when a port cannot be bound or the certificates cannot be made; nothing runs then.
  bool Start(std::string* error = nullptr);
  // Ends every connection and server; waits for them. Also done by the destructor.
  void Stop();

  int PassportPort() const;
  int SitePassportPort() const;
  int MainPort() const;
  int VideoPort() const;
  // "127.0.0.1:<port>" of each server: the host[:port] values the program is configured with.
  std::string PassportHost() const;
  std::string SitePassportHost() const;
  std::string MainHost() const;
  std::string VideoHost() const;
  // The run-time CA's certificate file.
  std::filesystem::path CaFile() const;

  // The signed address the site hands out for the video of a lesson ("2300001-2").
  std::string VideoAddress(std::string_view lessonKey) const;
  // The same address without its signature, which the video host refuses.
  std::string UnsignedVideoAddress(std::string_view lessonKey) const;

  // Every request received so far, in the order they arrived.
  std::vector<SeenRequest> Requests() const;
  // The body of the last login form the passport received; empty before the first.
  std::string LastLoginForm() const;
  // The sids of the courses an account has joined, in catalogue order.
  std::vector<std::string> JoinedCourses(std::string_view account) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kestrova::imitation
