#pragma once

#include <string>

namespace kestrova {

// Where the program talks to. The program uses the values fixed when the build was configured;
// tests point every field at loopback servers.
struct Endpoints {
  std::string passportHost;      // passport service, HTTPS, host[:port]
  std::string sitePassportHost;  // course site's passport host, HTTP, host[:port]
  std::string mainHost;          // course site's main host, HTTP, host[:port]
  std::string extraCaFile;       // extra CA certificate file trusted next to the system's; may be empty
};

Endpoints ConfiguredEndpoints();

// "http://" + main host + "/".
std::string SiteHomeAddress(const Endpoints& endpoints);

}  // namespace kestrova
