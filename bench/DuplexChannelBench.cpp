// SPDX-License-Identifier: MIT
// Communication channels between two processes over one duplex pipe (CommunicationChannel::Create
// (duplex, duplex, threaded), the default protocols at both ends), against the same frames moved
// with raw write() and read() on a Unix stream socket (socketpair), and against ZeroMQ PAIR sockets
// over ipc:// when the benchmark is built with it:
//   - round trips of a 64-byte message, threaded channels at both ends and the default chunk
//     limit, against a raw ping-pong over the socket;
//   - one-way streams of 64 KiB and 1 MiB messages received by a threaded channel, with a chunk
//     limit of 1 MiB at both ends (so the socket's buffers grow toward 1 MiB, as far as
//     net.core.rmem_max and wmem_max allow), against raw frames over a socket whose buffers are
//     grown alike and against ZeroMQ; and the same 1 MiB stream with the socket's buffers set back
//     to the kernel's defaults (net.core.rmem_default and wmem_default, 208 KiB here), what a
//     system that allows no more gives ("KernelBuffers").
//
// Every run forks its peer once, which serves it and exits when the parent ends the exchange.
// INFO is off (FLAGS_minloglevel at WARNING) in every family. The table compares the best of the
// repetitions and the medians; run them interleaved (--benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true).
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/IPCTools.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/ChannelRuns.h"
#include "support/Compare.h"
#include "support/Frames.h"
#include "support/LogFiles.h"
#include "support/Peer.h"
#include "support/Verdict.h"
#ifdef VEXLAR_BENCH_HAVE_ZMQ
#include "support/Zmq.h"
#endif

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::CommunicationChannel;
using Vexlar::Core::DataInputOutputPipe;
using Vexlar::Core::IByteDataInputOutput;
using Vexlar::Core::IDataChannel;
using vexlar_bench::Descriptor;
using vexlar_bench::MinLogLevel;

// The chunk limit of the round trips: the pipes' default.
constexpr ioSize kPingChunk = Vexlar::Core::DataInputPipe::kChunkLimit;
// The chunk limit of the stream families, at both ends of the duplex pipe.
constexpr ioSize kBulkChunk = ioSize{1} << 20;
// How long either process waits for the other to come to the name.
constexpr std::chrono::milliseconds kMeetingTimeout(30000);

// The number in a /proc/sys file, or -1.
long SystemNumber(const char* path) {
  std::ifstream file(path);
  long value = -1;
  file >> value;
  return value;
}

