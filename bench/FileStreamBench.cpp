// SPDX-License-Identifier: MIT
// The file and string streams against the standard calls a user would otherwise make: fwrite plus
// fflush, fread, and memcpy out of the string.
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputFile.h>
#include <benchmark/benchmark.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/Compare.h"
#include "support/Scratch.h"
#include "support/Verdict.h"

namespace {

using vexlar_bench::ScratchDirectory;
using vexlar_bench::SkipWithException;

// A file of the scratch directory, removed when the benchmark that named it returns, so the
// repeated calls Google Benchmark makes while choosing an iteration count start afresh.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) : path_(ScratchDirectory::Get().File(name)) {}
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using UniqueFile = std::unique_ptr<FILE, int (*)(FILE*)>;

UniqueFile Open(const std::string& path, const char* mode) {
  return UniqueFile(std::fopen(path.c_str(), mode), &std::fclose);
}

// The same bytes for every family, varied so that a stream dropping or reordering bytes fails the
// check.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  return bytes;
}

// Whether the file at path holds exactly expected, read back through a separate FILE so the check
// does not trust the stream under test.
bool FileHolds(const std::string& path, const std::vector<uint8_t>& expected) {
  const UniqueFile file = Open(path, "rb");
  if (file == nullptr) return false;
  // One byte more than expected, to catch a file that is too long.
  std::vector<uint8_t> content(expected.size() + 1);
  const size_t read = std::fread(content.data(), 1, content.size(), file.get());
  content.resize(read);
  return content == expected;
}

// Writes bytes to a new file at path, for the read benchmarks to find before timing starts.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const UniqueFile file = Open(path, "wb");
  if (file == nullptr) return false;
  return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() &&
         std::fflush(file.get()) == 0;
}

// One argument list for every family, so every size has a partner in the table.
void Sizes(benchmark::internal::Benchmark* family) { family->Arg(64)->Arg(4096)->Arg(1 << 20); }

