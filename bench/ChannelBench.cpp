// Communication channels between two processes over two FIFOs, against the same frames moved with
// raw write() and read() on two FIFOs (the limit for a framed pipe protocol) and against ZeroMQ
// PAIR sockets over ipc:// when the benchmark is built with it:
//   - round trips of a 64-byte message (threaded channels at both ends), also after a quiet spell
//     of exchanges 2 ms apart ("Quiet"), which must not keep the waits from spinning again;
//   - one-way streams of messages of 64 B, 64 KiB and 1 MiB: threaded with the pipes' default
//     1024-byte chunks, threaded with 64 KiB chunks at both ends of the carrying FIFO ("Chunked"),
//     and a receiver in direct mode ("Direct");
//   - the receiver's CPU time per message when 64-byte messages come 1 ms apart ("Sparse"): the
//     time of these families is the receiving process's CPU time (all its threads), not wall time.
//
// Every benchmark run forks its peer once: the peer opens its ends in the order that meets the
// parent's, serves the run, and exits when the parent ends the exchange; the parent waits for it
// and removes the FIFOs. The INFO families run the same code with INFO lines logged to files in a
// temporary directory (removed at exit); every other family runs with FLAGS_minloglevel at
// WARNING, and the peer inherits the level with the rest of the parent's memory. With repetitions,
// the table compares the best repetition of each family ("min"), the least disturbed by the rest of
// a noisy machine; run them interleaved (--benchmark_enable_random_interleaving=true).
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/IPCTools.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#ifdef VEXLAR_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

#include "support/Compare.h"
#include "support/LogFiles.h"
#include "support/Peer.h"
#include "support/Verdict.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::CommunicationChannel;
using Vexlar::Core::DataInputPipe;
using Vexlar::Core::DataOutputPipe;
using Vexlar::Core::IDataChannel;
using vexlar_bench::PeerProcess;
using vexlar_bench::SkipWithException;
using vexlar_bench::Verdict;

// The channel's frame header: the message length, 8 bytes in native byte order.
constexpr size_t kHeaderBytes = sizeof(uint64_t);
// The round trip's message, and the sparse streams'.
constexpr size_t kPingBytes = 64;
// The largest message any family sends; the peers' buffers hold one.
constexpr size_t kLargestMessage = size_t{1} << 20;
// The pipes' chunk limit in the families named "Chunked", at both ends of the carrying FIFO.
constexpr ioSize kLargeChunk = ioSize{64} << 10;
// How far apart the sparse streams' messages are sent.
constexpr auto kSparseSpacing = std::chrono::milliseconds(1);
// The sparse streams' messages that are received before the timing starts, so that the channel's
// waits have learnt how long they take.
constexpr int kSparseWarmUp = 50;
// The sparse families' iterations (messages), about a second of traffic.
constexpr int64_t kSparseMessages = 1000;

// The same bytes for every family, varied so that a transport dropping or reordering bytes fails
// the checks.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// Writes number over the first 8 bytes of a message (every message here has at least 8).
void Stamp(uint8_t* message, uint64_t number) { std::memcpy(message, &number, sizeof number); }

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
  static std::string Make() {
    std::string name = Vexlar::Core::GeneratePipeName();
    if (mkfifo(name.c_str(), 0600) != 0) name.clear();
    return name;
  }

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

// The round trip's peer: sends every message back until the parent's zero-length frame ends its
// worker (Read then returns 0). Releasing the channel closes its output, which ends the parent's
// worker in turn.
int ChannelEcho(const FifoPair& fifos) {
  SP<IDataChannel> channel = PeerChannel(fifos);
  std::vector<uint8_t> buffer(kLargestMessage);
  for (;;) {
    const ioSize got = channel->Read(buffer.data(), buffer.size());
    if (got == 0) return 0;
    if (channel->Write(buffer.data(), got) != got) return 1;
  }
}

// The exchanges before a round trip family's timed loop when it starts after a quiet spell ("Quiet"
// families), and how far apart they come: the channel's waits have then learnt that events come
// late, and the timed ping-pong shows whether they learn again that replies come soon.
constexpr int kQuietExchanges = 100;
constexpr auto kQuietSpacing = std::chrono::milliseconds(2);

