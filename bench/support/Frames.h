// SPDX-License-Identifier: MIT
// Frames of the channel's format moved with raw system calls, the FIFOs they travel on, and the
// other plumbing that the two-process benchmark programs share.
#pragma once

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace vexlar_bench {

// The channel's frame header: the message length, 8 bytes in native byte order.
constexpr size_t kHeaderBytes = sizeof(uint64_t);
// The round trips' message.
constexpr size_t kPingBytes = 64;
// The largest message any family sends; the peers' buffers hold one.
constexpr size_t kLargestMessage = size_t{1} << 20;

// The same bytes for every family, varied so that a transport dropping or reordering bytes fails
// the checks.
std::vector<uint8_t> Pattern(size_t size);

// Writes number over the first 8 bytes of a message (every message here has at least 8).
void Stamp(uint8_t* message, uint64_t number);

// Sets FLAGS_minloglevel for one benchmark run; a peer forked meanwhile inherits it.
class MinLogLevel {
 public:
  explicit MinLogLevel(int level) : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = level; }
  ~MinLogLevel() { FLAGS_minloglevel = saved_; }
  MinLogLevel(const MinLogLevel&) = delete;
  MinLogLevel& operator=(const MinLogLevel&) = delete;

 private:
  int saved_;
};

// Two FIFOs for one run, made with mkfifo and removed when the run's function returns.
class FifoPair {
 public:
  FifoPair() : to_peer_(Make()), from_peer_(Make()) {}
  ~FifoPair() {
    if (!to_peer_.empty()) unlink(to_peer_.c_str());
    if (!from_peer_.empty()) unlink(from_peer_.c_str());
  }
  FifoPair(const FifoPair&) = delete;
  FifoPair& operator=(const FifoPair&) = delete;

  bool Good() const { return !to_peer_.empty() && !from_peer_.empty(); }
  // Carries the parent's frames to the peer.
  const std::string& to_peer() const { return to_peer_; }
  // Carries the peer's frames to the parent.
  const std::string& from_peer() const { return from_peer_; }

 private:
  static std::string Make();

  std::string to_peer_;
  std::string from_peer_;
};

// A flag in memory shared with the peer, mapped before the fork: the parent raises it to stop a
// streaming peer between two messages, at the cost of one relaxed load per message for every
// family alike.
class SharedFlag {
 public:
  SharedFlag()
      : memory_(mmap(nullptr, sizeof(std::atomic<uint32_t>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {
    if (memory_ != MAP_FAILED) flag_ = new (memory_) std::atomic<uint32_t>(0);
  }
  ~SharedFlag() {
    if (memory_ != MAP_FAILED) munmap(memory_, sizeof(std::atomic<uint32_t>));
  }
  SharedFlag(const SharedFlag&) = delete;
  SharedFlag& operator=(const SharedFlag&) = delete;

  bool Good() const { return flag_ != nullptr; }
  void Raise() { flag_->store(1, std::memory_order_relaxed); }
  bool Raised() const { return flag_->load(std::memory_order_relaxed) != 0; }

 private:
  void* memory_;
  std::atomic<uint32_t>* flag_ = nullptr;
};

// A descriptor closed when the object goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&& other) noexcept {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }

  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens a FIFO end (OpenFifo) into a Descriptor.
Descriptor OpenDescriptor(const std::string& path, int flags);

// Writes all of size bytes in as few write() calls as the kernel allows.
bool WriteAll(int fd, const uint8_t* bytes, size_t size);

// Reads exactly size bytes; false at the end of the input or on an error.
bool ReadAll(int fd, uint8_t* bytes, size_t size);

// Reads one frame, header then body, into body (at most capacity bytes); the body's length, or 0
// at the end of the input, on an error or for a frame that does not fit.
size_t ReadFrame(int fd, uint8_t* body, size_t capacity);

// A frame of the channel's format around a copy of message, built once so that sending it is a
// single write() of header and body together.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& message);

struct RawEnds {
  Descriptor input;
  Descriptor output;
  bool Good() const { return input.get() >= 0 && output.get() >= 0; }
};

// The raw ends of a run, opened in the same order as the channels' ends: the parent its output
// first, the peer its input first.
RawEnds ParentRaw(const FifoPair& fifos);
RawEnds PeerRaw(const FifoPair& fifos);

// Opens one process's raw ends of a run, after the fork; the peer's opener runs in the peer.
using RawOpener = std::function<RawEnds()>;

// The peer of a raw round trip: reads each frame, header then body, into one buffer and sends it
// back with one write(), until the parent closes its output.
int EchoFrames(const RawOpener& open);

// The peer of a raw stream: sends frames of size bytes, each numbered from 0 and one write() each,
// until the flag is raised; closing its output on return tells the parent there are no more.
int SendFrames(const RawOpener& open, const SharedFlag& stop, size_t size);

// The baseline of a 64-byte round trip: one write() of a frame to a peer running
// EchoFrames(open_peer), whose echo is read back the same way, over the ends that open gives.
void TimeRawRoundTrips(benchmark::State& state, const RawOpener& open, const RawOpener& open_peer);

// The baseline of a one-way stream: each iteration reads one frame (header, then body) of the
// argument's size from a peer running SendFrames(open_peer, ...).
void TimeRawStream(benchmark::State& state, const RawOpener& open, const RawOpener& open_peer);

// Both over two FIFOs made for the run.
void RawFifoRoundTrip(benchmark::State& state);
void RawFifoStream(benchmark::State& state);

}  // namespace vexlar_bench
