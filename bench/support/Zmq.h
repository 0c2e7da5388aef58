// SPDX-License-Identifier: MIT
// ZeroMQ PAIR sockets over ipc://, with their default settings: the peer library that the
// channel benchmarks compare with. Built only where pkg-config finds libzmq.
#pragma once

#include <benchmark/benchmark.h>

namespace vexlar_bench {

// Ping: zmq_send one 64-byte message, then zmq_recv its echo from the peer.
void ZmqRoundTrip(benchmark::State& state);

// Each iteration zmq_recvs one message of the argument's size that the peer streams.
void ZmqStream(benchmark::State& state);

}  // namespace vexlar_bench
