#include "site/site_request.h"

#include "web/web_visit.h"

namespace kestrova {

std::string VisitSite(SharedState& state, std::string_view address,
                      const SiteRequestOptions& options) {
  const SharedState::CookieSnapshot sent = state.LoginCookiesSnapshot();
  // The jar only carries the cookies out and keeps the automatic cookie store out of the
  // request; what comes back is merged into the shared cookies, never this copy.
  std::string jar = sent.cookies;
  std::string returned;
  WebVisitOptions visit;
  visit.cookieJar = &jar;
  visit.returnedCookies = &returned;
  visit.noRedirect = options.noRedirect;
  visit.redirectTo = options.redirectTo;
  visit.responseHeaders = options.responseHeaders;
  std::string body = WebVisit(address, visit);
  state.MergeLoginCookies(std::move(returned), sent.session);
  return body;
}

}  // namespace kestrova
