// SPDX-License-Identifier: MIT
// Fuzzes the receiving side of CommunicationChannel: the fuzz bytes are the peer's frames, handed
// out in fuzz-chosen chunks, and read back in fuzz-chosen sizes in direct and threaded mode.
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/StreamObject.h>
#include <glog/logging.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "FuzzInput.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;

// Heap bytes live since the last Reset, and their peak, over every thread.
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

void OnMalloc(const volatile void*, size_t size) {
  const int64_t now = live_bytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void OnFree(const volatile void* pointer) {
  if (pointer == nullptr || !__sanitizer_get_ownership(const_cast<const void*>(pointer))) return;
  live_bytes.fetch_sub(
      static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
}

void ResetHeapCount() {
  live_bytes = 0;
  peak_bytes = 0;
}

// The peer's bytes, each Read handing out at most the next fuzz-chosen chunk size; 0 only at the
// end, as a closed pipe does.
class ChunkedInput final : public Vexlar::Core::StreamObject<Vexlar::Core::IByteDataInput> {
 public:
  static SP<ChunkedInput> Create(const uint8_t* data, size_t size,
                                 const std::vector<uint8_t>& chunks) {
    return SP<ChunkedInput>(new ChunkedInput(data, size, chunks));
  }

  ioSize Read(uint8_t* buffer, ioSize size) override {
    const ioSize chunk = chunks_.empty() ? size : chunks_[next_++ % chunks_.size()] + 1u;
    const ioSize count = std::min<ioSize>({size, chunk, size_ - position_});
    if (count != 0) std::memcpy(buffer, data_ + position_, count);
    position_ += count;
    return count;
  }

 private:
  ChunkedInput(const uint8_t* data, size_t size, const std::vector<uint8_t>& chunks)
      : data_(data), size_(size), chunks_(chunks) {}

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  std::vector<uint8_t> chunks_;
  size_t next_ = 0;
};

// Swallows whatever the channel sends.
class NullOutput final : public Vexlar::Core::StreamObject<Vexlar::Core::IByteDataOutput> {
 public:
  static SP<NullOutput> Create() { return SP<NullOutput>(new NullOutput); }
  ioSize Write(const uint8_t*, ioSize size) override { return size; }

 private:
  NullOutput() = default;
};

// One frame of the stream as the model parses it.
struct Frame {
  uint64_t length;
  size_t body;  // offset of the body in the stream
  bool complete;
};

// Frames up to and including the first that is empty, truncated or cut inside its length.
std::vector<Frame> ParseFrames(const uint8_t* data, size_t size) {
  std::vector<Frame> frames;
  size_t position = 0;
  while (size - position >= 8) {
    uint64_t length = 0;
    std::memcpy(&length, data + position, 8);  // native byte order, as the channel sends
    position += 8;
    const bool complete = length <= size - position;
    frames.push_back({length, position, complete});
    if (length == 0 || !complete) break;
    position += length;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexlar_fuzz::FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  const bool threaded = (flags & 1) != 0;
  const size_t stop_after = flags >> 1;  // reads before the channel is dropped; 0: read to the end
  size_t control_size = 0;
  const uint8_t* control = in.Take(in.Byte() % 32, &control_size);
  std::vector<uint8_t> chunks(control, control + control_size);
  size_t stream_size = 0;
  const uint8_t* stream = in.Take(in.Remaining(), &stream_size);

  const std::vector<Frame> frames = ParseFrames(stream, stream_size);
  std::vector<uint8_t> buffer(stream_size + 1);
  size_t next_size = 0;
  // A read size: mostly small, sometimes unbounded; never 0 in direct mode, where 0 means the end.
  auto read_size = [&]() -> ioSize {
    const uint8_t choice = chunks.empty() ? 255 : chunks[(next_size++ * 7 + 3) % chunks.size()];
    if (choice >= 250) return std::numeric_limits<ioSize>::max();
    return threaded ? choice : choice + 1u;
  };

  SP<ChunkedInput> input = ChunkedInput::Create(stream, stream_size, chunks);
  SP<NullOutput> output = NullOutput::Create();
  ResetHeapCount();
  SP<Vexlar::Core::IDataChannel> channel =
      Vexlar::Core::CommunicationChannel::Create(input, output, threaded);
  size_t reads = 0;
  const int64_t limit = static_cast<int64_t>(stream_size) + (2 << 20) + (64 << 10);

  if (threaded) {
    for (const Frame& frame : frames) {
      if (frame.length == 0 || !frame.complete) break;
      uint64_t got = 0;
      bool asked_zero = false;
      // The worker's message, as a reader about to read it learns its size.
      if (stop_after == 0 || reads < stop_after) {
        VEXLAR_FUZZ_CHECK(channel->ReadHeader() == frame.length);
      }
      while (got < frame.length && (stop_after == 0 || reads < stop_after)) {
        ioSize ask = read_size();
        // One Read of 0 per message; more could stall the loop on a zero-only control block.
        if (ask == 0 && std::exchange(asked_zero, true)) ask = 1;
        const ioSize expected = std::min<ioSize>(ask, frame.length - got);
        const ioSize n = channel->Read(buffer.data(), ask);
        ++reads;
        VEXLAR_FUZZ_CHECK(n == expected);
        VEXLAR_FUZZ_CHECK(n == 0 || std::memcmp(buffer.data(), stream + frame.body + got, n) == 0);
        got += n;
      }
      VEXLAR_FUZZ_CHECK(peak_bytes.load() <= limit);
    }
    // Past the last whole message nothing more is handed out.
    if (stop_after == 0) {
      VEXLAR_FUZZ_CHECK(channel->Read(buffer.data(), 1) == 0);
      VEXLAR_FUZZ_CHECK(channel->ReadHeader() == 0);
      VEXLAR_FUZZ_CHECK(!channel->IsDataAvaliable());
    }
  } else {
    for (const Frame& frame : frames) {
      if (stop_after != 0 && reads >= stop_after) break;
      VEXLAR_FUZZ_CHECK(channel->ReadHeader() == frame.length);
      ++reads;
      if (frame.length == 0) break;
      uint64_t got = 0;
      while (got < frame.length) {
        const ioSize ask = std::min<ioSize>(read_size(), frame.length - got);
        const ioSize n = channel->Read(buffer.data(), ask);
        ++reads;
        VEXLAR_FUZZ_CHECK(n <= ask);
        VEXLAR_FUZZ_CHECK(n == 0 || std::memcmp(buffer.data(), stream + frame.body + got, n) == 0);
        if (n == 0) {
          VEXLAR_FUZZ_CHECK(!frame.complete);
          break;
        }
        got += n;
      }
    }
    // Fewer than 8 bytes are left after the last whole frame.
    if (stop_after == 0 && (frames.empty() || (frames.back().complete && frames.back().length))) {
      VEXLAR_FUZZ_CHECK(channel->ReadHeader() == 0);
    }
    VEXLAR_FUZZ_CHECK(!channel->IsDataAvaliable());
  }
  channel.reset();  // the destructor must return, joining the worker in threaded mode
  VEXLAR_FUZZ_CHECK(peak_bytes.load() <= limit);
  return 0;
}
