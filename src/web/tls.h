#pragma once

#include <curl/curl.h>

#include <string>

namespace kestrova {

// Makes `easy` verify the peer's certificate and host name, trusting the system's CA store and,
// when `extraCaFile` is not empty, the certificates of that PEM file as well. `extraCaFile` must
// stay alive as long as the handle makes connections.
void VerifyPeers(CURL* easy, const std::string& extraCaFile);

}  // namespace kestrova
