// SPDX-License-Identifier: MIT
// DataBitInput::ReadBits and DataBitOutput::WriteBits against a plain inline MSB-first reader and
// writer over the same bytes. Each iteration is one pass over a 4 KiB buffer, so the costs of the
// one-byte stream calls are measured along with the bit arithmetic around them.
#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataOutputString.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/Compare.h"

namespace {

// Times bit-field reads and writes through the library's streams and through two small local
// classes, so that their per-field rates can be compared. The read benchmarks share one generated
// byte pattern and sum the fields; the write benchmarks store the low bits of a running counter.
// Each iteration starts again at the front of its buffer with a new bit reader or writer, while
// the buffer and the stream live through the whole run. Both sides of a pair take the same widths
// and so move the same number of fields.
constexpr size_t kBufferBytes = 4096;

std::vector<uint8_t> Pattern() {
  std::vector<uint8_t> bytes(kBufferBytes);
  // The fixed start value gives every benchmark run the same bytes.
  uint32_t state = 12345;
  for (uint8_t& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

// The baseline reader: a bit offset into a buffer, MSB first, everything inline.
class PlainBitReader {
 public:
  explicit PlainBitReader(const uint8_t* data) : data_(data) {}
  // Nothing checks the end of the data, so the caller keeps the total within the buffer; beyond 64
  // bits the earliest ones are shifted out.
  uint64_t Read(unsigned count) {
    uint64_t value = 0;
    while (count != 0) {
      const unsigned available = 8 - (bit_ & 7);
      const unsigned take = std::min(available, count);
      const unsigned byte = data_[bit_ >> 3];
      // With bit_ at 6 and count 7, the first round takes the low 2 bits of byte 0, the second the
      // top 5 bits of byte 1 (shifted down by 3), leaving bit_ at 13.
      value = (value << take) | ((byte >> (available - take)) & ((1u << take) - 1));
      bit_ += take;
      count -= take;
    }
    return value;
  }

 private:
  const uint8_t* data_;
  size_t bit_ = 0;
};

// The baseline writer: collects bits MSB first and stores each completed byte in a buffer.
class PlainBitWriter {
 public:
  explicit PlainBitWriter(uint8_t* out) : out_(out) {}
  void Write(uint8_t value, unsigned count) {
    while (count != 0) {
      const unsigned take = std::min(count, free_);
      count -= take;
      // With free_ at 2, value 5 (binary 101) and count 3, "10" completes this byte and "1" starts
      // the next, leaving free_ at 7.
      current_ = static_cast<uint8_t>((current_ << take) | ((value >> count) & ((1u << take) - 1)));
      free_ -= take;
      if (free_ == 0) {
        *out_++ = current_;
        current_ = 0;
        free_ = 8;
      }
    }
  }

 private:
  uint8_t* out_;
  uint8_t current_ = 0;
  // Between 1 and 8 whenever a round begins, so each round takes at least one bit and the loop
  // ends.
  unsigned free_ = 8;
};

void BM_DataBitInputReadBits(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const std::vector<uint8_t> bytes = Pattern();
  // Rounds down: width 7 gives 4681 fields and leaves the last bit unread.
  const size_t fields = kBufferBytes * 8 / width;
  Vexlar::SP<Vexlar::Core::IDataInput> input =
      Vexlar::Core::DataInputMemory::Create(bytes.data(), bytes.size());
  uint64_t sum = 0;
  for (auto _ : state) {
    // The stream is shared by all iterations, so without this a pass would start where the
    // previous one stopped.
    input->SetPosition(0);
    Vexlar::Core::DataBitInput reader(input);
    for (size_t i = 0; i < fields; ++i) sum += reader.ReadBits(width);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields));
}
BENCHMARK(BM_DataBitInputReadBits)->Arg(1)->Arg(7)->Arg(32);

void BM_PlainBitReaderReadBits(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const std::vector<uint8_t> bytes = Pattern();
  const size_t fields = kBufferBytes * 8 / width;
  const uint8_t* const data = bytes.data();
  // Lets the pointer escape, so that ClobberMemory below makes the compiler load the bytes afresh
  // in each pass.
  benchmark::DoNotOptimize(data);
  uint64_t sum = 0;
  for (auto _ : state) {
    PlainBitReader reader(data);
    for (size_t i = 0; i < fields; ++i) sum += reader.Read(width);
    benchmark::DoNotOptimize(sum);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields));
}
BENCHMARK(BM_PlainBitReaderReadBits)->Arg(1)->Arg(7)->Arg(32);

void BM_DataBitOutputWriteBits(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  const size_t fields = kBufferBytes * 8 / width;
  std::string out(kBufferBytes, '\0');
  Vexlar::SP<Vexlar::Core::IDataOutput> output = Vexlar::Core::DataOutputString::Create(&out);
  for (auto _ : state) {
    output->SetPosition(0);
    Vexlar::Core::DataBitOutput writer(output);
    for (size_t i = 0; i < fields; ++i) writer.WriteBits(static_cast<uint8_t>(i), width);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields));
}
BENCHMARK(BM_DataBitOutputWriteBits)->Arg(3);

void BM_PlainBitWriterWriteBits(benchmark::State& state) {
  const auto width = static_cast<unsigned>(state.range(0));
  // Width 3 gives 10922 fields, or 32766 bits: the plain writer stores 4095 bytes, and the last 6
  // bits stay in current_.
  const size_t fields = kBufferBytes * 8 / width;
  std::vector<uint8_t> out(kBufferBytes);
  uint8_t* const data = out.data();
  benchmark::DoNotOptimize(data);
  for (auto _ : state) {
    PlainBitWriter writer(data);
    for (size_t i = 0; i < fields; ++i) writer.Write(static_cast<uint8_t>(i), width);
    // Makes the stored bytes count as used; otherwise the compiler could drop the writes.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * fields));
}
BENCHMARK(BM_PlainBitWriterWriteBits)->Arg(3);

}  // namespace

int main(int argc, char** argv) {
  return vexlar_bench::Main(argc, argv,
                            {{"BM_DataBitInputReadBits", "BM_PlainBitReaderReadBits"},
                             {"BM_DataBitOutputWriteBits", "BM_PlainBitWriterWriteBits"}});
}
