#pragma once

#include <string>
#include <string_view>

// Taking a request address apart: host, port and the path with its query. An address without a
// scheme is taken to be "http://".
namespace kestrova {

// The host, lower-cased (ASCII letters only); with `keepPort`, followed by its ":port" when the
// address names one.
std::string UrlHost(std::string_view address, bool keepPort = false);

// The port the address names (its leading digits, 0 when there are none), else 443 for an
// "https" address and 80 for any other.
int UrlPort(std::string_view address);

// The path with its query, in the address's own letter case; "/" when the address ends after the
// host.
std::string UrlPath(std::string_view address);

}  // namespace kestrova
