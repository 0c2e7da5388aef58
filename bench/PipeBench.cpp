// SPDX-License-Identifier: MIT
// The named pipe streams against raw write()/read() loops over the same FIFO between two
// processes: this process writes 64 MiB per iteration and a reader process forked once per run
// reads it and acknowledges it with one byte, so an iteration covers the whole transfer.
//
// Both ends of a family use the same method: DataOutputPipe and DataInputPipe in 64 KiB requests
// for ours, with the default chunk limit of 1024 bytes or, in the families named "64K", with one
// of 64 KiB chosen at creation; system calls of 1024 bytes or of 64 KiB for the baselines. The
// families without "Info" run with INFO lines off (FLAGS_minloglevel = WARNING), the others with
// INFO lines on and written to log files in both processes, the logged baseline writing the two
// lines per system call that the streams write. BM_PipeStreamsLibraryAtWarning keeps INFO on for
// the application and raises only the library's threshold (SetLogThreshold) to WARNING.
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/LogThreshold.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <boost/exception/diagnostic_information.hpp>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/Compare.h"
#include "support/LogFiles.h"
#include "support/Peer.h"
#include "support/Scratch.h"
#include "support/Verdict.h"

namespace {

using vexlar_bench::OpenFifo;
using vexlar_bench::ScratchDirectory;
using vexlar_bench::SkipWithException;
using vexlar_bench::Verdict;

// Bytes moved per iteration.
constexpr size_t kTransferSize = size_t{64} << 20;
// The size of each Write and Read request on the streams, and of the reader's buffer in every
// family.
constexpr size_t kRequestSize = size_t{64} << 10;
// The system call sizes of the baselines, and the streams' chunk limits.
constexpr size_t kSmallChunk = 1024;
constexpr size_t kLargeChunk = size_t{64} << 10;

// The reader's one-byte messages to the writer over the acknowledgement pipe: the FIFO is open and
// the transfers may start; the FIFO could not be opened; a whole transfer arrived (holding the
// bytes sent, for the one transfer compared); a transfer was short or held other bytes. kGone is
// never sent: AwaitByte returns it when the reader has closed the pipe or died.
constexpr char kReady = 'R';
constexpr char kFailed = 'F';
constexpr char kGood = 'Y';
constexpr char kBad = 'N';
constexpr char kGone = '\0';

// argv[0], for the reader process's own log file.
const char* g_program = "vexlar-bench-pipes";

// The one CPU that this process and every reader process run on, -1 when not pinned. On this
// virtual machine a transfer in 1024-byte calls took 67 to 110 ms when the scheduler placed the
// two processes, and about 45 or about 290 ms when they were pinned to two CPUs, changing from one
// repetition to the next with the way the reader's wake-ups went; the ratios swung by up to half.
// On one CPU the two processes take turns filling and draining the pipe, a transfer costs the
// work of both ends, so overhead on either end shows in full, and times vary by a few percent.
int g_cpu = -1;  // main pins this process; every reader process inherits the pinning.

// Idle ticks by CPU number, read from /proc/stat; empty when it cannot be read.
std::vector<unsigned long long> IdleTicks() {
  std::vector<unsigned long long> idle;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    // Lines "cpuN user nice system idle ...", after the "cpu ..." line of the totals.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(line[3])) continue;
    std::istringstream fields(line.substr(3));
    size_t cpu = 0;
    unsigned long long user = 0, nice = 0, system = 0, ticks = 0;
    if (!(fields >> cpu >> user >> nice >> system >> ticks)) continue;
    if (cpu >= idle.size()) idle.resize(cpu + 1, 0);
    idle[cpu] = ticks;
  }
  return idle;
}

