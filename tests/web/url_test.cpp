#include "web/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova {
namespace {

struct AddressCase {
  std::string address;
  std::string host;
  std::string hostWithPort;
  int port;
  std::string path;
};

TEST(Url, TakesTheAddressApart) {
  const std::vector<AddressCase> cases = {
      // A TLS address with a port, a path and a query.
      {"https://h:8443/a?b=1", "h", "h:8443", 8443, "/a?b=1"},
      // A plain address that ends after its upper-case host.
      {"http://H", "h", "h", 80, "/"},
      {"http://example.com:8080", "example.com", "example.com:8080", 8080, "/"},
      // The host is lower-cased; the path keeps its letter case.
      {"HTTP://WWW.Example.COM/Path/A.html?X=Y", "www.example.com", "www.example.com", 80,
       "/Path/A.html?X=Y"},
      {"Https://Secure.Example.com/x", "secure.example.com", "secure.example.com", 443, "/x"},
      {"https://secure.example.com", "secure.example.com", "secure.example.com", 443, "/"},
      // Without a scheme the address is taken as plain HTTP.
      {"www.example.com/x", "www.example.com", "www.example.com", 80, "/x"},
      {"127.0.0.1:8080/p?q=1", "127.0.0.1", "127.0.0.1:8080", 8080, "/p?q=1"},
      // A host whose name also occurs inside the scheme is found behind the scheme.
      {"http://t/tp", "t", "t", 80, "/tp"},
      {"https://s:99/x/y", "s", "s:99", 99, "/x/y"},
      {"http://http/a", "http", "http", 80, "/a"},
      // The port is the run of digits after the last colon; none gives 0.
      {"http://h:80x/", "h", "h:80x", 80, "/"},
      {"http://h:abc/", "h", "h:abc", 0, "/"},
      // The path runs to the end of the address, colons and slashes of the query included.
      {"http://h/go?to=http://other/x", "h", "h", 80, "/go?to=http://other/x"},
  };

  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(UrlHost(c.address), c.host);
    EXPECT_EQ(UrlHost(c.address, true), c.hostWithPort);
    EXPECT_EQ(UrlPort(c.address), c.port);
    EXPECT_EQ(UrlPath(c.address), c.path);
  }
}

}  // namespace
}  // namespace kestrova
