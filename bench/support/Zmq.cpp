// SPDX-License-Identifier: MIT
// ZeroMQ baselines of the channel benchmarks.
#include "support/Zmq.h"

#include <VexlarIO/IPCTools.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Frames.h"
#include "support/Peer.h"
#include "support/Verdict.h"

namespace vexlar_bench {
namespace {

// A context with one PAIR socket; both closed when the object goes. The parent binds, the peer
// connects; each process makes its own after the fork, as ZeroMQ requires.
class ZmqPair {
 public:
  // linger_ms: how long closing waits for the messages still queued to go out.
  explicit ZmqPair(int linger_ms = 0) : context_(zmq_ctx_new()), linger_ms_(linger_ms) {
    if (context_ != nullptr) socket_ = zmq_socket(context_, ZMQ_PAIR);
  }
  ~ZmqPair() {
    if (socket_ != nullptr) {
      zmq_setsockopt(socket_, ZMQ_LINGER, &linger_ms_, sizeof linger_ms_);
      zmq_close(socket_);
    }
    if (context_ != nullptr) zmq_ctx_term(context_);
  }
  ZmqPair(const ZmqPair&) = delete;
  ZmqPair& operator=(const ZmqPair&) = delete;

  bool Good() const { return socket_ != nullptr; }
  void* socket() const { return socket_; }

