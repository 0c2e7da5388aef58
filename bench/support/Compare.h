// SPDX-License-Identifier: MIT
// Shared main() for benchmark programs that time our code and its baseline in the same run.
#pragma once

#include <string>
#include <vector>

namespace vexlar_bench {

// Two benchmark families registered with the same arguments: ours and the code it must keep up
// with, compared argument by argument.
struct Pair {
  std::string ours;
  std::string baseline;
};

// Runs the program's benchmarks under the usual Google Benchmark flags and console output, then
// prints the machine's own figures (Machine.h) and for each pair and each argument that both
// families ran: both real times per iteration, the throughput ratio baseline/ours and the
// difference ours - baseline. With repetitions, the mean of the repetitions is compared, or the
// best (shortest) one where both families compute a statistic named "min"; the ratio of the
// medians is printed beside it. Returns 0, or 1 when a flag was not recognized.
int Main(int argc, char** argv, const std::vector<Pair>& pairs);

// The best (shortest) of a family's repetitions: registered as the statistic that Main compares,
// ComputeStatistics("min", vexlar_bench::Best).
double Best(const std::vector<double>& times);

}  // namespace vexlar_bench
