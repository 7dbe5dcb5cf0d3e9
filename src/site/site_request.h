#pragma once

#include <string>
#include <string_view>

#include "runtime/shared_state.h"

// Requests to the course site on behalf of the signed-in user.
namespace kestrova {

struct SiteRequestOptions {
  bool noRedirect = false;                 // hand a redirect answer back unfollowed
  std::string* redirectTo = nullptr;       // out: as WebVisit gives it
  std::string* responseHeaders = nullptr;  // out: the final answer's raw header block
};

// A GET that sends LoginCookies as its Cookie line and merges the cookies its answer sets into
// LoginCookies as they are when the answer arrives (SharedState::MergeLoginCookies). Returns the
// body as WebVisit does.
std::string VisitSite(SharedState& state, std::string_view address,
                      const SiteRequestOptions& options = {});

}  // namespace kestrova
