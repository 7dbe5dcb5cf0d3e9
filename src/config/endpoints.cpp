/*
 * Builds the endpoints from values fixed when the build was configured, and the site's home
 * address from the main host.
 */
#include "config/endpoints.h"

#include "kestrova/build_config.h"

namespace kestrova {

Endpoints ConfiguredEndpoints() {
  return Endpoints{build_config::kPassportHost, build_config::kSitePassportHost,
                   build_config::kMainHost, build_config::kExtraCaFile};
}

std::string SiteHomeAddress(const Endpoints& endpoints) {
  return "http://" + endpoints.mainHost + "/";
}

}  // namespace kestrova