// Chooses the allowed CPU that was idle the longest over a short look, since other programs may
// keep some CPUs of a shared machine busy; the highest-numbered one on a tie.
void ChooseCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const std::vector<unsigned long long> before = IdleTicks();
  usleep(300 * 1000);
  const std::vector<unsigned long long> after = IdleTicks();
  unsigned long long longest = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const auto index = static_cast<size_t>(cpu);
    const unsigned long long idle =
        index < before.size() && index < after.size() ? after[index] - before[index] : 0;
    if (g_cpu < 0 || idle >= longest) {
      g_cpu = cpu;
      longest = idle;
    }
  }
}

void PinToChosenCpu() {
  if (g_cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// How both ends of a family move the bytes.
enum class Method { kStreams, kStreams64K, kChunks1024, kChunks64K, kChunks1024Logged };

// The FIFO of one benchmark run, removed when the run returns.
class ScratchFifo {
 public:
  explicit ScratchFifo(const std::string& name)
      : path_(ScratchDirectory::Get().File(name)), made_(mkfifo(path_.c_str(), 0600) == 0) {}
  ~ScratchFifo() {
    if (made_) unlink(path_.c_str());
  }
  ScratchFifo(const ScratchFifo&) = delete;
  ScratchFifo& operator=(const ScratchFifo&) = delete;

  bool Good() const { return made_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_;
};

// The bytes of every transfer, made once before the first fork so the reader process holds the
// same copy to compare with. Mixed from the offset, so a dropped, repeated or reordered chunk of
// any size changes the bytes at its place.
const std::vector<uint8_t>& Source() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> result(kTransferSize);
    for (size_t i = 0; i < result.size(); ++i) {
      uint32_t h = static_cast<uint32_t>(i) * 0x9E3779B1u;
      h ^= h >> 15;
      h *= 0x85EBCA77u;
      h ^= h >> 13;
      result[i] = static_cast<uint8_t>(h);
    }
    return result;
  }();
  return bytes;
}

// The baselines' write loop: size bytes in write() calls of at most chunk bytes, retrying calls
// interrupted by a signal. With kLogged, each call logs the two INFO lines DataOutputPipe logs.
template <bool kLogged>
bool WriteChunks(int descriptor, const uint8_t* bytes, size_t size, size_t chunk) {
  size_t done = 0;
  while (done < size) {
    const size_t count = std::min(chunk, size - done);
    if constexpr (kLogged) {
      LOG(INFO) << "Trying to write " << count << " bytes to the output pipe";
    }
    const ssize_t n = write(descriptor, bytes + done, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if constexpr (kLogged) LOG(INFO) << n << " bytes have been written";
    done += static_cast<size_t>(n);
  }
  return true;
}

// The baselines' read loop: fills size bytes in read() calls of at most chunk bytes, stopping early
// at end of file or on an error; returns the bytes placed. With kLogged, each call logs the two
// INFO lines DataInputPipe logs.
template <bool kLogged>
size_t ReadChunks(int descriptor, uint8_t* buffer, size_t size, size_t chunk) {
  size_t done = 0;
  while (done < size) {
    const size_t count = std::min(chunk, size - done);
    if constexpr (kLogged) {
      LOG(INFO) << "Trying to read " << count << " bytes from the input pipe";
    }
    const ssize_t n = read(descriptor, buffer + done, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if constexpr (kLogged) LOG(INFO) << n << " bytes have been read";
    done += static_cast<size_t>(n);
  }
  return done;
}

// This process's end of the FIFO.
class WriterEnd {
 public:
  virtual ~WriterEnd() = default;
  // Sends one transfer of kTransferSize bytes; whether all of it was taken.
  virtual bool Send(const uint8_t* bytes) = 0;
};

class StreamWriter final : public WriterEnd {
 public:
  // Blocks until the reader opens its end; throws what DataOutputPipe::Create throws. A chunk of
  // 1024 takes the factory without a chunk limit.
  StreamWriter(const std::string& path, size_t chunk)
      : stream_(chunk == kSmallChunk
                    ? Vexlar::Core::DataOutputPipe::Create(path, false)
                    : Vexlar::Core::DataOutputPipe::Create(
                          path, std::make_unique<Vexlar::Core::ByteDataOutputDefaultProtocol>(),
                          false, chunk)) {}

  bool Send(const uint8_t* bytes) override {
    bool complete = true;
    for (size_t offset = 0; offset < kTransferSize; offset += kRequestSize) {
      const Vexlar::ioSize written = stream_->Write(bytes + offset, kRequestSize);
      complete = complete && written == kRequestSize;
    }
    return complete;
  }

 private:
  Vexlar::SP<Vexlar::Core::IByteDataOutputEx> stream_;
};

template <bool kLogged>
class RawWriter final : public WriterEnd {
 public:
  // Blocks until the reader opens its end; Good() tells whether the open succeeded.
  RawWriter(const std::string& path, size_t chunk)
      : descriptor_(OpenFifo(path, O_WRONLY)), chunk_(chunk) {}
  ~RawWriter() override {
    if (descriptor_ != -1) close(descriptor_);
  }
  RawWriter(const RawWriter&) = delete;
  RawWriter& operator=(const RawWriter&) = delete;

  bool Good() const { return descriptor_ != -1; }
  bool Send(const uint8_t* bytes) override {
    return WriteChunks<kLogged>(descriptor_, bytes, kTransferSize, chunk_);
  }

 private:
  int descriptor_;
  size_t chunk_;
};

// The writing end for method, or null when a baseline cannot open the FIFO.
std::unique_ptr<WriterEnd> OpenWriter(Method method, const std::string& path) {
  if (method == Method::kStreams) return std::make_unique<StreamWriter>(path, kSmallChunk);
  if (method == Method::kStreams64K) return std::make_unique<StreamWriter>(path, kLargeChunk);
  std::unique_ptr<WriterEnd> writer;
  bool good = false;
  if (method == Method::kChunks1024Logged) {
    auto raw = std::make_unique<RawWriter<true>>(path, kSmallChunk);
    good = raw->Good();
    writer = std::move(raw);
  } else {
    auto raw = std::make_unique<RawWriter<false>>(
        path, method == Method::kChunks64K ? kLargeChunk : kSmallChunk);
    good = raw->Good();
    writer = std::move(raw);
  }
  if (!good) writer.reset();
  return writer;
}

// The reader process's end of the FIFO.
class ReaderEnd {
 public:
  virtual ~ReaderEnd() = default;
  // Fills buffer with size bytes, fewer only at end of file or on an error; returns the count.
  virtual size_t Receive(uint8_t* buffer, size_t size) = 0;
};

class StreamReader final : public ReaderEnd {
 public:
  StreamReader(const std::string& path, size_t chunk)
      : stream_(chunk == kSmallChunk
                    ? Vexlar::Core::DataInputPipe::Create(path, false)
                    : Vexlar::Core::DataInputPipe::Create(
                          path, std::make_unique<Vexlar::Core::ByteDataInputDefaultProtocol>(),
                          false, chunk)) {}

  size_t Receive(uint8_t* buffer, size_t size) override {
    return static_cast<size_t>(stream_->Read(buffer, size));
  }

 private:
  Vexlar::SP<Vexlar::Core::IByteDataInputEx> stream_;
};

template <bool kLogged>
class RawReader final : public ReaderEnd {
 public:
  RawReader(const std::string& path, size_t chunk)
      : descriptor_(OpenFifo(path, O_RDONLY)), chunk_(chunk) {}
  ~RawReader() override {
    if (descriptor_ != -1) close(descriptor_);
  }
  RawReader(const RawReader&) = delete;
  RawReader& operator=(const RawReader&) = delete;

  bool Good() const { return descriptor_ != -1; }
  size_t Receive(uint8_t* buffer, size_t size) override {
    return ReadChunks<kLogged>(descriptor_, buffer, size, chunk_);
  }

 private:
  int descriptor_;
  size_t chunk_;
};

std::unique_ptr<ReaderEnd> OpenReader(Method method, const std::string& path) {
  if (method == Method::kStreams) return std::make_unique<StreamReader>(path, kSmallChunk);
  if (method == Method::kStreams64K) return std::make_unique<StreamReader>(path, kLargeChunk);
  std::unique_ptr<ReaderEnd> reader;
  bool good = false;
  if (method == Method::kChunks1024Logged) {
    auto raw = std::make_unique<RawReader<true>>(path, kSmallChunk);
    good = raw->Good();
    reader = std::move(raw);
  } else {
    auto raw = std::make_unique<RawReader<false>>(
        path, method == Method::kChunks64K ? kLargeChunk : kSmallChunk);
    good = raw->Good();
    reader = std::move(raw);
  }
  if (!good) reader.reset();
  return reader;
}

bool SendByte(int descriptor, char byte) {
  for (;;) {
    const ssize_t n = write(descriptor, &byte, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Long enough for a logged transfer even under valgrind; a reader still waiting for bytes that a
// broken writer claimed to send would otherwise hang the run.
constexpr int kAckTimeoutMilliseconds = 300 * 1000;

// The next byte from descriptor, or kGone at end of file, on an error or after the timeout.
char AwaitByte(int descriptor) {
  for (;;) {
    pollfd ready = {descriptor, POLLIN, 0};
    const int polled = poll(&ready, 1, kAckTimeoutMilliseconds);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return kGone;
    char byte = kGone;
    const ssize_t n = read(descriptor, &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return kGone;
  }
}

// Blocks until the other process has closed the read end of the pipe whose write end is
// descriptor, which a pipe reports as an error on its write end.
void AwaitClose(int descriptor) {
  pollfd closed = {descriptor, 0, 0};
  while (poll(&closed, 1, -1) < 0 && errno == EINTR) {
  }
}

// The reader process: opens its end, reports kReady, then acknowledges every transfer until the
// writer closes the FIFO. Only the first transfer, sent before the timed loop, is compared with
// the bytes sent, so the timed ones carry no check the baselines would not also pay. Returns the
// process's exit status.
int Serve(Method method, const std::string& path, int ack) {
  std::unique_ptr<ReaderEnd> reader;
  try {
    reader = OpenReader(method, path);
  } catch (...) {
    LOG(ERROR) << boost::current_exception_diagnostic_information();
  }
  if (reader == nullptr) {
    // The writer's open() waits for a reader: holding one lets it return and learn of the
    // failure from kFailed, until it is done with the acknowledgement pipe.
    const int held = OpenFifo(path, O_RDONLY | O_NONBLOCK);
    if (SendByte(ack, kFailed)) AwaitClose(ack);
    if (held != -1) close(held);
    return 1;
  }
  if (!SendByte(ack, kReady)) return 1;
  const uint8_t* const expected = Source().data();
  std::vector<uint8_t> buffer(kRequestSize);
  for (bool first = true;; first = false) {
    size_t received = 0;
    bool same = true;
    while (received < kTransferSize) {
      const size_t got = reader->Receive(buffer.data(), kRequestSize);
      if (first && std::memcmp(buffer.data(), expected + received, got) != 0) same = false;
      received += got;
      if (got != kRequestSize) break;
    }
    // The writer closed its end between two transfers: the run is over.
    if (received == 0) return 0;
    const bool good = received == kTransferSize && same;
    if (!SendByte(ack, good ? kGood : kBad) || !good) return 1;
  }
}

// The reader process of one benchmark run, forked once before its iterations, and the pipe on
// which it acknowledges.
class ReaderProcess {
 public:
  ReaderProcess(Method method, const std::string& path) : path_(path) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    peer_.emplace([&] {
      close(ends[0]);
      // The child starts logging afresh into a file of its own.
      google::ShutdownGoogleLogging();
      google::InitGoogleLogging(g_program);
      return Serve(method, path, ends[1]);
    });
    close(ends[1]);
    if (!peer_->Started()) {
      close(ends[0]);
      return;
    }
    ack_ = ends[0];
  }
  ~ReaderProcess() { Finish(false); }
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  bool Started() const { return ack_ != -1; }
  int ack() const { return ack_; }

  // Waits for the process to end, which it does once the writer has closed the FIFO. When
  // writer_opened is false the process may be blocked in open(), or not there yet: until it ends,
  // a writer is opened without blocking and closed again, which lets such an open() return and the
  // read after it find end of file. Returns whether it exited with status 0; later calls return
  // false.
  bool Finish(bool writer_opened) {
    if (!Started()) return false;
    close(ack_);
    ack_ = -1;
    if (writer_opened) return peer_->Wait();
    return peer_->Wait([this] {
      const int descriptor = OpenFifo(path_, O_WRONLY | O_NONBLOCK);
      if (descriptor != -1) close(descriptor);
    });
  }

 private:
  std::string path_;
  std::optional<vexlar_bench::PeerProcess> peer_;
  int ack_ = -1;
};

// One benchmark run of method with lines below minimum dropped in both processes, and the
// library's own below library_threshold: forks the reader, sends one checked transfer, times the
// others, then ends the reader.
void RunPipe(benchmark::State& state, Method method, google::LogSeverity minimum,
             google::LogSeverity library_threshold = google::GLOG_INFO) {
  // Before the fork, so the reader process runs under the same levels.
  FLAGS_minloglevel = minimum;
  Vexlar::Core::SetLogThreshold(library_threshold);
  if (!ScratchDirectory::Get().Good()) return state.SkipWithError("mkdtemp failed");
  const uint8_t* const bytes = Source().data();
  benchmark::DoNotOptimize(bytes);
  const ScratchFifo fifo("pipe");
  if (!fifo.Good()) return state.SkipWithError("mkfifo failed");
  ReaderProcess reader(method, fifo.path());
  if (!reader.Started()) return state.SkipWithError("fork failed");

  bool writer_opened = false;
  try {
    // Blocks until the reader has opened its end.
    const std::unique_ptr<WriterEnd> writer = OpenWriter(method, fifo.path());
    writer_opened = writer != nullptr;
    if (!writer_opened) {
      state.SkipWithError("opening the FIFO for writing failed");
    } else if (AwaitByte(reader.ack()) != kReady) {
      state.SkipWithError("the reader could not open the FIFO");
    } else {
      // Untimed: the reader compares these bytes with the ones sent.
      // A short transfer leaves the reader waiting for the rest, so no acknowledgement is due.
      const bool sent = writer->Send(bytes);
      if ((sent ? AwaitByte(reader.ack()) : kGone) != kGood) {
        state.SkipWithError("the reader did not receive the bytes sent");
      } else {
        for (auto _ : state) {
          const bool taken = writer->Send(bytes);
          if ((taken ? AwaitByte(reader.ack()) : kGone) != kGood) {
            state.SkipWithError("a transfer was short or not acknowledged");
            break;
          }
        }
      }
    }
  } catch (...) {
    SkipWithException(state);
  }
  // The writer is closed by now, which ends the reader's loop.
  const bool clean = reader.Finish(writer_opened);
  Verdict(state, {{clean, "the reader process failed"}});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kTransferSize));
}

// Every family runs kRepetitions times, each repetition forking its reader once, and main has the
// repetitions of all families run in random order: the load of other programs on a shared machine
// comes and goes over seconds, and moved a family's time by up to a tenth between runs when each
// family ran its iterations in one block. The tables compare the means of the repetitions. Fixed
// iteration counts keep the whole program under a minute: on the one pinned CPU a transfer takes
// about 30 ms in 64 KiB calls, 80 to 95 ms in 1024-byte calls and 1.3 to 1.5 s with INFO on, and
// each repetition adds one untimed transfer. With INFO on, each process writes about 16 MB of log
// per transfer, and on a disk that other programs also use the writeback of those files stalls
// either family now and then; TMPDIR=/dev/shm (log files in memory) removes those stalls.
constexpr int kRepetitions = 3;
constexpr benchmark::IterationCount kQuietIterations = 12;
constexpr benchmark::IterationCount kLoggedIterations = 3;

void Quiet(benchmark::internal::Benchmark* family) {
  family->Iterations(kQuietIterations)->Repetitions(kRepetitions)->UseRealTime();
  family->Unit(benchmark::kMillisecond);
}

void Logged(benchmark::internal::Benchmark* family) {
  family->Iterations(kLoggedIterations)->Repetitions(kRepetitions)->UseRealTime();
  family->Unit(benchmark::kMillisecond);
}

void BM_PipeStreams(benchmark::State& state) {
  RunPipe(state, Method::kStreams, google::GLOG_WARNING);
}
BENCHMARK(BM_PipeStreams)->Apply(Quiet);

void BM_RawChunks1024(benchmark::State& state) {
  RunPipe(state, Method::kChunks1024, google::GLOG_WARNING);
}
BENCHMARK(BM_RawChunks1024)->Apply(Quiet);

void BM_RawChunks64K(benchmark::State& state) {
  RunPipe(state, Method::kChunks64K, google::GLOG_WARNING);
}
BENCHMARK(BM_RawChunks64K)->Apply(Quiet);

void BM_PipeStreams64K(benchmark::State& state) {
  RunPipe(state, Method::kStreams64K, google::GLOG_WARNING);
}
BENCHMARK(BM_PipeStreams64K)->Apply(Quiet);

void BM_PipeStreamsInfo(benchmark::State& state) {
  RunPipe(state, Method::kStreams, google::GLOG_INFO);
}
BENCHMARK(BM_PipeStreamsInfo)->Apply(Logged);

void BM_PipeStreams64KInfo(benchmark::State& state) {
  RunPipe(state, Method::kStreams64K, google::GLOG_INFO);
}
BENCHMARK(BM_PipeStreams64KInfo)->Apply(Logged);

void BM_PipeStreamsLibraryAtWarning(benchmark::State& state) {
  RunPipe(state, Method::kStreams, google::GLOG_INFO, google::GLOG_WARNING);
}
BENCHMARK(BM_PipeStreamsLibraryAtWarning)->Apply(Quiet);

void BM_RawChunks1024Logged(benchmark::State& state) {
  RunPipe(state, Method::kChunks1024Logged, google::GLOG_INFO);
}
BENCHMARK(BM_RawChunks1024Logged)->Apply(Logged);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0] != nullptr) g_program = argv[0];
  // A baseline writing to a reader that has gone fails with EPIPE instead of ending the run, as
  // the streams arrange for themselves once open; the reader process inherits this.
  std::signal(SIGPIPE, SIG_IGN);
  ChooseCpu();
  PinToChosenCpu();
  benchmark::AddCustomContext("cpu of both processes", std::to_string(g_cpu));
  const vexlar_bench::LogFiles log_files(g_program);
  if (!log_files.Good()) {
    std::perror("mkdtemp for the log directory");
    return 1;
  }
  // Random interleaving is on unless the command line, read after this default, turns it off.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> arguments(argv, argv + argc);
  arguments.insert(arguments.begin() + (argc > 0 ? 1 : 0), interleave);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  return vexlar_bench::Main(count, arguments.data(),
                            {{"BM_PipeStreams", "BM_RawChunks1024"},
                             {"BM_PipeStreams", "BM_RawChunks64K"},
                             {"BM_PipeStreams64K", "BM_RawChunks64K"},
                             {"BM_PipeStreams64KInfo", "BM_PipeStreamsInfo"},
                             {"BM_PipeStreamsInfo", "BM_RawChunks1024Logged"},
                             {"BM_PipeStreamsLibraryAtWarning", "BM_RawChunks1024"}});
}
