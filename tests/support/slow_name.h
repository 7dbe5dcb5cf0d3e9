#pragma once

#include <string>

// A host name whose look-up hangs until the test lets it go, as behind a name server that does
// not answer. Linking this file wraps the process's getaddrinfo: a name of a live SlowName waits,
// every other name is looked up by the system as before. No look-up of these names ever leaves
// the process (they end in ".test", and when let go they find no address).
namespace kestrova::testing {

class SlowName {
 public:
  SlowName();   // a name of its own: "<n>.slow-name.test"
  ~SlowName();  // LetGo()
  SlowName(const SlowName&) = delete;
  SlowName& operator=(const SlowName&) = delete;

  const std::string& Host() const { return host_; }
  // Look-ups of the name that have begun and have not come back yet.
  int Hanging() const;
  // Waits until `count` look-ups have begun in all; false when they have not after the hang
  // guard.
  bool WaitForLookUps(int count = 1) const;
  // Every look-up of the name, hanging or later, comes back at once with no address.
  void LetGo();

 private:
  std::string host_;
};

}  // namespace kestrova::testing
