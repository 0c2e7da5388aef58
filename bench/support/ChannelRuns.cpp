// SPDX-License-Identifier: MIT
// Channel runs between two processes, over whatever the program opens.
#include "support/ChannelRuns.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "support/Peer.h"
#include "support/Verdict.h"

namespace vexlar_bench {
namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::IDataChannel;

// Receives one message of at most size bytes into buffer: Read in threaded mode; ReadHeader and
// Read in direct mode. Its length, or 0 at the end of the stream.
ioSize Receive(IDataChannel& channel, bool threaded, uint8_t* buffer, size_t size) {
  if (threaded) return channel.Read(buffer, size);
  const ioSize length = channel.ReadHeader();
  if (length == 0 || length > size) return 0;
  return channel.Read(buffer, length);
}

// The CPU time of this process so far, all threads, in seconds.
double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int EchoMessages(const ChannelOpener& open) {
  SP<IDataChannel> channel = open();
  std::vector<uint8_t> buffer(kLargestMessage);
  for (;;) {
    const ioSize got = channel->Read(buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (channel->Write(buffer.data(), got) != got) return 1;
  }
}

void TimeChannelRoundTrips(benchmark::State& state, const ChannelOpener& open,
                           const ChannelOpener& open_peer, bool quiet) {
  constexpr int kQuietExchanges = 100;
  constexpr timespec kQuietSpacing{0, 2'000'000};
  // Declared before the peer, so that on an error path the peer is killed first and this channel's
  // worker, blocked reading from it, sees the end of its input instead of waiting forever.
  SP<IDataChannel> channel;
  PeerProcess peer([&] { return EchoMessages(open_peer); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  std::vector<uint8_t> message = Pattern(kPingBytes);
  std::vector<uint8_t> reply(kPingBytes, 0);
  bool echoed = false;
  uint64_t failures = 0;
  try {
    channel = open();
    // const, so that DoNotOptimize takes its input-only form: GCC 12.2 miscompiled the read-write
    // one in this tree.
    const uint8_t* const sent = message.data();
    uint8_t* const received = reply.data();
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(received);
    // One untimed exchange: both workers are running and both pipes are warm.
    failures += channel->Write(sent, kPingBytes) != kPingBytes;
    failures += channel->Read(received, kPingBytes) != kPingBytes;
    for (int i = 0; quiet && i < kQuietExchanges; ++i) {
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &kQuietSpacing, nullptr) == EINTR) {
      }
      failures += channel->Write(sent, kPingBytes) != kPingBytes;
      failures += channel->Read(received, kPingBytes) != kPingBytes;
    }
    for (auto _ : state) {
      const ioSize written = channel->Write(sent, kPingBytes);
      const ioSize got = channel->Read(received, kPingBytes);
      failures += (written != kPingBytes) | (got != kPingBytes);
      benchmark::ClobberMemory();
    }
    // Checked once outside the timed loop: a fresh message must come back byte for byte.
    Stamp(message.data(), state.iterations() + 1);
    std::fill(reply.begin(), reply.end(), uint8_t{0});
    echoed = channel->Write(sent, kPingBytes) == kPingBytes &&
             channel->Read(received, kPingBytes) == kPingBytes && reply == message;
    // The zero-length frame ends the peer, whose closing output ends our worker, so releasing the
    // channel does not wait long.
    channel->Write(sent, 0);
    channel.reset();
  } catch (...) {
    return SkipWithException(state);
  }
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a Write or Read moved a wrong count"},
                  {echoed, "the echo differs from the message"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

int SendMessages(const ChannelOpener& open, const SharedFlag& stop, size_t size,
                 std::chrono::nanoseconds spacing) {
  SP<IDataChannel> channel = open();
  std::vector<uint8_t> message = Pattern(size);
  const timespec pause{0, static_cast<long>(spacing.count())};
  for (uint64_t number = 0; !stop.Raised(); ++number) {
    Stamp(message.data(), number);
    if (channel->Write(message.data(), size) != size) return 1;
    if (spacing.count() != 0) {
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) == EINTR) {
      }
    }
  }
  channel->Write(message.data(), 0);
  return 0;
}

void TimeChannelStream(benchmark::State& state, const ChannelOpener& open,
                       const ChannelOpener& open_peer, bool threaded,
                       std::chrono::nanoseconds spacing) {
  const auto size = static_cast<size_t>(state.range(0));
  const bool sparse = spacing.count() != 0;
  SharedFlag stop;
  if (!stop.Good()) return state.SkipWithError("mmap failed");
  SP<IDataChannel> channel;
  PeerProcess peer([&] { return SendMessages(open_peer, stop, size, spacing); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  std::vector<uint8_t> buffer(size, 0);
  bool intact = false;
  uint64_t failures = 0;
  try {
    channel = open();
    uint8_t* const received = buffer.data();
    benchmark::DoNotOptimize(received);
    // Untimed: the peer is running, and a sparse stream's waits have settled.
    const int untimed = sparse ? kSparseWarmUp : 1;
    for (int i = 0; i < untimed; ++i) {
      failures += Receive(*channel, threaded, received, size) != size;
    }
    for (auto _ : state) {
      const double cpu = sparse ? ProcessCpuSeconds() : 0;
      const ioSize got = Receive(*channel, threaded, received, size);
      if (sparse) state.SetIterationTime(ProcessCpuSeconds() - cpu);
      failures += got != size;
      benchmark::ClobberMemory();
    }
    // Checked once outside the timed loop: the next message is the one numbered after all those
    // read, byte for byte, so none was lost, repeated or reordered.
    std::vector<uint8_t> expected = Pattern(size);
    Stamp(expected.data(), state.iterations() + untimed);
    std::fill(buffer.begin(), buffer.end(), uint8_t{0});
    intact = Receive(*channel, threaded, received, size) == size && buffer == expected;
    // The peer's zero-length frame ends the stream, once its messages are drained.
    stop.Raise();
    while (Receive(*channel, threaded, received, size) != 0) {
    }
    channel.reset();
  } catch (...) {
    return SkipWithException(state);
  }
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a Read moved a wrong count"},
                  {intact, "a message differs from the one sent"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace vexlar_bench
