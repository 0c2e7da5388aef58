// SPDX-License-Identifier: MIT
// How a benchmark run that failed a check says so: it reports an error instead of a time, since a
// run that is fast because it moved the wrong bytes, or none, would make any ratio look good.
#pragma once

#include <benchmark/benchmark.h>

#include <initializer_list>

namespace vexlar_bench {

// One check of a run, made outside its timed loop: whether it held, and the run's error if not.
struct Check {
  bool held;
  const char* error;
};

// Reports the first check that failed as the run's error, unless the run has reported one
// already; whether every check held. Every check is evaluated before the call, in order.
bool Verdict(benchmark::State& state, std::initializer_list<Check> checks);

// Reports the exception being handled as the run's error. Our exceptions say everything in Boost
// error information, not in what(), so the text is Boost's diagnostic information. Call it only
// inside a catch block.
void SkipWithException(benchmark::State& state);

}  // namespace vexlar_bench