// Ping: Write one 64-byte message, then Read its echo; after a quiet spell when quiet is set.
void ChannelRoundTrip(benchmark::State& state, bool info, bool quiet = false) {
  const MinLogLevel level(info ? google::GLOG_INFO : google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  // Declared before the peer, so that on an error path the peer is killed first and this channel's
  // worker, blocked reading from it, sees the end of its input instead of waiting forever.
  SP<IDataChannel> channel;
  PeerProcess peer([&] { return ChannelEcho(fifos); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  std::vector<uint8_t> message = Pattern(kPingBytes);
  std::vector<uint8_t> reply(kPingBytes, 0);
  bool echoed = false;
  uint64_t failures = 0;
  try {
    channel = ParentChannel(fifos);
    // const, so that DoNotOptimize takes its input-only form: GCC 12.2 miscompiled the read-write
    // one in this tree.
    const uint8_t* const sent = message.data();
    uint8_t* const received = reply.data();
    benchmark::DoNotOptimize(sent);
    benchmark::DoNotOptimize(received);
    // One untimed exchange: both workers are running and both pipes are warm.
    failures += channel->Write(sent, kPingBytes) != kPingBytes;
    failures += channel->Read(received, kPingBytes) != kPingBytes;
    const timespec gap{0, static_cast<long>(std::chrono::nanoseconds(kQuietSpacing).count())};
    for (int i = 0; quiet && i < kQuietExchanges; ++i) {
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &gap, nullptr) == EINTR) {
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

void BM_ChannelRoundTrip(benchmark::State& state) { ChannelRoundTrip(state, false); }

void BM_ChannelRoundTripInfo(benchmark::State& state) { ChannelRoundTrip(state, true); }

void BM_ChannelRoundTripQuiet(benchmark::State& state) { ChannelRoundTrip(state, false, true); }

// The stream's peer: sends message after message, each stamped with its number from 0, until the
// parent raises the flag; then a zero-length frame ends the parent's worker (or its direct reads).
// It only writes, so its channel needs no worker. spacing, when not zero, is the pause after each
// message.
int ChannelSource(const FifoPair& fifos, const SharedFlag& stop, size_t size, ioSize chunk,
                  std::chrono::nanoseconds spacing) {
  SP<IDataChannel> channel = PeerChannel(fifos, {chunk, false});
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

// What a one-way stream family measures.
struct Stream {
  bool info = false;
  Setup setup;  // of the receiving channel and of the FIFO that carries the messages
  // Messages this far apart, timed by the receiving process's CPU time instead of wall time.
  std::chrono::nanoseconds spacing{0};
};

// Each iteration receives one message of the argument's size that the peer streams; the pipes'
// buffers let the sender run ahead by at most a pipe's capacity plus a message.
void ChannelStream(benchmark::State& state, Stream stream) {
  const auto size = static_cast<size_t>(state.range(0));
  const bool threaded = stream.setup.threaded;
  const bool sparse = stream.spacing.count() != 0;
  const MinLogLevel level(stream.info ? google::GLOG_INFO : google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  SharedFlag stop;
  if (!stop.Good()) return state.SkipWithError("mmap failed");
  SP<IDataChannel> channel;
  PeerProcess peer(
      [&] { return ChannelSource(fifos, stop, size, stream.setup.chunk, stream.spacing); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  std::vector<uint8_t> buffer(size, 0);
  bool intact = false;
  uint64_t failures = 0;
  try {
    channel = ParentChannel(fifos, stream.setup);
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

const Setup kChunked{kLargeChunk, true};
const Setup kDirect{DataInputPipe::kChunkLimit, false};

void BM_ChannelStream(benchmark::State& state) { ChannelStream(state, {}); }
void BM_ChannelStreamInfo(benchmark::State& state) { ChannelStream(state, {true, {}}); }
void BM_ChannelStreamChunked(benchmark::State& state) { ChannelStream(state, {false, kChunked}); }
void BM_ChannelStreamChunkedInfo(benchmark::State& state) {
  ChannelStream(state, {true, kChunked});
}
void BM_ChannelStreamDirect(benchmark::State& state) { ChannelStream(state, {false, kDirect}); }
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

Descriptor OpenDescriptor(const std::string& path, int flags) {
  return Descriptor(vexlar_bench::OpenFifo(path, flags));
}

// Writes all of size bytes in as few write() calls as the kernel allows.
bool WriteAll(int fd, const uint8_t* bytes, size_t size) {
  while (size != 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly size bytes; false at the end of the input or on an error.
bool ReadAll(int fd, uint8_t* bytes, size_t size) {
  while (size != 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads one frame, header then body, into body (at most capacity bytes); the body's length, or 0
// at the end of the input, on an error or for a frame that does not fit.
size_t ReadFrame(int fd, uint8_t* body, size_t capacity) {
  uint64_t length = 0;
  if (!ReadAll(fd, reinterpret_cast<uint8_t*>(&length), sizeof length)) return 0;
  if (length == 0 || length > capacity || !ReadAll(fd, body, length)) return 0;
  return static_cast<size_t>(length);
}

// A frame of the channel's format around a copy of message, built once so that sending it is a
// single write() of header and body together.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame(kHeaderBytes + message.size());
  const uint64_t length = message.size();
  std::memcpy(frame.data(), &length, sizeof length);
  std::copy(message.begin(), message.end(), frame.begin() + kHeaderBytes);
  return frame;
}

struct RawEnds {
  Descriptor input;
  Descriptor output;
  bool Good() const { return input.get() >= 0 && output.get() >= 0; }
};

// In the same order as the channels' ends, for the same reason.
RawEnds ParentRaw(const FifoPair& fifos) {
  RawEnds ends;
  ends.output = OpenDescriptor(fifos.to_peer(), O_WRONLY);
  if (ends.output.get() >= 0) ends.input = OpenDescriptor(fifos.from_peer(), O_RDONLY);
  return ends;
}

RawEnds PeerRaw(const FifoPair& fifos) {
  RawEnds ends;
  ends.input = OpenDescriptor(fifos.to_peer(), O_RDONLY);
  if (ends.input.get() >= 0) ends.output = OpenDescriptor(fifos.from_peer(), O_WRONLY);
  return ends;
}

// Reads each frame, header then body, into one buffer and sends it back with one write(), until
// the parent closes to_peer.
int RawEcho(const FifoPair& fifos) {
  const RawEnds ends = PeerRaw(fifos);
  if (!ends.Good()) return 1;
  std::vector<uint8_t> frame(kHeaderBytes + kLargestMessage);
  for (;;) {
    const size_t length = ReadFrame(ends.input.get(), frame.data() + kHeaderBytes, kLargestMessage);
    if (length == 0) return 0;
    std::memcpy(frame.data(), &length, kHeaderBytes);
    if (!WriteAll(ends.output.get(), frame.data(), kHeaderBytes + length)) return 1;
  }
}

// Sends numbered frames, one write() each, until the flag is raised; closing from_peer on return
// tells the parent there are no more.
int RawSource(const FifoPair& fifos, const SharedFlag& stop, size_t size) {
  const RawEnds ends = PeerRaw(fifos);
  if (!ends.Good()) return 1;
  std::vector<uint8_t> frame = Frame(Pattern(size));
  for (uint64_t number = 0; !stop.Raised(); ++number) {
    Stamp(frame.data() + kHeaderBytes, number);
    if (!WriteAll(ends.output.get(), frame.data(), frame.size())) return 1;
  }
  return 0;
}

void BM_RawRoundTrip(benchmark::State& state) {
  const MinLogLevel level(google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  RawEnds ends;
  PeerProcess peer([&] { return RawEcho(fifos); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  ends = ParentRaw(fifos);
  if (!ends.Good()) return state.SkipWithError("opening the FIFOs failed");
  std::vector<uint8_t> message = Pattern(kPingBytes);
  std::vector<uint8_t> frame = Frame(message);
  std::vector<uint8_t> reply(kPingBytes, 0);
  const int output = ends.output.get();
  const int input = ends.input.get();
  const uint8_t* const sent = frame.data();
  uint8_t* const received = reply.data();
  benchmark::DoNotOptimize(sent);
  benchmark::DoNotOptimize(received);
  uint64_t failures = 0;
  failures += !WriteAll(output, sent, frame.size());
  failures += ReadFrame(input, received, kPingBytes) != kPingBytes;
  for (auto _ : state) {
    const bool written = WriteAll(output, sent, kHeaderBytes + kPingBytes);
    const size_t got = ReadFrame(input, received, kPingBytes);
    failures += !written | (got != kPingBytes);
    benchmark::ClobberMemory();
  }
  // A failing baseline would make any ratio look good, so it is checked like ours.
  Stamp(message.data(), state.iterations() + 1);
  Stamp(frame.data() + kHeaderBytes, state.iterations() + 1);
  std::fill(reply.begin(), reply.end(), uint8_t{0});
  const bool echoed = WriteAll(output, sent, frame.size()) &&
                      ReadFrame(input, received, kPingBytes) == kPingBytes && reply == message;
  // The end of to_peer ends the peer, which closes from_peer.
  ends.output.Close();
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a write or read failed"},
                  {echoed, "the echo differs from the message"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_RawStream(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const MinLogLevel level(google::GLOG_WARNING);
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  SharedFlag stop;
  if (!stop.Good()) return state.SkipWithError("mmap failed");
  RawEnds ends;
  PeerProcess peer([&] { return RawSource(fifos, stop, size); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  ends = ParentRaw(fifos);
  if (!ends.Good()) return state.SkipWithError("opening the FIFOs failed");
  std::vector<uint8_t> buffer(size, 0);
  const int input = ends.input.get();
  uint8_t* const received = buffer.data();
  benchmark::DoNotOptimize(received);
  uint64_t failures = ReadFrame(input, received, size) != size;
  for (auto _ : state) {
    const size_t got = ReadFrame(input, received, size);
    failures += got != size;
    benchmark::ClobberMemory();
  }
  std::vector<uint8_t> expected = Pattern(size);
  Stamp(expected.data(), state.iterations() + 1);
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  const bool intact = ReadFrame(input, received, size) == size && buffer == expected;
  // The peer stops between two frames and closes from_peer; what it sent meanwhile is drained.
  stop.Raise();
  while (ReadFrame(input, received, size) != 0) {
  }
  ends.output.Close();
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a read failed"},
                  {intact, "a message differs from the one sent"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// ---- ZeroMQ ----

#ifdef VEXLAR_BENCH_HAVE_ZMQ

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

// Ping: zmq_send one 64-byte message, then zmq_recv its echo.
void BM_ZmqRoundTrip(benchmark::State& state) {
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

// Each iteration zmq_recvs one message of the argument's size that the peer streams.
void BM_ZmqStream(benchmark::State& state) {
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

#endif  // VEXLAR_BENCH_HAVE_ZMQ

// Registers every family next to the baselines it is compared with, and the stream families size
// by size, so that a machine whose load drifts during the run skews a ratio as little as possible
// even without random interleaving. Families compared share their arguments. Every family also
// reports its best repetition ("min"), which the table compares.
void RegisterBenchmarks() {
  using Function = void (*)(benchmark::State&);
  const auto best = [](const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
  };
  const auto add = [&](const char* name, Function function) {
    return benchmark::RegisterBenchmark(name, function)
        ->UseRealTime()
        ->ComputeStatistics("min", best);
  };
  // Timed by CPU time, a fixed number of messages that come 1 ms apart.
  const auto add_sparse = [&](const char* name, Function function) {
    benchmark::RegisterBenchmark(name, function)
        ->UseManualTime()
        ->Iterations(kSparseMessages)
        ->Arg(kPingBytes)
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("min", best);
  };
  add("BM_ChannelRoundTrip", BM_ChannelRoundTrip);
  add("BM_RawRoundTrip", BM_RawRoundTrip);
  add("BM_ChannelRoundTripQuiet", BM_ChannelRoundTripQuiet);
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
  // A raw write to a FIFO whose reader has gone fails with EPIPE instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  const vexlar_bench::LogFiles log_files(argv[0]);
  if (!log_files.Good()) {
    std::perror("mkdtemp for the log directory");
    return 1;
  }
  // Outside the runs, each of which sets its own level, only warnings and errors are logged.
  FLAGS_minloglevel = google::GLOG_WARNING;
  RegisterBenchmarks();
  return vexlar_bench::Main(argc, argv,
                            {{"BM_ChannelRoundTrip", "BM_RawRoundTrip"},
                             {"BM_ChannelRoundTripQuiet", "BM_RawRoundTrip"},
#ifdef VEXLAR_BENCH_HAVE_ZMQ
                             {"BM_ChannelRoundTrip", "BM_ZmqRoundTrip"},
#endif
                             {"BM_ChannelRoundTripInfo", "BM_RawRoundTrip"},
                             {"BM_ChannelStream", "BM_RawStream"},
                             {"BM_ChannelStreamDirect", "BM_RawStream"},
                             {"BM_ChannelStreamChunked", "BM_RawStream"},
#ifdef VEXLAR_BENCH_HAVE_ZMQ
                             {"BM_ChannelStream", "BM_ZmqStream"},
                             {"BM_ChannelStreamDirect", "BM_ZmqStream"},
                             {"BM_ChannelStreamChunked", "BM_ZmqStream"},
                             {"BM_RawStream", "BM_ZmqStream"},
#endif
                             {"BM_ChannelStreamInfo", "BM_RawStream"},
                             {"BM_ChannelStreamDirectInfo", "BM_RawStream"},
                             {"BM_ChannelStreamChunkedInfo", "BM_RawStream"},
                             {"BM_ChannelStreamChunkedInfo", "BM_ChannelStreamInfo"},
                             {"BM_ChannelSparse", "BM_ChannelSparseDirect"},
                             {"BM_ChannelSparseInfo", "BM_ChannelSparseDirectInfo"}});
}
