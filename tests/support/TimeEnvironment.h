// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_TIMEENVIRONMENT_H_
#define VEXLAR_TESTS_SUPPORT_TIMEENVIRONMENT_H_

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vexlar_test {

// Sets the environment variables that name the user's time locale and time zone (LC_ALL,
// LC_TIME, LANG, TZ) for the whole process while it lives, starting with all four unset, and puts
// the old values back when it goes. Not thread-safe: no other thread may read or change the
// environment meanwhile.
class TimeEnvironment {
 public:
  TimeEnvironment() {
    for (const char* variable : kVariables) {
      const char* value = std::getenv(variable);
      saved_[variable] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(variable);
    }
  }
  ~TimeEnvironment() {
    for (const auto& [variable, value] : saved_)
      Set(variable.c_str(), value ? value->c_str() : nullptr);
  }
  TimeEnvironment(const TimeEnvironment&) = delete;
  TimeEnvironment& operator=(const TimeEnvironment&) = delete;

  // Sets variable to value; nullptr unsets it.
  void Set(const char* variable, const char* value) {
    if (value != nullptr) {
      setenv(variable, value, 1);
    } else {
      unsetenv(variable);
    }
  }

 private:
  static constexpr const char* kVariables[] = {"LC_ALL", "LC_TIME", "LANG", "TZ"};
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_TIMEENVIRONMENT_H_