 private:
  void* context_;
  int linger_ms_;
  void* socket_ = nullptr;
};

// The messages that a stream's sender and receiver may each queue: ZeroMQ's default of 1000, or
// fewer where 1000 messages would be more than 16 MiB.
int ZmqQueueLength(size_t size) {
  return static_cast<int>(std::clamp<size_t>((size_t{16} << 20) / size, 2, 1000));
}

// Sends every message back until a message of no bytes arrives.
int ZmqEcho(const std::string& endpoint) {
  ZmqPair pair;
  if (!pair.Good()) return 1;
  // The parent may bind after this connects; retry soon rather than after the default 100 ms.
  const int retry_ms = 1;
  zmq_setsockopt(pair.socket(), ZMQ_RECONNECT_IVL, &retry_ms, sizeof retry_ms);
  if (zmq_connect(pair.socket(), endpoint.c_str()) != 0) return 1;
  std::vector<uint8_t> buffer(kLargestMessage);
  for (;;) {
    const int got = zmq_recv(pair.socket(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0 ? 0 : 1;
    if (zmq_send(pair.socket(), buffer.data(), static_cast<size_t>(got), 0) != got) return 1;
  }
}

// The ipc:// socket's file, removed when the run's function returns.
class IpcPath {
 public:
  IpcPath() : path_(Vexlar::Core::GeneratePipeName()) {}
  ~IpcPath() { unlink(path_.c_str()); }
  IpcPath(const IpcPath&) = delete;
  IpcPath& operator=(const IpcPath&) = delete;
  std::string Endpoint() const { return "ipc://" + path_; }

 private:
  std::string path_;
};

// The stream's peer: sends numbered messages until the flag is raised, then an empty one, and
// closes once that has gone out.
int ZmqSource(const std::string& endpoint, const SharedFlag& stop, size_t size) {
  ZmqPair pair(10000);
  if (!pair.Good()) return 1;
  void* const socket = pair.socket();
  const int retry_ms = 1;
  zmq_setsockopt(socket, ZMQ_RECONNECT_IVL, &retry_ms, sizeof retry_ms);
  const int queue = ZmqQueueLength(size);
  zmq_setsockopt(socket, ZMQ_SNDHWM, &queue, sizeof queue);
  if (zmq_connect(socket, endpoint.c_str()) != 0) return 1;
  std::vector<uint8_t> message = Pattern(size);
  for (uint64_t number = 0; !stop.Raised(); ++number) {
    Stamp(message.data(), number);
    if (zmq_send(socket, message.data(), size, 0) != static_cast<int>(size)) return 1;
  }
  return zmq_send(socket, message.data(), 0, 0) == 0 ? 0 : 1;
}

}  // namespace

void ZmqRoundTrip(benchmark::State& state) {
  const MinLogLevel level(google::GLOG_WARNING);
  const IpcPath path;
  const std::string endpoint = path.Endpoint();
  PeerProcess peer([&] { return ZmqEcho(endpoint); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  ZmqPair pair;
  if (!pair.Good()) return state.SkipWithError("zmq_socket failed");
  void* const socket = pair.socket();
  // A lost peer ends each receive after 10 s instead of hanging the run.
  const int timeout_ms = 10000;
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  if (zmq_bind(socket, endpoint.c_str()) != 0) return state.SkipWithError("zmq_bind failed");
  std::vector<uint8_t> message = Pattern(kPingBytes);
  std::vector<uint8_t> reply(kPingBytes, 0);
  const uint8_t* const sent = message.data();
  uint8_t* const received = reply.data();
  benchmark::DoNotOptimize(sent);
  benchmark::DoNotOptimize(received);
  constexpr int kPing = static_cast<int>(kPingBytes);
  // One untimed exchange: the peer has connected and both I/O threads are running.
  uint64_t failures = 0;
  failures += zmq_send(socket, sent, kPingBytes, 0) != kPing;
  failures += zmq_recv(socket, received, kPingBytes, 0) != kPing;
  for (auto _ : state) {
    const int written = zmq_send(socket, sent, kPingBytes, 0);
    const int got = zmq_recv(socket, received, kPingBytes, 0);
    failures += (written != kPing) | (got != kPing);
    benchmark::ClobberMemory();
  }
  Stamp(message.data(), state.iterations() + 1);
  std::fill(reply.begin(), reply.end(), uint8_t{0});
  const bool echoed = zmq_send(socket, sent, kPingBytes, 0) == kPing &&
                      zmq_recv(socket, received, kPingBytes, 0) == kPing && reply == message;
  // The empty message ends the peer; waiting for it before closing makes sure it was delivered.
  zmq_send(socket, sent, 0, 0);
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a zmq_send or zmq_recv failed"},
                  {echoed, "the echo differs from the message"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void ZmqStream(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const MinLogLevel level(google::GLOG_WARNING);
  const IpcPath path;
  const std::string endpoint = path.Endpoint();
  SharedFlag stop;
  if (!stop.Good()) return state.SkipWithError("mmap failed");
  PeerProcess peer([&] { return ZmqSource(endpoint, stop, size); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  ZmqPair pair;
  if (!pair.Good()) return state.SkipWithError("zmq_socket failed");
  void* const socket = pair.socket();
  const int timeout_ms = 10000;
  zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof timeout_ms);
  const int queue = ZmqQueueLength(size);
  zmq_setsockopt(socket, ZMQ_RCVHWM, &queue, sizeof queue);
  if (zmq_bind(socket, endpoint.c_str()) != 0) return state.SkipWithError("zmq_bind failed");
  std::vector<uint8_t> buffer(size, 0);
  uint8_t* const received = buffer.data();
  benchmark::DoNotOptimize(received);
  const int whole = static_cast<int>(size);
  uint64_t failures = zmq_recv(socket, received, size, 0) != whole;
  for (auto _ : state) {
    const int got = zmq_recv(socket, received, size, 0);
    failures += got != whole;
    benchmark::ClobberMemory();
  }
  std::vector<uint8_t> expected = Pattern(size);
  Stamp(expected.data(), state.iterations() + 1);
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  const bool intact = zmq_recv(socket, received, size, 0) == whole && buffer == expected;
  // Drained up to the peer's empty message (or a receive that timed out).
  stop.Raise();
  while (zmq_recv(socket, received, size, 0) > 0) {
  }
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a zmq_recv failed"},
                  {intact, "a message differs from the one sent"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace vexlar_bench
