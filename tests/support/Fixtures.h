// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_FIXTURES_H_
#define VEXLAR_TESTS_SUPPORT_FIXTURES_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace vexlar_test {

// Whether every fixture must run: CI runs the suite as root, with loop devices, a second user and
// network namespaces to be had, so a fixture that cannot be set up there is a failure of the run,
// not a skip.
inline bool EveryFixtureMustRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

}  // namespace vexlar_test

// Skips the test for the reason why, or fails it under CI=true.
#define SKIP_OUTSIDE_CI(why)                                          \
  do {                                                                \
    if (::vexlar_test::EveryFixtureMustRun()) {                       \
      GTEST_FAIL() << (why) << " (under CI=true every fixture runs)"; \
    }                                                                 \
    GTEST_SKIP() << (why);                                            \
  } while (false)

#endif  // VEXLAR_TESTS_SUPPORT_FIXTURES_H_
