// SPDX-License-Identifier: MIT
// Communication channels between two processes over two FIFOs, against the same frames moved with
// raw write() and read() on two FIFOs (the limit for a framed pipe protocol) and against ZeroMQ
// PAIR sockets over ipc:// when the benchmark is built with it:
//   - round trips of a 64-byte message (threaded channels at both ends), also after a quiet spell
//     of exchanges 2 ms apart ("Quiet"), which must not keep the waits from spinning again;
//   - one-way streams of messages of 64 B, 64 KiB and 1 MiB: threaded with the pipes' default
//     1024-byte chunks, threaded with 64 KiB chunks at both ends of the carrying FIFO ("Chunked"),
//     and a receiver in direct mode ("Direct"; "ChunkedDirect" with 64 KiB chunks, which shows
//     what the FIFO itself carries when the receiver reads each body straight into its buffer);
//   - the receiver's CPU time per message when 64-byte messages come 1 ms apart ("Sparse"): the
//     time of these families is the receiving process's CPU time (all its threads), not wall time.
//
// Every benchmark run forks its peer once, on CPUs apart from the parent's: the peer opens its
// ends in the order that meets the parent's, serves the run, and exits when the parent ends the
// exchange; the parent waits for it and removes the FIFOs. The INFO families run the same code with
// INFO lines logged to files in a temporary directory (removed at exit); every other family runs
// with FLAGS_minloglevel at WARNING, and the peer inherits the level with the rest of the parent's
// memory. With repetitions, the table compares the best repetition of each family ("min"), the
// least disturbed by the rest of a noisy machine, and beside it the medians; run them interleaved
// (--benchmark_enable_random_interleaving=true).
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/ChannelRuns.h"
#include "support/Compare.h"
#include "support/Frames.h"
#include "support/LogFiles.h"
#ifdef VEXLAR_BENCH_HAVE_ZMQ
#include "support/Zmq.h"
#endif

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::CommunicationChannel;
using Vexlar::Core::DataInputPipe;
using Vexlar::Core::DataOutputPipe;
using Vexlar::Core::IDataChannel;
using vexlar_bench::FifoPair;
using vexlar_bench::kPingBytes;
using vexlar_bench::MinLogLevel;

// The pipes' chunk limit in the families named "Chunked", at both ends of the carrying FIFO.
constexpr ioSize kLargeChunk = ioSize{64} << 10;
// How far apart the sparse streams' messages are sent.
constexpr auto kSparseSpacing = std::chrono::milliseconds(1);
// The sparse families' iterations (messages), about a second of traffic.
constexpr int64_t kSparseMessages = 1000;

// ---- Our channels ----

// The pipes of a channel: their chunk limit, and whether the channel has its worker.
struct Setup {
  ioSize chunk = DataInputPipe::kChunkLimit;
  bool threaded = true;
};

// The parent opens its output first and the peer its input first, so the two meet on to_peer and
// then on from_peer. The channels hold the streams; no other reference is kept.
SP<IDataChannel> ParentChannel(const FifoPair& fifos, Setup setup = {}) {
  SP<Vexlar::Core::IByteDataOutput> output = DataOutputPipe::Create(
      fifos.to_peer(), std::make_unique<Vexlar::Core::ByteDataOutputDefaultProtocol>(), false,
      setup.chunk);
  SP<Vexlar::Core::IByteDataInput> input = DataInputPipe::Create(
      fifos.from_peer(), std::make_unique<Vexlar::Core::ByteDataInputDefaultProtocol>(), false,
      setup.chunk);
  return CommunicationChannel::Create(input, output, setup.threaded);
}

SP<IDataChannel> PeerChannel(const FifoPair& fifos, Setup setup = {}) {
  SP<Vexlar::Core::IByteDataInput> input = DataInputPipe::Create(
      fifos.to_peer(), std::make_unique<Vexlar::Core::ByteDataInputDefaultProtocol>(), false,
      setup.chunk);
  SP<Vexlar::Core::IByteDataOutput> output = DataOutputPipe::Create(
      fifos.from_peer(), std::make_unique<Vexlar::Core::ByteDataOutputDefaultProtocol>(), false,
      setup.chunk);
  return CommunicationChannel::Create(input, output, setup.threaded);
}

