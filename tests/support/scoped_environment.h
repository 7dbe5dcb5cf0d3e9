/*
 * Sets each given environment variable on construction and, on destruction, puts back the earlier
 * value or removes a variable that did not exist before.
 */
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::testing {

// Sets environment variables for the life of the object and puts back what was there.
class ScopedEnvironment {
 public:
  // variables may be any range of name/value pairs whose members provide c_str, such as a map of
  // strings.
  template <typename Variables>
  explicit ScopedEnvironment(const Variables& variables) {
    for (const auto& [name, value] : variables) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied now, since the pointer from getenv may not survive the setenv
      // below.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    // Values are restored in reverse, so a name given twice ends with the value it had before the
    // first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kestrova::testing
