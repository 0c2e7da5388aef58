// SPDX-License-Identifier: MIT
// The CPU split of the two-process runs and the machine's raw FIFO round trip.
#include "support/Machine.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iomanip>
#include <vector>

#include "support/Frames.h"
#include "support/Peer.h"

namespace vexlar_bench {
namespace {

// Divides the allowed CPUs between the two processes of a run, pins threads to them, and times a
// raw FIFO echo under that same pinning. The split is computed once and shared: PeerProcess reads
// it to pin both sides, and the report prints it before measuring. The measurement forks its own
// echo peer, so the figure comes from processes placed as those of a benchmark run are.
constexpr int kBatches = 5;
constexpr int kRoundTripsPerBatch = 2000;

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  // A failed query gives an empty list, which leads to an empty split and so to no pinning.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void PrintCpus(std::ostream& out, const std::vector<int>& cpus) {
  for (size_t i = 0; i < cpus.size(); ++i) out << (i == 0 ? "" : ",") << cpus[i];
}

// The nanoseconds of one raw round trip over two FIFOs in each batch, shortest first; empty on a
// failure.
std::vector<double> FifoRoundTrips() {
  const FifoPair fifos;
  if (!fifos.Good()) return {};
  std::vector<double> batches;
  // Declared after fifos, so on an early return the peer is killed and reaped before the FIFO pair
  // goes.
  PeerProcess peer([&] { return EchoFrames([&] { return PeerRaw(fifos); }); });
  if (!peer.Started()) return {};
  RawEnds ends = ParentRaw(fifos);
  if (!ends.Good()) return {};
  const std::vector<uint8_t> frame = Frame(Pattern(kPingBytes));
  std::vector<uint8_t> reply(kPingBytes);
  bool good = true;
  // Runs kBatches + 1 times, 0 to 5, so that five batches remain after the warm-up one.
  for (int batch = 0; batch <= kBatches && good; ++batch) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTripsPerBatch && good; ++i) {
      good = WriteAll(ends.output.get(), frame.data(), frame.size()) &&
             ReadFrame(ends.input.get(), reply.data(), kPingBytes) == kPingBytes;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    // The first batch warms both processes up and is not counted.
    if (batch != 0) batches.push_back(took.count() / kRoundTripsPerBatch);
  }
  // Closing the writing end lets a peer blocked on reading see end of file; waiting with it still
  // open could hang.
  ends.output.Close();
  if (!peer.Wait() || !good) return {};
  std::sort(batches.begin(), batches.end());
  return batches;
}

}  // namespace

const CpuSplit& Split() {
  // Kept from the first call because PeerProcess narrows the caller's affinity: a split worked out
  // later would divide only the parent's share.
  static const CpuSplit split = [] {
    const std::vector<int> cpus = AllowedCpus();
    CpuSplit result;
    // With CPUs 0 to 7, each is 3: the parent gets 0-2, the peer 3-5, and 6 and 7 stay unused.
    // With five CPUs each is 2; with one it is 0 and both sets are empty.
    const size_t each = cpus.size() >= 6 ? 3 : cpus.size() / 2;
    result.parent.assign(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(each));
    result.peer.assign(cpus.begin() + static_cast<std::ptrdiff_t>(each),
                       cpus.begin() + static_cast<std::ptrdiff_t>(2 * each));
    return result;
  }();
  return split;
}

bool PinTo(const std::vector<int>& cpus) {
  if (cpus.empty()) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

void PrintMachineFigures(std::ostream& out) {
  const CpuSplit& split = Split();
  out << "\nmachine: " << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs online, " << AllowedCpus().size()
      << " allowed; ";
  if (split.parent.empty()) {
    out << "one CPU, so the two processes of a run are not pinned\n";
  } else {
    out << "the two processes of a run pinned to CPUs ";
    PrintCpus(out, split.parent);
    out << " and ";
    PrintCpus(out, split.peer);
    out << "\n";
  }
  const std::vector<double> batches = FifoRoundTrips();
  if (batches.empty()) {
    out << "raw FIFO round trip: could not be measured\n";
    return;
  }
  // The list is sorted, so index 5 / 2 = 2 is the median and the front is the best; dividing by
  // 1000 turns nanoseconds into microseconds.
  out << std::fixed << std::setprecision(1) << "raw FIFO round trip of 64-byte frames: median "
      << batches[batches.size() / 2] / 1000 << " us, best " << batches.front() / 1000 << " us ("
      << batches.size() << " batches of " << kRoundTripsPerBatch << ")\n"
      << std::defaultfloat;
}

}  // namespace vexlar_bench