// Ping: Write one 64-byte message, then Read its echo.
void ChannelRoundTrip(benchmark::State& state, bool info, bool quiet = false) {
  const MinLogLevel level(info ? google::GLOG_INFO : google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  vexlar_bench::TimeChannelRoundTrips(
      state, [&] { return ParentChannel(fifos); }, [&] { return PeerChannel(fifos); }, quiet);
}

void BM_ChannelRoundTrip(benchmark::State& state) { ChannelRoundTrip(state, false); }

void BM_ChannelRoundTripInfo(benchmark::State& state) { ChannelRoundTrip(state, true); }

void BM_ChannelRoundTripQuiet(benchmark::State& state) { ChannelRoundTrip(state, false, true); }

// What a one-way stream family measures.
struct Stream {
  bool info = false;
  Setup setup;  // of the receiving channel and of the FIFO that carries the messages
  // Messages this far apart, timed by the receiving process's CPU time instead of wall time.
  std::chrono::nanoseconds spacing{0};
};

// Each iteration receives one message of the argument's size that the peer streams.
void ChannelStream(benchmark::State& state, Stream stream) {
  const MinLogLevel level(stream.info ? google::GLOG_INFO : google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  vexlar_bench::TimeChannelStream(
      state, [&] { return ParentChannel(fifos, stream.setup); },
      [&] {
        return PeerChannel(fifos, {stream.setup.chunk, false});
      },
      stream.setup.threaded, stream.spacing);
}

const Setup kChunked{kLargeChunk, true};
const Setup kDirect{DataInputPipe::kChunkLimit, false};
const Setup kChunkedDirect{kLargeChunk, false};

void BM_ChannelStream(benchmark::State& state) { ChannelStream(state, {}); }
void BM_ChannelStreamInfo(benchmark::State& state) { ChannelStream(state, {true, {}}); }
void BM_ChannelStreamChunked(benchmark::State& state) { ChannelStream(state, {false, kChunked}); }
void BM_ChannelStreamChunkedInfo(benchmark::State& state) {
  ChannelStream(state, {true, kChunked});
}
void BM_ChannelStreamDirect(benchmark::State& state) { ChannelStream(state, {false, kDirect}); }
void BM_ChannelStreamChunkedDirect(benchmark::State& state) {
  ChannelStream(state, {false, kChunkedDirect});
}
void BM_ChannelStreamDirectInfo(benchmark::State& state) { ChannelStream(state, {true, kDirect}); }
void BM_ChannelSparse(benchmark::State& state) {
  ChannelStream(state, {false, {}, kSparseSpacing});
}
void BM_ChannelSparseInfo(benchmark::State& state) {
  ChannelStream(state, {true, {}, kSparseSpacing});
}
void BM_ChannelSparseDirect(benchmark::State& state) {
  ChannelStream(state, {false, kDirect, kSparseSpacing});
}
void BM_ChannelSparseDirectInfo(benchmark::State& state) {
  ChannelStream(state, {true, kDirect, kSparseSpacing});
}

// ---- Raw frames on FIFOs ----
// ---- Baselines ----

void BM_RawRoundTrip(benchmark::State& state) { vexlar_bench::RawFifoRoundTrip(state); }
void BM_RawStream(benchmark::State& state) { vexlar_bench::RawFifoStream(state); }
#ifdef VEXLAR_BENCH_HAVE_ZMQ
void BM_ZmqRoundTrip(benchmark::State& state) { vexlar_bench::ZmqRoundTrip(state); }
void BM_ZmqStream(benchmark::State& state) { vexlar_bench::ZmqStream(state); }
#endif

// Registers every family next to the baselines it is compared with, and the stream families size
// by size, so that a machine whose load drifts during the run skews a ratio as little as possible
// even without random interleaving. Families compared share their arguments. Every family also
// reports its best repetition ("min"), which the table compares.
void RegisterBenchmarks() {
  using Function = void (*)(benchmark::State&);
  const auto add = [](const char* name, Function function) {
    return benchmark::RegisterBenchmark(name, function)
        ->UseRealTime()
        ->ComputeStatistics("min", vexlar_bench::Best);
  };
  // Timed by CPU time, a fixed number of messages that come 1 ms apart.
  const auto add_sparse = [](const char* name, Function function) {
    benchmark::RegisterBenchmark(name, function)
        ->UseManualTime()
        ->Iterations(kSparseMessages)
        ->Arg(kPingBytes)
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", vexlar_bench::Best);
  };
  add("BM_ChannelRoundTrip", BM_ChannelRoundTrip);
  add("BM_ChannelRoundTripQuiet", BM_ChannelRoundTripQuiet);
  add("BM_RawRoundTrip", BM_RawRoundTrip);
#ifdef VEXLAR_BENCH_HAVE_ZMQ
  add("BM_ZmqRoundTrip", BM_ZmqRoundTrip);
#endif
  add("BM_ChannelRoundTripInfo", BM_ChannelRoundTripInfo);
  const int64_t small = kPingBytes;
  for (const int64_t size : {small, int64_t{64} << 10, int64_t{1} << 20}) {
    add("BM_ChannelStream", BM_ChannelStream)->Arg(size);
    if (size == small) {
      add("BM_ChannelStreamDirect", BM_ChannelStreamDirect)->Arg(size);
    } else {
      add("BM_ChannelStreamChunked", BM_ChannelStreamChunked)->Arg(size);
      add("BM_ChannelStreamChunkedDirect", BM_ChannelStreamChunkedDirect)->Arg(size);
    }
    add("BM_RawStream", BM_RawStream)->Arg(size);
#ifdef VEXLAR_BENCH_HAVE_ZMQ
    add("BM_ZmqStream", BM_ZmqStream)->Arg(size);
#endif
    add("BM_ChannelStreamInfo", BM_ChannelStreamInfo)->Arg(size);
    if (size == small) {
      add("BM_ChannelStreamDirectInfo", BM_ChannelStreamDirectInfo)->Arg(size);
    } else {
      add("BM_ChannelStreamChunkedInfo", BM_ChannelStreamChunkedInfo)->Arg(size);
    }
  }
  add_sparse("BM_ChannelSparse", BM_ChannelSparse);
  add_sparse("BM_ChannelSparseDirect", BM_ChannelSparseDirect);
  add_sparse("BM_ChannelSparseInfo", BM_ChannelSparseInfo);
  add_sparse("BM_ChannelSparseDirectInfo", BM_ChannelSparseDirectInfo);
}

}  // namespace

int main(int argc, char** argv) {
  RegisterBenchmarks();
  return vexlar_bench::MainWithLogFiles(
      argc, argv,
      {{"BM_ChannelRoundTrip", "BM_RawRoundTrip"},
       {"BM_ChannelRoundTripQuiet", "BM_RawRoundTrip"},
#ifdef VEXLAR_BENCH_HAVE_ZMQ
       {"BM_ChannelRoundTrip", "BM_ZmqRoundTrip"},
#endif
       {"BM_ChannelRoundTripInfo", "BM_RawRoundTrip"},
       {"BM_ChannelStream", "BM_RawStream"},
       {"BM_ChannelStreamDirect", "BM_RawStream"},
       {"BM_ChannelStreamChunked", "BM_RawStream"},
       {"BM_ChannelStreamChunked", "BM_ChannelStreamChunkedDirect"},
#ifdef VEXLAR_BENCH_HAVE_ZMQ
       {"BM_ChannelStream", "BM_ZmqStream"},
       {"BM_ChannelStreamDirect", "BM_ZmqStream"},
       {"BM_ChannelStreamChunked", "BM_ZmqStream"},
       {"BM_ChannelStreamChunkedDirect", "BM_ZmqStream"},
       {"BM_RawStream", "BM_ZmqStream"},
#endif
       {"BM_ChannelStreamInfo", "BM_RawStream"},
       {"BM_ChannelStreamDirectInfo", "BM_RawStream"},
       {"BM_ChannelStreamChunkedInfo", "BM_RawStream"},
       {"BM_ChannelStreamChunkedInfo", "BM_ChannelStreamInfo"},
       {"BM_ChannelSparse", "BM_ChannelSparseDirect"},
       {"BM_ChannelSparseInfo", "BM_ChannelSparseDirectInfo"}});
}
