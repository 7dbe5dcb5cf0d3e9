#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/endpoints.h"
#include "runtime/program_parts.h"
#include "site_catalogue.h"
#include "site_imitation.h"
#include "support/memory_window.h"
#include "support/temp_dir.h"
#include "web/web_visit.h"

namespace kestrova::testing {

// The site imitation on free loopback ports. Its main host gets a free port of four digits, so
// that the join dialog's example address holds exactly the free course's two numbers. Fails the
// calling test (and returns null) when it cannot start.
std::unique_ptr<imitation::SiteImitation> StartSiteImitation(
    imitation::ImitationOptions options = {});

// One plain GET over a libcurl handle of its own, with none of the program's settings or
// cookies and no redirect followed: the status (0 when no answer came), the header block and the
// body.
struct PlainAnswer {
  long status = 0;
  std::string headers;
  std::string body;

  // The value of header `name` (any case); empty when the answer has none.
  std::string Header(const std::string& name) const;
};
PlainAnswer PlainGet(const std::string& address, const std::vector<std::string>& headerLines = {});

// The program's core against the site imitation: a temporary run folder with its data and
// download folders, the shared state, the window in memory, the worker threads, short waits and
// endpoints (and the request routine's extra CA) pointing at the imitation.
class SiteWorld {
 public:
  explicit SiteWorld(imitation::ImitationOptions options = {});
  // Joins the workers, then puts the request routine's settings back.
  ~SiteWorld();
  SiteWorld(const SiteWorld&) = delete;
  SiteWorld& operator=(const SiteWorld&) = delete;

  bool Started() const { return site != nullptr; }
  // Signs in through Login; true on success.
  bool SignIn(std::string_view account, std::string_view password);
  // A video's bytes as the video host sends them to any client; empty when refused.
  static std::string FetchBytes(const std::string& address);

  std::unique_ptr<imitation::SiteImitation> site;
  TempDir temp;
  StatePaths paths;
  SharedState state;
  MemoryWindow window;
  Endpoints endpoints;
  Timings timings;
  WorkerThreads workers;
  ProgramParts parts;

 private:
  WebSettings savedSettings_;
};

}  // namespace kestrova::testing
