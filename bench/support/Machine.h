// SPDX-License-Identifier: MIT
// Where the two processes of a benchmark run go, and the machine's own figures that every table
// is printed with, since machines of one kind differ (a cross-process wake-up costs 20 us on one
// and 70 us on the next).
#pragma once

#include <ostream>
#include <vector>

namespace vexlar_bench {

// Two disjoint sets of the CPUs this process may use (as taskset leaves them): one for the parent
// of a two-process run, one for its peer. Three CPUs each from six on (a threaded channel has two
// threads in each process, and spins only where its process may use three), two each with four or
// five, one each with two or three, and both empty with one CPU, where nothing is pinned.
struct CpuSplit {
  std::vector<int> parent;
  std::vector<int> peer;
};

// The split, worked out once from the CPUs allowed when the program started.
const CpuSplit& Split();

// Pins the calling thread, and the threads it starts afterwards, to cpus; does nothing for an
// empty set. Whether it held.
bool PinTo(const std::vector<int>& cpus);

// Prints the CPUs online and allowed, the split, and the raw round trip of 64-byte frames over
// two FIFOs between two processes pinned as the runs are (median and best of five batches),
// measured now so that it shares the load of the runs it stands beside.
void PrintMachineFigures(std::ostream& out);

}  // namespace vexlar_bench
