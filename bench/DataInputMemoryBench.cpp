// SPDX-License-Identifier: MIT
// DataInputMemory::Read against memcpy of the same sizes, the fastest a memory read can be.
#include <VexlarIO/DataInputMemory.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "support/Compare.h"

namespace {

// Source and destination of one benchmark, filled before timing so neither family pays for
// page faults, and filled the same way for both families so they copy identical bytes.
struct Buffers {
  explicit Buffers(size_t size) : source(size), destination(size, 0) {
    for (size_t i = 0; i < size; ++i) source[i] = static_cast<uint8_t>(i * 131 + 7);
  }

  std::vector<uint8_t> source;
  std::vector<uint8_t> destination;
};

// One argument list for both families, so every size has a partner in the table.
void Sizes(benchmark::internal::Benchmark* family) { family->Arg(16)->Arg(4096)->Arg(1 << 20); }

// What a user re-reading a block does: rewind, then read it whole.
void BM_DataInputMemoryRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  Buffers buffers(size);
  Vexlar::SP<Vexlar::Core::IDataInput> stream =
      Vexlar::Core::DataInputMemory::Create(buffers.source.data(), size);
  // const, so that DoNotOptimize takes its input-only form: GCC 12.2 miscompiled the read-write
  // one here, handing Read a null destination.
  uint8_t* const destination = buffers.destination.data();
  benchmark::DoNotOptimize(destination);
  for (auto _ : state) {
    stream->SetPosition(0);
    const Vexlar::ioSize read = stream->Read(destination, size);
    benchmark::DoNotOptimize(read);
    benchmark::ClobberMemory();
  }
  // Checked once outside the timed loop, so a Read that is fast because it copies the wrong bytes
  // cannot pass.
  std::fill(buffers.destination.begin(), buffers.destination.end(), uint8_t{0});
  stream->SetPosition(0);
  if (stream->Read(destination, size) != size || buffers.destination != buffers.source) {
    state.SkipWithError("Read did not deliver the source bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DataInputMemoryRead)->Apply(Sizes);

void BM_Memcpy(benchmark::State& state) {
  // Taken at run time so the compiler cannot turn the copy into a fixed-size move.
  const auto size = static_cast<size_t>(state.range(0));
  Buffers buffers(size);
  // Escaping both pointers makes the copy observable, and the clobber keeps each iteration's copy
  // from being merged with the next one. const for the reason given above.
  const uint8_t* const source = buffers.source.data();
  uint8_t* const destination = buffers.destination.data();
  benchmark::DoNotOptimize(source);
  benchmark::DoNotOptimize(destination);
  for (auto _ : state) {
    std::memcpy(destination, source, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  return vexlar_bench::Main(argc, argv, {{"BM_DataInputMemoryRead", "BM_Memcpy"}});
}
