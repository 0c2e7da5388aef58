// SPDX-License-Identifier: MIT
// Raw frames on FIFOs, and the helpers around them.
#include "support/Frames.h"

#include <VexlarIO/IPCTools.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "support/Peer.h"
#include "support/Verdict.h"

namespace vexlar_bench {

// Byte i is (i * 131 + 7) mod 256, so the sequence starts 7, 138, 13. Because 131 is odd, any 256
// consecutive bytes all differ, and the sequence then repeats.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// Copied with memcpy, so message needs no particular alignment. The number lands in native byte
// order.
void Stamp(uint8_t* message, uint64_t number) { std::memcpy(message, &number, sizeof number); }

// A new FIFO at a name from GeneratePipeName, or "" when mkfifo fails.
std::string FifoPair::Make() {
  std::string name = Vexlar::Core::GeneratePipeName();
  // An empty name marks failure: Good() tests for it, and the destructor then unlinks nothing, so
  // a file that already had this name is left alone.
  if (mkfifo(name.c_str(), 0600) != 0) name.clear();
  return name;
}

Descriptor OpenDescriptor(const std::string& path, int flags) {
  return Descriptor(OpenFifo(path, flags));
}

// A write() may take only part of the bytes, so the loop advances by what was taken. On false,
// part of a frame may already be in the pipe, and the stream can no longer be used for frames.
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

bool ReadAll(int fd, uint8_t* bytes, size_t size) {
  while (size != 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every writer has closed, even if some of the bytes had already arrived.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t ReadFrame(int fd, uint8_t* body, size_t capacity) {
  uint64_t length = 0;
  if (!ReadAll(fd, reinterpret_cast<uint8_t*>(&length), sizeof length)) return 0;
  // The length is checked before the body is read, so body is never overrun. A refused frame stays
  // in the pipe: with capacity 64 and a header saying 65, those 65 bytes would be taken for the
  // next header, so callers must stop at 0.
  if (length == 0 || length > capacity || !ReadAll(fd, body, length)) return 0;
  return static_cast<size_t>(length);
}

// A 64-byte message gives 72 bytes: the length 64 in the first 8, then the body.
std::vector<uint8_t> Frame(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> frame(kHeaderBytes + message.size());
  const uint64_t length = message.size();
  std::memcpy(frame.data(), &length, sizeof length);
  std::copy(message.begin(), message.end(), frame.begin() + kHeaderBytes);
  return frame;
}

// Both processes start with the to_peer FIFO. A blocking open of a FIFO waits for its other end,
// so if the two sides started with different FIFOs, each would wait for the other forever.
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

int EchoFrames(const RawOpener& open) {
  const RawEnds ends = open();
  if (!ends.Good()) return 1;
  std::vector<uint8_t> frame(kHeaderBytes + kLargestMessage);
  for (;;) {
    // The body is read in just behind the space for the header, so the echo goes out from the same
    // buffer without moving it.
    const size_t length = ReadFrame(ends.input.get(), frame.data() + kHeaderBytes, kLargestMessage);
    if (length == 0) return 0;
    std::memcpy(frame.data(), &length, kHeaderBytes);
    if (!WriteAll(ends.output.get(), frame.data(), kHeaderBytes + length)) return 1;
  }
}

int SendFrames(const RawOpener& open, const SharedFlag& stop, size_t size) {
  const RawEnds ends = open();
  if (!ends.Good()) return 1;
  std::vector<uint8_t> frame = Frame(Pattern(size));
  // The flag is looked at only between frames, so the stream never ends inside one. A sender
  // blocked on a full pipe sees the flag only after the reader makes room.
  for (uint64_t number = 0; !stop.Raised(); ++number) {
    Stamp(frame.data() + kHeaderBytes, number);
    if (!WriteAll(ends.output.get(), frame.data(), frame.size())) return 1;
  }
  return 0;
}

void TimeRawRoundTrips(benchmark::State& state, const RawOpener& open, const RawOpener& open_peer) {
  const MinLogLevel level(google::GLOG_WARNING);
  RawEnds ends;
  PeerProcess peer([&] { return EchoFrames(open_peer); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  // Opened after the fork, so the peer inherits no copy of these descriptors. If it held the write
  // end of its own input, it would never see that input end.
  ends = open();
  if (!ends.Good()) return state.SkipWithError("opening the raw ends failed");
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
  // message and the frame's body are separate copies, so both get the new number. After 1000
  // iterations it is 1001, and clearing reply keeps an old echo from passing.
  Stamp(frame.data() + kHeaderBytes, state.iterations() + 1);
  std::fill(reply.begin(), reply.end(), uint8_t{0});
  const bool echoed = WriteAll(output, sent, frame.size()) &&
                      ReadFrame(input, received, kPingBytes) == kPingBytes && reply == message;
  // The end of the parent's output ends the peer, which closes its own.
  ends.output.Close();
  ends.input.Close();
  // Waiting comes after the output is closed, since until then the peer blocks reading its next
  // header.
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a write or read failed"},
                  {echoed, "the echo differs from the message"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void TimeRawStream(benchmark::State& state, const RawOpener& open, const RawOpener& open_peer) {
  const auto size = static_cast<size_t>(state.range(0));
  const MinLogLevel level(google::GLOG_WARNING);
  SharedFlag stop;
  if (!stop.Good()) return state.SkipWithError("mmap failed");
  RawEnds ends;
  PeerProcess peer([&] { return SendFrames(open_peer, stop, size); });
  if (!peer.Started()) return state.SkipWithError("fork failed");
  ends = open();
  if (!ends.Good()) return state.SkipWithError("opening the raw ends failed");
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
  // The untimed read took message 0 and N iterations took 1 to N, so the next is N + 1: 1001 after
  // 1000 iterations.
  Stamp(expected.data(), state.iterations() + 1);
  std::fill(buffer.begin(), buffer.end(), uint8_t{0});
  const bool intact = ReadFrame(input, received, size) == size && buffer == expected;
  // The peer stops between two frames and closes its output; what it sent meanwhile is drained.
  stop.Raise();
  // Draining comes before the wait, because the peer may be blocked writing to a full pipe and can
  // reach its flag check only once that write finishes.
  while (ReadFrame(input, received, size) != 0) {
  }
  ends.output.Close();
  const bool clean = peer.Wait();
  Verdict(state, {{failures == 0, "a read failed"},
                  {intact, "a message differs from the one sent"},
                  {clean, "the peer failed"}});
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // Counts the bodies of timed messages only, without their 8-byte headers.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void RawFifoRoundTrip(benchmark::State& state) {
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  TimeRawRoundTrips(
      state, [&] { return ParentRaw(fifos); }, [&] { return PeerRaw(fifos); });
}

// The message size is the benchmark's argument, so it must be registered with one, of at least 8
// for the stamp.
void RawFifoStream(benchmark::State& state) {
  const FifoPair fifos;
  if (!fifos.Good()) return state.SkipWithError("mkfifo failed");
  TimeRawStream(
      state, [&] { return ParentRaw(fifos); }, [&] { return PeerRaw(fifos); });
}

}  // namespace vexlar_bench