// Sets both buffers of socket to the kernel's defaults; the kernel doubles what it is given.
void UseKernelBuffers(int socket) {
  const int receive = static_cast<int>(SystemNumber("/proc/sys/net/core/rmem_default") / 2);
  const int send = static_cast<int>(SystemNumber("/proc/sys/net/core/wmem_default") / 2);
  if (receive > 0) setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  if (send > 0) setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

// Grows both buffers of socket toward bytes, as the duplex pipe does for its chunk limit.
void GrowBuffers(int socket, int bytes) {
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// ---- Our channels ----

// A name for one run's duplex pipe; the listener removes it once the two have met.
std::string DuplexName() { return Vexlar::Core::GeneratePipeName(); }

// A channel over one duplex pipe with the default protocols: the parent listens at name, the peer
// connects. With kernel_buffers the socket's buffers go back to the kernel's defaults.
SP<IDataChannel> DuplexChannel(const std::string& name, bool listen, ioSize chunk, bool threaded,
                               bool kernel_buffers = false) {
  unsigned long size = 0;
  SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(
      name, std::make_unique<Vexlar::Core::ByteDataInputDefaultProtocol>(),
      std::make_unique<Vexlar::Core::ByteDataOutputDefaultProtocol>(), listen, size,
      kMeetingTimeout, chunk);
  if (kernel_buffers) {
    UseKernelBuffers(Vexlar::Core::DescriptorFromPipeHandle(
        dynamic_cast<DataInputOutputPipe&>(*duplex).GetPipeHandle()));
  }
  return CommunicationChannel::Create(duplex, duplex, threaded);
}

void BM_DuplexRoundTrip(benchmark::State& state) {
  const MinLogLevel level(google::GLOG_WARNING);
  const std::string name = DuplexName();
  vexlar_bench::TimeChannelRoundTrips(
      state, [&] { return DuplexChannel(name, true, kPingChunk, true); },
      [&] { return DuplexChannel(name, false, kPingChunk, true); });
}

// Each iteration Reads one message of the argument's size from a threaded channel; the peer's
// channel only writes, in direct mode.
void DuplexStream(benchmark::State& state, bool kernel_buffers) {
  const MinLogLevel level(google::GLOG_WARNING);
  const std::string name = DuplexName();
  vexlar_bench::TimeChannelStream(
      state, [&] { return DuplexChannel(name, true, kBulkChunk, true, kernel_buffers); },
      [&] { return DuplexChannel(name, false, kBulkChunk, false, kernel_buffers); }, true,
      std::chrono::nanoseconds(0));
}

void BM_DuplexStream(benchmark::State& state) { DuplexStream(state, false); }
void BM_DuplexStreamKernelBuffers(benchmark::State& state) { DuplexStream(state, true); }

// ---- Raw frames on a Unix stream socket ----

// A socketpair made before the fork. Each process closes the other's end and takes its own as
// both of its raw ends (input, and a duplicate as output).
class SocketPair {
 public:
  // grow: the bytes to grow both ends' buffers toward, or 0 to leave the kernel's defaults.
  explicit SocketPair(int grow = 0) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    parent_ = Descriptor(ends[0]);
    peer_ = Descriptor(ends[1]);
    if (grow != 0) {
      GrowBuffers(ends[0], grow);
      GrowBuffers(ends[1], grow);
    }
  }

  bool Good() const { return parent_.get() >= 0; }
  vexlar_bench::RawEnds Parent() { return Take(parent_, peer_); }
  vexlar_bench::RawEnds Peer() { return Take(peer_, parent_); }

 private:
  static vexlar_bench::RawEnds Take(Descriptor& mine, Descriptor& other) {
    other.Close();
    vexlar_bench::RawEnds ends;
    ends.output = Descriptor(fcntl(mine.get(), F_DUPFD_CLOEXEC, 0));
    ends.input = std::move(mine);
    return ends;
  }

  Descriptor parent_;
  Descriptor peer_;
};

void BM_SocketRoundTrip(benchmark::State& state) {
  SocketPair sockets;
  if (!sockets.Good()) return state.SkipWithError("socketpair failed");
  vexlar_bench::TimeRawRoundTrips(
      state, [&] { return sockets.Parent(); }, [&] { return sockets.Peer(); });
}

// Frames of the argument's size, each written with one write(), both ends' buffers grown toward
// the duplex pipe's chunk limit as the duplex pipe grows its own.
void BM_SocketStream(benchmark::State& state) {
  SocketPair sockets(static_cast<int>(kBulkChunk));
  if (!sockets.Good()) return state.SkipWithError("socketpair failed");
  vexlar_bench::TimeRawStream(
      state, [&] { return sockets.Parent(); }, [&] { return sockets.Peer(); });
}

#ifdef VEXLAR_BENCH_HAVE_ZMQ
void BM_ZmqStream(benchmark::State& state) { vexlar_bench::ZmqStream(state); }
#endif

// Registers every family next to its baselines, the streams size by size; each also reports its
// best repetition ("min"), which the table compares beside the medians.
void RegisterBenchmarks() {
  using Function = void (*)(benchmark::State&);
  const auto add = [](const char* name, Function function) {
    return benchmark::RegisterBenchmark(name, function)
        ->UseRealTime()
        ->ComputeStatistics("min", vexlar_bench::Best);
  };
  add("BM_DuplexRoundTrip", BM_DuplexRoundTrip);
  add("BM_SocketRoundTrip", BM_SocketRoundTrip);
  for (const int64_t size : {int64_t{64} << 10, int64_t{1} << 20}) {
    add("BM_DuplexStream", BM_DuplexStream)->Arg(size);
    if (size == int64_t{1} << 20) {
      add("BM_DuplexStreamKernelBuffers", BM_DuplexStreamKernelBuffers)->Arg(size);
    }
    add("BM_SocketStream", BM_SocketStream)->Arg(size);
#ifdef VEXLAR_BENCH_HAVE_ZMQ
    add("BM_ZmqStream", BM_ZmqStream)->Arg(size);
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterBenchmarks();
  return vexlar_bench::MainWithLogFiles(argc, argv,
                                        {{"BM_DuplexRoundTrip", "BM_SocketRoundTrip"},
                                         {"BM_DuplexStream", "BM_SocketStream"},
                                         {"BM_DuplexStreamKernelBuffers", "BM_SocketStream"},
#ifdef VEXLAR_BENCH_HAVE_ZMQ
                                         {"BM_DuplexStream", "BM_ZmqStream"},
                                         {"BM_DuplexStreamKernelBuffers", "BM_ZmqStream"},
                                         {"BM_SocketStream", "BM_ZmqStream"},
#endif
                                         {"BM_DuplexStreamKernelBuffers", "BM_DuplexStream"}});
}
