#include "support/slow_name.h"

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/system_function.h"
#include "support/wait.h"

namespace kestrova::testing {
namespace {

struct NameState {
  int begun = 0;
  int hanging = 0;
  bool letGo = false;
};

struct Names {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, NameState> states;  // never shrinks: a late look-up still finds its name
};

// Never destroyed: a resolver thread that libcurl has left behind may come back after main.
Names& AllNames() {
  static Names* names = new Names;
  return *names;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo SystemGetAddrInfo() {
  static const GetAddrInfo system = SystemFunction<GetAddrInfo>("getaddrinfo");
  return system;
}

// True when `node` is a slow name: the look-up has waited until the name was let go.
bool HangIfSlow(const char* node) {
  if (node == nullptr) return false;
  Names& names = AllNames();
  std::unique_lock lock(names.mutex);
  const auto found = names.states.find(node);
  if (found == names.states.end()) return false;
  NameState& state = found->second;
  ++state.begun;
  ++state.hanging;
  names.changed.notify_all();
  names.changed.wait(lock, [&] { return state.letGo; });
  --state.hanging;
  names.changed.notify_all();
  return true;
}

}  // namespace

SlowName::SlowName() {
  static std::atomic<int> next{1};
  host_ = std::to_string(next++) + ".slow-name.test";
  Names& names = AllNames();
  std::lock_guard lock(names.mutex);
  names.states[host_] = NameState{};
}

SlowName::~SlowName() {
  LetGo();
}

int SlowName::Hanging() const {
  Names& names = AllNames();
  std::lock_guard lock(names.mutex);
  return names.states[host_].hanging;
}

bool SlowName::WaitForLookUps(int count) const {
  Names& names = AllNames();
  std::unique_lock lock(names.mutex);
  return names.changed.wait_for(lock, kHangGuard,
                                [&] { return names.states[host_].begun >= count; });
}

void SlowName::LetGo() {
  Names& names = AllNames();
  std::lock_guard lock(names.mutex);
  names.states[host_].letGo = true;
  names.changed.notify_all();
}

}  // namespace kestrova::testing

// The process's getaddrinfo: the system's, but for the names of SlowName.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) noexcept {
  if (kestrova::testing::HangIfSlow(node)) return EAI_NONAME;
  return kestrova::testing::SystemGetAddrInfo()(node, service, hints, result);
}
