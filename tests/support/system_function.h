#pragma once

#include <dlfcn.h>

#include <cstring>

namespace kestrova::testing {

// The system's own function `name`, for a test that wraps one of the process's calls (notes it or
// holds it) and then makes it as the system does.
template <typename Function>
Function SystemFunction(const char* name) {
  void* symbol = ::dlsym(RTLD_NEXT, name);
  Function function = nullptr;
  std::memcpy(&function, &symbol, sizeof function);
  return function;
}

}  // namespace kestrova::testing
