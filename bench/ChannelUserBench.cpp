// SPDX-License-Identifier: MIT
// The 64-byte round trip as a new user writes it: a parent and a child each with a threaded
// channel over two FIFOs (names from GeneratePipeName, made with mkfifo, the pipes' factories by
// name with their default protocols), each calling Read on its main thread, 10,000 round trips a
// run; against the same raw FIFO ping-pong (one write() of a frame, its echo read back), 10,000
// round trips a run. glog is configured as an application would, INFO off. Run with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true; the table compares the
// best of the repetitions and the medians.
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/Compare.h"
#include "support/Frames.h"
#include "support/LogFiles.h"
#include "support/Peer.h"
#include "support/Verdict.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::CommunicationChannel;
using Vexlar::Core::DataInputPipe;
using Vexlar::Core::DataOutputPipe;
using Vexlar::Core::IByteDataInput;
using Vexlar::Core::IByteDataOutput;
using Vexlar::Core::IDataChannel;
using vexlar_bench::FifoPair;
using vexlar_bench::kPingBytes;

// The round trips of one run.
constexpr int64_t kRoundTrips = 10000;

// The child: its input first, as the parent opens its output first; each message read on the main
// thread is written back, until the parent's zero-length frame ends the worker.
int Child(const FifoPair& fifos) {
  SP<IByteDataInput> input = DataInputPipe::Create(fifos.to_peer(), false);
  SP<IByteDataOutput> output = DataOutputPipe::Create(fifos.from_peer(), false);
  SP<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
  uint8_t message[kPingBytes];
  for (;;) {
    const ioSize got = channel->Read(message, sizeof message);
    if (got == 0) return 0;
    if (channel->Write(message, got) != got) return 1;
  }
}

void BM_UserChannelRoundTrip(benchmark::State& state) {
  const vexlar_bench::MinLogLevel level(google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  SP<IDataChannel> channel;
  vexlar_bench::PeerProcess peer([&] { return Child(fifos); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  std::vector<uint8_t> message = vexlar_bench::Pattern(kPingBytes);
  std::vector<uint8_t> reply(kPingBytes, 0);
  uint64_t failures = 0;
  bool echoed = false;
  try {
    SP<IByteDataOutput> output = DataOutputPipe::Create(fifos.to_peer(), false);
    SP<IByteDataInput> input = DataInputPipe::Create(fifos.from_peer(), false);
    channel = CommunicationChannel::Create(input, output, true);
    for (auto _ : state) {
      const ioSize written = channel->Write(message.data(), kPingBytes);
      const ioSize got = channel->Read(reply.data(), kPingBytes);
      failures += (written != kPingBytes) | (got != kPingBytes);
      benchmark::ClobberMemory();
    }
    vexlar_bench::Stamp(message.data(), state.iterations() + 1);
    std::fill(reply.begin(), reply.end(), uint8_t{0});
    echoed = channel->Write(message.data(), kPingBytes) == kPingBytes &&
             channel->Read(reply.data(), kPingBytes) == kPingBytes && reply == message;
    channel->Write(message.data(), 0);
    channel.reset();
  } catch (...) {
    return vexlar_bench::SkipWithException(state);
  }
  const bool clean = peer.Wait();
  vexlar_bench::Verdict(state, {{failures == 0, "a Write or Read moved a wrong count"},
                                {echoed, "the echo differs from the message"},
                                {clean, "the child failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawRoundTrip(benchmark::State& state) { vexlar_bench::RawFifoRoundTrip(state); }

}  // namespace

int main(int argc, char** argv) {
  const auto add = [](const char* name, void (*function)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, function)
        ->UseRealTime()
        ->Iterations(kRoundTrips)
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", vexlar_bench::Best);
  };
  add("BM_UserChannelRoundTrip", BM_UserChannelRoundTrip);
  add("BM_RawRoundTrip", BM_RawRoundTrip);
  return vexlar_bench::MainWithLogFiles(argc, argv,
                                        {{"BM_UserChannelRoundTrip", "BM_RawRoundTrip"}});
}
