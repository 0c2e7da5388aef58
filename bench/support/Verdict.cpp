// SPDX-License-Identifier: MIT
// The verdict on a benchmark run's checks.
#include "support/Verdict.h"

#include <boost/exception/diagnostic_information.hpp>
#include <string>

namespace vexlar_bench {

// Turns failed checks and caught exceptions into benchmark errors. Verdict stops at the first
// failed check and returns false even when an earlier error is kept in place of its own.
bool Verdict(benchmark::State& state, std::initializer_list<Check> checks) {
  for (const Check& check : checks) {
    if (check.held) continue;
    if (!state.error_occurred()) state.SkipWithError(check.error);
    return false;
  }
  return true;
}

void SkipWithException(benchmark::State& state) {
  const std::string text = boost::current_exception_diagnostic_information();
  state.SkipWithError(text.c_str());
}

}  // namespace vexlar_bench
