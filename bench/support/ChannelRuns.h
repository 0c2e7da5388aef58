// SPDX-License-Identifier: MIT
// Runs of a channel between two processes, whatever carries its messages: each program says how
// the two processes open their channels (over two FIFOs, over one duplex pipe), and the runs time
// the same exchange over each.
#pragma once

#include <VexlarIO/Interfaces.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "support/Frames.h"

namespace vexlar_bench {

// Opens one process's channel of a run, after the fork; the peer's opener runs in the peer.
using ChannelOpener = std::function<Vexlar::SP<Vexlar::Core::IDataChannel>()>;

// The sparse streams' messages that are received before the timing starts, so that the channel's
// waits have learnt how long they take.
constexpr int kSparseWarmUp = 50;

// The round trip's peer: a threaded channel that sends every message back until the parent's
// zero-length frame ends its worker (Read then returns 0). Releasing the channel closes its
// output, which ends the parent's worker in turn.
int EchoMessages(const ChannelOpener& open);

// Ping: Write one 64-byte message, then Read its echo, over a threaded channel from open and a
// peer running EchoMessages(open_peer). With quiet set, the timed loop follows a quiet spell of
// exchanges 2 ms apart: the channel's waits have then learnt that events come late, and the
// ping-pong shows whether they learn again that replies come soon.
void TimeChannelRoundTrips(benchmark::State& state, const ChannelOpener& open,
                           const ChannelOpener& open_peer, bool quiet = false);

// The stream's peer: sends message after message of size bytes, each stamped with its number from
// 0, until the parent raises the flag; then a zero-length frame ends the parent's worker (or its
// direct reads). It only writes, so its channel needs no worker. spacing, when not zero, is the
// pause after each message.
int SendMessages(const ChannelOpener& open, const SharedFlag& stop, size_t size,
                 std::chrono::nanoseconds spacing);

// Each iteration receives one message of the argument's size that a peer running
// SendMessages(open_peer, ...) streams, through a channel from open in the mode that threaded
// says; the transport's buffers let the sender run ahead by at most their capacity plus a message.
// With spacing, each iteration is timed by the receiving process's CPU time (all its threads)
// instead of wall time, after kSparseWarmUp untimed messages.
void TimeChannelStream(benchmark::State& state, const ChannelOpener& open,
                       const ChannelOpener& open_peer, bool threaded,
                       std::chrono::nanoseconds spacing);

}  // namespace vexlar_bench