// A user rewriting a block in place: rewind, then write it whole, handed to the system each time.
void BM_DataOutputFileWrite(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> source = Pattern(size);
  if (!ScratchDirectory::Get().Good()) return state.SkipWithError("mkdtemp failed");
  const ScratchFile target("ours.out");
  try {
    Vexlar::SP<Vexlar::Core::IDataOutput> stream =
        Vexlar::Core::DataOutputFile::Create(Vexlar::ioPath(target.path()));
    // const, so that DoNotOptimize takes its input-only form: GCC 12.2 miscompiled the read-write
    // one in this tree.
    const uint8_t* const bytes = source.data();
    benchmark::DoNotOptimize(bytes);
    for (auto _ : state) {
      stream->SetPosition(0);
      const Vexlar::ioSize written = stream->Write(bytes, size);
      benchmark::DoNotOptimize(written);
    }
    // The last iteration's Write has reached the system, so another FILE sees it without closing
    // the stream; a stream fast because it wrote nothing, or wrote elsewhere, fails here.
    if (!FileHolds(target.path(), source)) state.SkipWithError("the file does not hold the bytes");
  } catch (...) {
    SkipWithException(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DataOutputFileWrite)->Apply(Sizes);

// The same through standard I/O with its default buffer, flushed to match our Write's promise.
void BM_FwriteFflush(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> source = Pattern(size);
  if (!ScratchDirectory::Get().Good()) return state.SkipWithError("mkdtemp failed");
  const ScratchFile target("baseline.out");
  const UniqueFile file = Open(target.path(), "wb");
  if (file == nullptr) return state.SkipWithError("fopen failed");
  const uint8_t* const bytes = source.data();
  benchmark::DoNotOptimize(bytes);
  for (auto _ : state) {
    fseeko(file.get(), 0, SEEK_SET);
    const size_t written = std::fwrite(bytes, 1, size, file.get());
    const int flushed = std::fflush(file.get());
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(flushed);
  }
  // A failing baseline would make any ratio look good, so it is checked like ours.
  if (!FileHolds(target.path(), source)) state.SkipWithError("the file does not hold the bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FwriteFflush)->Apply(Sizes);

// A user re-reading a block of a file: rewind, then read it whole. The file sits in the page
// cache after being written, so this times the streams, not the disk.
void BM_DataInputFileRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> source = Pattern(size);
  std::vector<uint8_t> destination(size, 0);
  if (!ScratchDirectory::Get().Good()) return state.SkipWithError("mkdtemp failed");
  const ScratchFile input("ours.in");
  if (!WriteFile(input.path(), source)) return state.SkipWithError("writing the input failed");
  try {
    Vexlar::SP<Vexlar::Core::IDataInput> stream =
        Vexlar::Core::DataInputFile::Create(Vexlar::ioPath(input.path()));
    uint8_t* const bytes = destination.data();
    benchmark::DoNotOptimize(bytes);
    for (auto _ : state) {
      stream->SetPosition(0);
      const Vexlar::ioSize read = stream->Read(bytes, size);
      benchmark::DoNotOptimize(read);
      benchmark::ClobberMemory();
    }
    // Checked once outside the timed loop, so a Read that is fast because it delivers the wrong
    // bytes cannot pass.
    std::fill(destination.begin(), destination.end(), uint8_t{0});
    stream->SetPosition(0);
    if (stream->Read(bytes, size) != size || destination != source) {
      state.SkipWithError("Read did not deliver the file's bytes");
    }
  } catch (...) {
    SkipWithException(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DataInputFileRead)->Apply(Sizes);

void BM_Fread(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> source = Pattern(size);
  std::vector<uint8_t> destination(size, 0);
  if (!ScratchDirectory::Get().Good()) return state.SkipWithError("mkdtemp failed");
  const ScratchFile input("baseline.in");
  if (!WriteFile(input.path(), source)) return state.SkipWithError("writing the input failed");
  const UniqueFile file = Open(input.path(), "rb");
  if (file == nullptr) return state.SkipWithError("fopen failed");
  uint8_t* const bytes = destination.data();
  benchmark::DoNotOptimize(bytes);
  for (auto _ : state) {
    fseeko(file.get(), 0, SEEK_SET);
    const size_t read = std::fread(bytes, 1, size, file.get());
    benchmark::DoNotOptimize(read);
    benchmark::ClobberMemory();
  }
  // A failing baseline would make any ratio look good, so it is checked like ours.
  std::fill(destination.begin(), destination.end(), uint8_t{0});
  fseeko(file.get(), 0, SEEK_SET);
  if (std::fread(bytes, 1, size, file.get()) != size || destination != source) {
    state.SkipWithError("fread did not deliver the file's bytes");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Fread)->Apply(Sizes);

// The string's bytes as text, built the same way for both families.
std::string PatternString(size_t size) {
  const std::vector<uint8_t> bytes = Pattern(size);
  return std::string(bytes.begin(), bytes.end());
}

void BM_DataInputStringRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::string text = PatternString(size);
  std::vector<uint8_t> destination(size, 0);
  try {
    Vexlar::SP<Vexlar::Core::IDataInput> stream = Vexlar::Core::DataInputString::Create(&text);
    uint8_t* const bytes = destination.data();
    benchmark::DoNotOptimize(bytes);
    for (auto _ : state) {
      stream->SetPosition(0);
      const Vexlar::ioSize read = stream->Read(bytes, size);
      benchmark::DoNotOptimize(read);
      benchmark::ClobberMemory();
    }
    std::fill(destination.begin(), destination.end(), uint8_t{0});
    stream->SetPosition(0);
    if (stream->Read(bytes, size) != size || std::memcmp(bytes, text.data(), size) != 0) {
      state.SkipWithError("Read did not deliver the string's bytes");
    }
  } catch (...) {
    SkipWithException(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DataInputStringRead)->Apply(Sizes);

void BM_MemcpyString(benchmark::State& state) {
  // Taken at run time so the compiler cannot turn the copy into a fixed-size move.
  const auto size = static_cast<size_t>(state.range(0));
  const std::string text = PatternString(size);
  std::vector<uint8_t> destination(size, 0);
  const char* const source = text.data();
  uint8_t* const bytes = destination.data();
  benchmark::DoNotOptimize(source);
  benchmark::DoNotOptimize(bytes);
  for (auto _ : state) {
    std::memcpy(bytes, source, size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MemcpyString)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
  return vexlar_bench::Main(argc, argv,
                            {{"BM_DataOutputFileWrite", "BM_FwriteFflush"},
                             {"BM_DataInputFileRead", "BM_Fread"},
                             {"BM_DataInputStringRead", "BM_MemcpyString"}});
}
