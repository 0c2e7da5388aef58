// SPDX-License-Identifier: MIT
// The streams and the channel under injected faults: no descriptors left, no memory left, a peer
// killed half-way, and storms of signals. Real processes, FIFOs, signals and rlimits throughout.

#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/LogThreshold.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fifo.h"
#include "support/LogCapture.h"
#include "support/QuietLog.h"
#include "support/SignalStorm.h"
#include "support/Sleeping.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXLAR_FAULT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXLAR_FAULT_SANITIZED 1
#endif
#endif
#ifndef VEXLAR_FAULT_SANITIZED
#define VEXLAR_FAULT_SANITIZED 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VEXLAR_FAULT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXLAR_FAULT_UNDER_TSAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using namespace Vexlar;
using namespace Vexlar::Core;
using vexlar_test::AsBytes;
using vexlar_test::ChildProcess;
using vexlar_test::LogCapture;
using vexlar_test::QuietLog;
using vexlar_test::SignalStorm;

constexpr bool kSanitized = VEXLAR_FAULT_SANITIZED != 0;
#ifdef VEXLAR_FAULT_UNDER_TSAN
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
constexpr auto kPeerDeadline = 30s;
constexpr auto kTestLimit = 90s;
const char* const kInputPipeFile = "Core/VexlarIO/DataInputPipe.cpp";
const char* const kEofWarning =
    "The read syscall returned EOF. The other process probably has crashed.";

bool Logged(const LogCapture& log, google::LogSeverity severity, const std::string& file,
            const std::string& text) {
  for (const vexlar_test::LogLine& line : log.Lines()) {
    if (line.severity == severity && line.file == file && line.text == text) return true;
  }
  return false;
}

// Waits up to limit for fd to become readable; false when it did not.
bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// The byte at position p of a long stream: no short period, so a lost, doubled or reordered
// piece anywhere shows.
uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
void Fill(uint8_t* buffer, uint64_t offset, size_t size) {
  uint64_t word = Mix(offset >> 3);
  for (size_t i = 0; i < size; ++i) {
    const uint64_t p = offset + i;
    if ((p & 7) == 0) word = Mix(p >> 3);
    buffer[i] = static_cast<uint8_t>(word >> ((p & 7) * 8));
  }
}

// Every test here is bounded by a watchdog and works in a temporary directory of its own.
class FaultTest : public testing::Test {
 protected:
  vexlar_test::Watchdog watchdog_{kTestLimit};
  vexlar_test::TempDir dir_;
};

// ---------------------------------------------------------------------------------------------
// Descriptors exhausted.

// The lowest descriptor number free now; with RLIMIT_NOFILE at it no descriptor can be made.
int LowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

// Checks an IOException for the tags one opening carries; 0 when they all match.
int CheckEmfile(const IOException& e, const char* description, bool code, bool details,
                const std::string* filename) {
  const std::string* text = boost::get_error_info<DescriptionInfo>(e);
  CHILD_CHECK(text != nullptr);
  CHILD_CHECK(*text == description);
  if (code) {
    const int* error = boost::get_error_info<SystemErrorCodeInfo>(e);
    CHILD_CHECK(error != nullptr);
    CHILD_CHECK(*error == EMFILE);
  }
  if (details) {
    const std::string* more = boost::get_error_info<DetailsInfo>(e);
    CHILD_CHECK(more != nullptr);
    CHILD_CHECK(*more == std::strerror(EMFILE));
  }
  if (filename != nullptr) {
    const std::string* name = boost::get_error_info<FilenameInfo>(e);
    CHILD_CHECK(name != nullptr);
    CHILD_CHECK(*name == *filename);
  }
  return 0;
}

// Builds and drops one object of every class the exhausted calls meet. UndefinedBehaviorSanitizer
// checks a dynamic type it has not seen yet by probing memory through a pipe of its own, which
// cannot be made with no descriptor left; it then reports a false "invalid vptr". Once each type
// is in its cache no pipe is needed. Returns 0 when every object could be made.
int MeetEveryClass(const std::string& input_file, const std::string& output_file, LogCapture& log) {
  {
    SP<IDataInput> file = DataInputFile::Create(input_file);
    SP<IDataOutput> out = DataOutputFile::Create(output_file);
  }
  {
    vexlar_test::Pipe pipe;
    SP<IByteDataInputEx> in =
        DataInputPipe::Create(PipeHandleFromDescriptor(pipe.read_end()),
                              std::make_unique<ByteDataInputDefaultProtocol>());
    SP<IByteDataOutputEx> out =
        DataOutputPipe::Create(PipeHandleFromDescriptor(pipe.write_end()),
                               std::make_unique<ByteDataOutputDefaultProtocol>());
    uint8_t byte = 'w';
    CHILD_CHECK(out->Write(&byte, 1) == 1);
    CHILD_CHECK(in->Read(&byte, 1) == 1);
  }
  // The exceptions the exhausted openings throw, thrown here for another reason and read the same
  // way, and the capture the checks consult.
  const std::string missing = output_file + ".missing/none";
  const std::vector<std::function<void()>> failing = {
      [&] { DataInputFile::Create(missing); },
      [&] { DataOutputFile::Create("/proc/self/fd"); },
      [&] { DataInputPipe::Create(missing, false); },
      [&] { DataOutputPipe::Create(missing, false); },
      [&] {
        unsigned long most = 0;
        DataInputOutputPipe::Create(missing, true, most);
      },
  };
  for (const auto& fail : failing) {
    try {
      fail();
    } catch (const IOException& e) {
      const std::string* text = boost::get_error_info<DescriptionInfo>(e);
      CHILD_CHECK(text != nullptr && !text->empty());
      (void)boost::get_error_info<SystemErrorCodeInfo>(e);
      (void)boost::get_error_info<DetailsInfo>(e);
      (void)boost::get_error_info<FilenameInfo>(e);
    }
  }
  log.Clear();
  CHILD_CHECK(log.Lines().empty());
  return 0;
}

// What the openings of one case work on, made afresh in the test process for each case.
struct Openings {
  explicit Openings(const vexlar_test::TempDir& dir)
      : input_file(dir.File("input.bin")),
        output_file(dir.File("output.bin")),
        in_fifo(dir.File("in.fifo")),
        out_fifo(dir.File("out.fifo")),
        duplex(dir.File("duplex")) {
    std::ofstream(input_file) << "content";
  }

  const std::string input_file;  // holds "content"
  const std::string output_file;
  const vexlar_test::Fifo in_fifo;
  const vexlar_test::Fifo out_fifo;
  const std::string duplex;
  vexlar_test::Pipe pipe;  // the by-handle stream reads its read end
};

// One opening with no descriptor left. Every function returns 0 when its checks pass.
struct Exhaustion {
  const char* name;
  // Started in the test process before the child: the peer the successful call meets, or null.
  std::unique_ptr<ChildProcess> (*peer)(const Openings&);
  // In the child with no descriptor left: the call fails as documented.
  int (*exhausted)(const Openings&, LogCapture&);
  // In the child once the limit is back: the same call succeeds.
  int (*restored)(const Openings&);
};

void PrintTo(const Exhaustion& c, std::ostream* out) { *out << c.name; }

const Exhaustion kExhaustions[] = {
    {"DataInputFileCreate", nullptr,
     [](const Openings& o, LogCapture&) {
       try {
         DataInputFile::Create(o.input_file);
       } catch (const IOException& e) {
         return CheckEmfile(e, "Can not open file for reading", false, true, &o.input_file);
       }
       CHILD_CHECK(!"no exception");
       return 0;
     },
     [](const Openings& o) {
       SP<IDataInput> file = DataInputFile::Create(o.input_file);
       std::string got(7, '\0');
       CHILD_CHECK(file->Read(AsBytes(got), 7) == 7);
       CHILD_CHECK(got == "content");
       return 0;
     }},
    {"DataOutputFileCreate", nullptr,
     [](const Openings& o, LogCapture&) {
       try {
         DataOutputFile::Create(o.output_file);
       } catch (const IOException& e) {
         return CheckEmfile(e, std::strerror(EMFILE), false, false, nullptr);
       }
       CHILD_CHECK(!"no exception");
       return 0;
     },
     [](const Openings& o) {
       SP<IDataOutput> file = DataOutputFile::Create(o.output_file);
       CHILD_CHECK(file->Write(reinterpret_cast<const uint8_t*>("out"), 3) == 3);
       CHILD_CHECK(file->GetSize() == 3);
       return 0;
     }},
    {"DataInputPipeCreateByName",
     [](const Openings& o) {
       const std::string path = o.in_fifo.path();
       return std::make_unique<ChildProcess>([path] {
         return vexlar_test::WithOpened(
             path, O_WRONLY, [](int fd) { return vexlar_test::WriteAll(fd, "in") ? 0 : 1; });
       });
     },
     [](const Openings& o, LogCapture& log) {
       try {
         DataInputPipe::Create(o.in_fifo.path(), false);
       } catch (const IOException& e) {
         CHILD_CHECK(Logged(log, google::GLOG_ERROR, kInputPipeFile,
                            "Failed to open the input pipe " + o.in_fifo.path()));
         return CheckEmfile(e, "Failed to open input pipe", true, true, nullptr);
       }
       CHILD_CHECK(!"no exception");
       return 0;
     },
     [](const Openings& o) {
       SP<IByteDataInputEx> stream = DataInputPipe::Create(o.in_fifo.path(), false);
       std::string got(2, '\0');
       CHILD_CHECK(stream->Read(AsBytes(got), 2) == 2);
       CHILD_CHECK(got == "in");
       return 0;
     }},
    {"DataOutputPipeCreateByName",
     [](const Openings& o) {
       const std::string path = o.out_fifo.path();
       return std::make_unique<ChildProcess>([path] {
         return vexlar_test::WithOpened(
             path, O_RDONLY, [](int fd) { return vexlar_test::ReadToEnd(fd) == "out" ? 0 : 1; });
       });
     },
     [](const Openings& o, LogCapture& log) {
       try {
         DataOutputPipe::Create(o.out_fifo.path(), false);
       } catch (const IOException& e) {
         CHILD_CHECK(Logged(log, google::GLOG_ERROR, "Core/VexlarIO/DataOutputPipe.cpp",
                            "Failed to open the output pipe " + o.out_fifo.path()));
         return CheckEmfile(e, "Failed to open output pipe", true, true, nullptr);
       }
       CHILD_CHECK(!"no exception");
       return 0;
     },
     [](const Openings& o) {
       SP<IByteDataOutputEx> stream = DataOutputPipe::Create(o.out_fifo.path(), false);
       CHILD_CHECK(stream->Write(reinterpret_cast<const uint8_t*>("out"), 3) == 3);
       return 0;
     }},
    {"DataInputPipeCreateByHandle", nullptr,
     [](const Openings& o, LogCapture& log) {
       // The duplicate cannot be made: the stream says so, has no descriptor and its reads fail,
       // logged.
       SP<IByteDataInputEx> stream =
           DataInputPipe::Create(PipeHandleFromDescriptor(o.pipe.read_end()),
                                 std::make_unique<ByteDataInputDefaultProtocol>());
       CHILD_CHECK(stream);
       CHILD_CHECK(log.Lines().size() == 1);
       CHILD_CHECK(Logged(log, google::GLOG_ERROR, kInputPipeFile,
                          "Failed to duplicate descriptor " + std::to_string(o.pipe.read_end()) +
                              " for an input pipe, errno == " + std::to_string(EMFILE) +
                              ", description: " + std::strerror(EMFILE)));
       uint8_t buffer[3] = {};
       ioSize moved = 77;
       CHILD_CHECK(!stream->ReadRaw(buffer, 3, &moved));
       CHILD_CHECK(moved == 0);
       CHILD_CHECK(Logged(log, google::GLOG_ERROR, kInputPipeFile,
                          "Read failed, errno == " + std::to_string(EBADF) +
                              ", descrption:" + std::strerror(EBADF)));
       return 0;
     },
     [](const Openings& o) {
       SP<IByteDataInputEx> stream =
           DataInputPipe::Create(PipeHandleFromDescriptor(o.pipe.read_end()),
                                 std::make_unique<ByteDataInputDefaultProtocol>());
       std::string got(3, '\0');
       CHILD_CHECK(stream->Read(AsBytes(got), 3) == 3);
       CHILD_CHECK(got == "xyz");  // the failed stream consumed nothing of the pipe
       return 0;
     }},
    // Listening and connecting both fail; once the limit is back it listens for the peer.
    {"DataInputOutputPipeCreate",
     [](const Openings& o) {
       const std::string duplex = o.duplex;
       return std::make_unique<ChildProcess>([duplex] {
         unsigned long most = 0;
         SP<IByteDataInputOutput> peer = DataInputOutputPipe::Create(duplex, false, most);
         std::string got(4, '\0');
         CHILD_CHECK(peer->Read(AsBytes(got), 4) == 4);
         CHILD_CHECK(peer->Write(AsBytes(got), 4) == 4);
         return 0;
       });
     },
     [](const Openings& o, LogCapture& log) {
       for (const bool listen : {true, false}) {
         unsigned long most = 7;
         try {
           DataInputOutputPipe::Create(o.duplex, listen, most);
           CHILD_CHECK(!"no exception");
         } catch (const IOException& e) {
           CHILD_CHECK(
               Logged(log, google::GLOG_ERROR, "Core/VexlarIO/DataInputOutputPipe.cpp",
                      "Failed to open the duplex pipe " + o.duplex + ": " + std::strerror(EMFILE)));
           const int checked =
               CheckEmfile(e, "Failed to open the duplex pipe", true, true, &o.duplex);
           if (checked != 0) return checked;
         }
         CHILD_CHECK(most == 7);
         log.Clear();
       }
       CHILD_CHECK(access(o.duplex.c_str(), F_OK) != 0);  // no socket was left at the name
       return 0;
     },
     [](const Openings& o) {
       unsigned long most = 0;
       SP<IByteDataInputOutput> stream = DataInputOutputPipe::Create(o.duplex, true, most);
       CHILD_CHECK(most == 1024);
       std::string message = "ping";
       CHILD_CHECK(stream->Write(AsBytes(message), 4) == 4);
       std::string got(4, '\0');
       CHILD_CHECK(stream->Read(AsBytes(got), 4) == 4);
       CHILD_CHECK(got == "ping");
       return 0;
     }},
};

// Each opening in a child whose RLIMIT_NOFILE leaves no descriptor free: it fails as documented
// and leaks nothing, then succeeds once the limit is back.
class WithoutDescriptors : public FaultTest, public testing::WithParamInterface<Exhaustion> {};

TEST_P(WithoutDescriptors, TheOpeningFailsCleanlyAndWorksOnceTheyAreBack) {
  const Exhaustion& c = GetParam();
  const Openings openings(dir_);
  ASSERT_TRUE(vexlar_test::WriteAll(openings.pipe.write_end(), "xyz"));
  {
    // Here, so the child inherits what the sanitizer learnt.
    LogCapture log;
    ASSERT_EQ(MeetEveryClass(openings.input_file, dir_.File("warmup.bin"), log), 0);
  }
  std::unique_ptr<ChildProcess> peer = c.peer ? c.peer(openings) : nullptr;
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&]() -> int {
        LogCapture log;
        const std::set<int> before = vexlar_test::OpenDescriptors();
        rlimit normal{};
        CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &normal) == 0);
        rlimit low = normal;
        low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
        const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int probe_error = errno;
        int failed = 0;
        if (probe >= 0) {
          close(probe);
          failed = 50;  // the limit does not bite: the test itself is wrong
        } else if (probe_error != EMFILE) {
          failed = 51;
        } else {
          failed = c.exhausted(openings, log);
        }
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &normal) == 0);
        if (failed != 0) return failed;
        CHILD_CHECK(vexlar_test::OpenDescriptors() == before);  // the failure leaked nothing
        const int restored = c.restored(openings);
        if (restored != 0) return restored;
        CHILD_CHECK(vexlar_test::OpenDescriptors() == before);
        return 0;
      },
      kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "child " << result.Describe();
  if (peer && result.ok()) {
    const vexlar_test::ChildResult peer_result = peer->Wait(kPeerDeadline);
    EXPECT_TRUE(peer_result.ok()) << "peer " << peer_result.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOpening, WithoutDescriptors, testing::ValuesIn(kExhaustions),
                         [](const testing::TestParamInfo<Exhaustion>& info) {
                           return std::string(info.param.name);
                         });

// With one descriptor left, an input stream gets its pipe's descriptor and nothing more that Cancel
// needs to wake a read (an eventfd; by name, the FIFO opened anew for its byte): it logs one
// WARNING and works without it, and Cancel still ends later reads.
TEST_F(FaultTest, AnInputWhoseEventfdCannotBeMadeWorksAndCancelEndsLaterReads) {
  const vexlar_test::Fifo fifo(dir_.File("in.fifo"));
  vexlar_test::Pipe pipe;
  {
    const std::string warmup = dir_.File("warmup.in");
    std::ofstream(warmup) << "content";
    LogCapture log;
    ASSERT_EQ(MeetEveryClass(warmup, dir_.File("warmup.bin"), log), 0);
  }
  const std::string warning =
      std::string("Cancel cannot interrupt reads of this input pipe: eventfd failed: ") +
      std::strerror(EMFILE);
  for (const bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "opened by name" : "made from a handle");
    // A writer of this process's own lets the opening by name return at once.
    const int writer =
        by_name ? open(fifo.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : pipe.write_end();
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(vexlar_test::WriteAll(writer, "first"));
    const vexlar_test::ChildResult result = vexlar_test::RunInChild(
        [&]() -> int {
          LogCapture log;
          const std::set<int> before = vexlar_test::OpenDescriptors();
          rlimit normal{};
          CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &normal) == 0);
          rlimit low = normal;
          low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor() + 1);
          CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
          SP<IByteDataInputEx> stream =
              by_name ? DataInputPipe::Create(fifo.path(), false)
                      : DataInputPipe::Create(PipeHandleFromDescriptor(pipe.read_end()),
                                              std::make_unique<ByteDataInputDefaultProtocol>());
          CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &normal) == 0);
          std::vector<std::string> warnings;
          for (const vexlar_test::LogLine& line : log.Lines()) {
            if (line.severity != google::GLOG_INFO)
              warnings.push_back(line.file + ": " + line.text);
          }
          CHILD_CHECK(warnings ==
                      std::vector<std::string>{std::string(kInputPipeFile) + ": " + warning});
          std::string got(5, '\0');
          CHILD_CHECK(stream->Read(AsBytes(got), got.size()) == 5);
          CHILD_CHECK(got == "first");
          CHILD_CHECK(vexlar_test::WriteAll(writer, "later"));
          stream->Cancel();
          log.Clear();
          CHILD_CHECK(stream->Read(AsBytes(got), got.size()) == 0);
          CHILD_CHECK(log.Lines().size() == 1);
          CHILD_CHECK(log.Lines()[0].text == "The read was cancelled.");
          stream.reset();
          CHILD_CHECK(vexlar_test::OpenDescriptors() == before);
          return 0;
        },
        kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "child " << result.Describe();
    if (by_name) close(writer);
  }
}

// A FIFO opened by name is woken by a byte that Cancel writes through a descriptor it opens then;
// with none left at that moment, Cancel logs one WARNING, the waiting read goes on until data
// comes (and delivers none of it), and later reads end at once.
TEST_F(FaultTest, ACancelWithNoDescriptorLeftWarnsAndEndsTheReadsAfterTheWaitingOne) {
  const vexlar_test::Fifo fifo(dir_.File("in.fifo"));
  const int writer = open(fifo.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&]() -> int {
        // The library's INFO lines stay unbuilt, so that only Cancel's WARNING is logged: two
        // threads in glog at once look like a race in glibc's tzset to ThreadSanitizer, which
        // with no descriptor left cannot even name it.
        SetLogThreshold(google::GLOG_WARNING);
        LogCapture log;
        SP<IByteDataInputEx> stream = DataInputPipe::Create(fifo.path(), false);
        std::atomic<pid_t> reader{0};
        std::string got(5, '\0');
        std::future<ioSize> reading = std::async(std::launch::async, [&] {
          reader = gettid();
          return stream->Read(AsBytes(got), got.size());
        });
        while (reader == 0) sched_yield();
        CHILD_CHECK(vexlar_test::AwaitSleepInSystemCall(reader, vexlar_test::kInputWaits, 10s));
        rlimit normal{};
        CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &normal) == 0);
        rlimit low = normal;
        low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
        stream->Cancel();
        CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &normal) == 0);
        CHILD_CHECK(Logged(log, google::GLOG_WARNING, kInputPipeFile,
                           std::string("Cancel cannot interrupt a read of this input pipe: ") +
                               std::strerror(EMFILE)));
        CHILD_CHECK(reading.wait_for(100ms) == std::future_status::timeout);
        CHILD_CHECK(vexlar_test::WriteAll(writer, "data!"));
        CHILD_CHECK(reading.wait_for(10s) == std::future_status::ready);
        CHILD_CHECK(reading.get() == 0);
        CHILD_CHECK(stream->Read(AsBytes(got), got.size()) == 0);
        return 0;
      },
      kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "child " << result.Describe();
  close(writer);
}

// ---------------------------------------------------------------------------------------------
// Memory exhausted.

// The process's address-space size now, from /proc/self/status; 0 when unknown.
rlim_t AddressSpaceNow() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmSize:") {
      unsigned long long kib = 0;
      status >> kib;
      return static_cast<rlim_t>(kib * 1024);
    }
    std::getline(status, key);
  }
  return 0;
}

// Lowers RLIMIT_AS to the current size plus headroom; false on failure.
bool LimitAddressSpace(rlim_t headroom) {
  const rlim_t now = AddressSpaceNow();
  if (now == 0) return false;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = now + headroom;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

bool RaiseAddressSpace() {
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

#define SKIP_UNDER_SANITIZERS()                                                               \
  do {                                                                                        \
    if (kSanitized) {                                                                         \
      GTEST_SKIP() << "sanitizer runtimes reserve terabytes of shadow memory and cannot run " \
                      "under a low RLIMIT_AS";                                                \
    }                                                                                         \
  } while (false)

constexpr rlim_t kMiB = rlim_t{1} << 20;

TEST_F(FaultTest, AStringThatCannotGrowKeepsItsContentAndPosition) {
  SKIP_UNDER_SANITIZERS();
  // Where the write starts, and whether it comes as one huge write or as 1 MiB writes until one
  // fails (the failure then meets a string already large, at a capacity doubling).
  struct Growth {
    const char* name;
    ioSize start;
    bool stepwise;
  };
  const Growth growths[] = {
      {"one write at the end", 6, false},
      {"one write from the middle", 3, false},
      {"one write from the start", 0, false},
      {"1 MiB writes at the end", 6, true},
  };
  constexpr size_t kHuge = 256u << 20;
  for (const Growth& g : growths) {
    SCOPED_TRACE(g.name);
    const vexlar_test::ChildResult result = vexlar_test::RunInChild(
        [&]() -> int {
          // The source bytes are mapped before the limit, so only the string's growth can fail.
          void* mapped =
              mmap(nullptr, kHuge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
          CHILD_CHECK(mapped != MAP_FAILED);
          const auto* source = static_cast<const uint8_t*>(mapped);
          std::string text;
          SP<IDataOutput> out = DataOutputString::Create(&text);
          CHILD_CHECK(out->Write(reinterpret_cast<const uint8_t*>("header"), 6) == 6);
          out->SetPosition(g.start);
          CHILD_CHECK(LimitAddressSpace(32 * kMiB));
          std::string expected_text = text;  // small: fits
          ioSize written = 0;
          bool threw = false;
          for (size_t round = 0; round < 1024 && !threw; ++round) {
            const ioSize size = g.stepwise ? kMiB : kHuge;
            const ioSize size_before = out->GetSize();
            const ioSize position_before = out->GetPosition();
            try {
              CHILD_CHECK(out->Write(source, size) == size);
              written += size;
            } catch (const std::bad_alloc&) {
              threw = true;
            } catch (const std::length_error&) {
              threw = true;
            }
            if (threw) {
              CHILD_CHECK(out->GetSize() == size_before);
              CHILD_CHECK(text.size() == size_before);
              CHILD_CHECK(out->GetPosition() == position_before);
            }
            if (!g.stepwise) break;
          }
          CHILD_CHECK(threw);
          if (g.stepwise) {
            // The bytes of every write that succeeded are all there: "header" and zeros.
            CHILD_CHECK(written > 0);
            CHILD_CHECK(text.size() == 6 + written);
            CHILD_CHECK(text.compare(0, 6, "header") == 0);
            CHILD_CHECK(std::all_of(text.begin() + 6, text.end(), [](char c) { return c == 0; }));
          } else {
            CHILD_CHECK(text == expected_text);
          }
          // With memory back the same stream goes on from where it stood.
          CHILD_CHECK(RaiseAddressSpace());
          const ioSize position = out->GetPosition();
          CHILD_CHECK(out->Write(reinterpret_cast<const uint8_t*>("!"), 1) == 1);
          CHILD_CHECK(text[position] == '!');
          munmap(mapped, kHuge);
          return 0;
        },
        kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "child " << result.Describe();
  }
}

TEST_F(FaultTest, AFrameLargerThanMemoryEndsTheWorkerCleanly) {
  SKIP_UNDER_SANITIZERS();
  vexlar_test::Fifo fifo(dir_.File("huge.fifo"));
  const std::string path = fifo.path();
  // The peer announces 2^40 bytes and really sends them, until the receiver closes the FIFO
  // (EPIPE): exit 0. Sending 1 GiB unhindered means the receiver held more than memory allows.
  ChildProcess peer([path] {
    signal(SIGPIPE, SIG_IGN);
    return vexlar_test::WithOpened(path, O_WRONLY, [](int fd) {
      const uint64_t announced = uint64_t{1} << 40;
      if (!vexlar_test::WriteAll(fd, std::string(reinterpret_cast<const char*>(&announced), 8))) {
        return 2;
      }
      const std::string block(1 << 20, 'm');
      for (int sent = 0; sent < 1024; ++sent) {
        if (!vexlar_test::WriteAll(fd, block)) return errno == EPIPE ? 0 : 3;
      }
      return 4;
    });
  });
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&]() -> int {
        FLAGS_minloglevel = google::GLOG_WARNING;
        SP<IByteDataInputEx> input = DataInputPipe::Create(path, false);
        std::string sent;
        SP<IDataOutput> output = DataOutputString::Create(&sent);
        // The worker's stack (8 MiB) fits; the message does not.
        CHILD_CHECK(LimitAddressSpace(64 * kMiB));
        SP<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
        uint8_t buffer[64];
        CHILD_CHECK(channel->Read(buffer, sizeof buffer) == 0);
        CHILD_CHECK(!channel->IsDataAvaliable());
        // The channel stays usable for Write.
        CHILD_CHECK(channel->Write(reinterpret_cast<const uint8_t*>("ok"), 2) == 2);
        CHILD_CHECK(sent.size() == 10 && sent.substr(8) == "ok");
        const auto start = std::chrono::steady_clock::now();
        channel.reset();
        input.reset();
        CHILD_CHECK(std::chrono::steady_clock::now() - start < 5s);
        return 0;
      },
      kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "child " << result.Describe();
  const vexlar_test::ChildResult peer_result = peer.Wait(kPeerDeadline);
  EXPECT_TRUE(peer_result.ok()) << "peer " << peer_result.Describe();
}

// ---------------------------------------------------------------------------------------------
// A peer killed with SIGKILL half-way.

TEST_F(FaultTest, AChannelWhosePeerIsKilledInsideAFrameEndsAndIsDestroyedPromptly) {
  struct Cut {
    const char* name;
    size_t bytes;  // of the broken frame (8 bytes of length, then 100000 announced)
  };
  const Cut cuts[] = {
      {"inside the length", 3}, {"after the length", 8}, {"inside the body", 8 + 5000}};
  int index = 0;
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.name);
    LogCapture log;
    vexlar_test::Fifo to_us(dir_.File("to_us" + std::to_string(index)));
    vexlar_test::Fifo to_peer(dir_.File("to_peer" + std::to_string(index)));
    ++index;
    vexlar_test::Pipe ready;
    // Forked before this process starts a worker thread.
    ChildProcess peer([&]() -> int {
      const int out = open(to_us.path().c_str(), O_WRONLY | O_CLOEXEC);
      CHILD_CHECK(out >= 0);
      const int in = open(to_peer.path().c_str(), O_RDONLY | O_CLOEXEC);
      CHILD_CHECK(in >= 0);
      std::string frames;
      const uint64_t whole = 5;
      frames.append(reinterpret_cast<const char*>(&whole), 8).append("hello");
      const uint64_t broken = 100000;
      std::string rest(reinterpret_cast<const char*>(&broken), 8);
      rest += vexlar_test::Pattern(100000);
      frames += rest.substr(0, cut.bytes);
      CHILD_CHECK(vexlar_test::WriteAll(out, frames));
      CHILD_CHECK(write(ready.write_end(), "!", 1) == 1);
      for (;;) pause();
    });
    SP<IByteDataInputEx> input = DataInputPipe::Create(to_us.path(), false);
    SP<IByteDataOutputEx> output = DataOutputPipe::Create(to_peer.path(), false);
    SP<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
    std::string got(5, '\0');
    EXPECT_EQ(channel->Read(AsBytes(got), 5), 5u);
    EXPECT_EQ(got, "hello");
    ASSERT_TRUE(WaitReadable(ready.read_end(), kPeerDeadline));
    peer.Kill(SIGKILL);
    const vexlar_test::ChildResult killed = peer.Wait(kPeerDeadline);
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.Describe();
    uint8_t buffer[16];
    EXPECT_EQ(channel->Read(buffer, sizeof buffer), 0u) << "no message after the broken frame";
    EXPECT_FALSE(channel->IsDataAvaliable());
    EXPECT_TRUE(Logged(log, google::GLOG_WARNING, kInputPipeFile, kEofWarning));
    // The peer's reading end is gone: a write fails (EPIPE, not a SIGPIPE death) and returns 0.
    EXPECT_EQ(channel->Write(reinterpret_cast<const uint8_t*>("x"), 1), 0u);
    const auto start = std::chrono::steady_clock::now();
    channel.reset();
    input.reset();
    output.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST_F(FaultTest, APipeWhoseWriterIsKilledMidTransferReturnsTheShortCount) {
  constexpr size_t kRequest = 1 << 20;
  const std::string payload = vexlar_test::Pattern(kRequest);
  const size_t cuts[] = {0, 1, 1023, 1025, 300000, kRequest - 1};
  int index = 0;
  for (const size_t cut : cuts) {
    SCOPED_TRACE("killed after " + std::to_string(cut) + " bytes");
    LogCapture log;
    vexlar_test::Fifo fifo(dir_.File("kill" + std::to_string(index++)));
    const std::string path = fifo.path();
    ChildProcess peer([&]() -> int {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      CHILD_CHECK(fd >= 0);
      CHILD_CHECK(vexlar_test::WriteAll(fd, payload.substr(0, cut)));
      raise(SIGKILL);
      return 99;
    });
    SP<IByteDataInputEx> stream = DataInputPipe::Create(path, false);
    std::string got(kRequest, '\0');
    ioSize moved = 0;
    EXPECT_FALSE(stream->ReadRaw(AsBytes(got), kRequest, &moved));
    EXPECT_EQ(moved, cut);
    EXPECT_EQ(got.compare(0, cut, payload, 0, cut), 0) << "the bytes before the kill";
    EXPECT_TRUE(Logged(log, google::GLOG_WARNING, kInputPipeFile, kEofWarning));
    const vexlar_test::ChildResult killed = peer.Wait(kPeerDeadline);
    EXPECT_EQ(killed.term_signal, SIGKILL) << killed.Describe();
    const auto start = std::chrono::steady_clock::now();
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// ---------------------------------------------------------------------------------------------
// Signal storms. Each process under test runs its own timer storm (one SIGUSR1 every 25 us, no
// SA_RESTART), so both the reading and the writing side see their calls interrupted.

constexpr auto kStormPeriod = 25us;
// Sanitizer runtimes defer signal handlers, so fewer deliveries are counted there.
constexpr int kLeastSignals = kSanitized ? 100 : 1000;

TEST_F(FaultTest, ALargePipeTransferUnderASignalStormArrivesWholeAndInOrder) {
  // 64 MiB, scaled down to 32 MiB under ThreadSanitizer only, whose system calls and signal
  // delivery make 64 MiB take 10 to 18 s there (a few seconds in the other builds).
  constexpr uint64_t kTotal = uint64_t{kUnderTsan ? 32 : 64} << 20;
  constexpr size_t kBlock = 1 << 20;
  QuietLog quiet;
  vexlar_test::Fifo fifo(dir_.File("storm"));
  const std::string path = fifo.path();
  const std::set<int> before = vexlar_test::OpenDescriptors();
  {
    ChildProcess writer([&]() -> int {
      SP<IByteDataOutputEx> out = DataOutputPipe::Create(path, false);
      std::vector<uint8_t> block(kBlock);
      SignalStorm storm(kStormPeriod);
      for (uint64_t offset = 0; offset < kTotal; offset += kBlock) {
        Fill(block.data(), offset, kBlock);
        CHILD_CHECK(out->Write(block.data(), kBlock) == kBlock);
      }
      storm.Stop();
      CHILD_CHECK(SignalStorm::delivered() >= kLeastSignals);
      return 0;
    });
    {
      SP<IByteDataInputEx> in = DataInputPipe::Create(path, false);
      // Read sizes below, at and across the 1024-byte chunk and the 64 KiB pipe buffer.
      const size_t sizes[] = {1, 1000, 1024, 4097, 65536, (1 << 20) + 3, 333333};
      std::vector<uint8_t> got((1 << 20) + 3);
      std::vector<uint8_t> expected(got.size());
      uint64_t offset = 0;
      uint64_t first_bad = UINT64_MAX;
      size_t turn = 0;
      SignalStorm storm(kStormPeriod);
      while (offset < kTotal) {
        const size_t size = static_cast<size_t>(
            std::min<uint64_t>(sizes[turn++ % std::size(sizes)], kTotal - offset));
        const ioSize n = in->Read(got.data(), size);
        if (n != size) break;
        Fill(expected.data(), offset, size);
        if (first_bad == UINT64_MAX && std::memcmp(got.data(), expected.data(), size) != 0) {
          first_bad = offset;
        }
        offset += size;
      }
      uint8_t extra = 0;
      const ioSize after = offset == kTotal ? in->Read(&extra, 1) : 0;
      storm.Stop();
      EXPECT_EQ(offset, kTotal) << "bytes that arrived";
      EXPECT_EQ(first_bad, UINT64_MAX) << "first wrong piece at " << first_bad;
      EXPECT_EQ(after, 0u) << "a byte beyond the end";
      EXPECT_GE(SignalStorm::delivered(), kLeastSignals);
    }
    const vexlar_test::ChildResult result = writer.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "writer " << result.Describe();
  }  // the writer's own descriptor goes with it
  EXPECT_EQ(vexlar_test::OpenDescriptors(), before);
}

// Message i of the exchange: its length and bytes.
size_t MessageLength(int i) {
  return i % 500 == 0 ? 150000 : 1 + static_cast<size_t>(i) * 7919 % 16384;
}
std::vector<uint8_t> Message(int i) {
  std::vector<uint8_t> bytes(MessageLength(i));
  Fill(bytes.data(), static_cast<uint64_t>(i) << 32, bytes.size());
  return bytes;
}

TEST_F(FaultTest, AChannelExchangeUnderASignalStormDeliversEveryMessageOnceInOrder) {
  // Fewer messages under the sanitizers, whose threads and system calls are much slower.
  const int kMessages = kSanitized ? 1000 : 3000;
  QuietLog quiet;
  vexlar_test::Fifo to_peer(dir_.File("to_peer"));
  vexlar_test::Fifo to_us(dir_.File("to_us"));
  const std::set<int> before = vexlar_test::OpenDescriptors();
  {
    // The peer echoes every message until the zero-length frame; forked before this process runs
    // any thread of its own, so it may start threads even under ThreadSanitizer.
    ChildProcess peer([&]() -> int {
      SP<IByteDataInputEx> in = DataInputPipe::Create(to_peer.path(), false);
      SP<IByteDataOutputEx> out = DataOutputPipe::Create(to_us.path(), false);
      SP<IDataChannel> channel = CommunicationChannel::Create(in, out, true);
      std::vector<uint8_t> buffer(1 << 20);
      int echoed = 0;
      SignalStorm storm(kStormPeriod);
      for (;;) {
        const ioSize n = channel->Read(buffer.data(), buffer.size());
        if (n == 0) break;
        CHILD_CHECK(channel->Write(buffer.data(), n) == n);
        ++echoed;
      }
      storm.Stop();
      channel.reset();
      CHILD_CHECK(echoed == kMessages);
      return 0;
    });
    {
      SP<IByteDataOutputEx> out = DataOutputPipe::Create(to_peer.path(), false);
      SP<IByteDataInputEx> in = DataInputPipe::Create(to_us.path(), false);
      SP<IDataChannel> channel = CommunicationChannel::Create(in, out, true);
      SignalStorm storm(kStormPeriod);
      std::atomic<int> sent{0};
      std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i) {
          const std::vector<uint8_t> message = Message(i);
          if (channel->Write(message.data(), message.size()) != message.size()) break;
          sent = i + 1;
        }
        uint8_t none = 0;
        channel->Write(&none, 0);  // ends the peer's receiving side
      });
      std::vector<uint8_t> buffer(1 << 20);
      int received = 0;
      int first_bad = -1;
      for (;;) {
        const ioSize n = channel->Read(buffer.data(), buffer.size());
        if (n == 0) break;
        const std::vector<uint8_t> expected =
            received < kMessages ? Message(received) : std::vector<uint8_t>{};
        if (first_bad < 0 &&
            (n != expected.size() || std::memcmp(buffer.data(), expected.data(), n) != 0)) {
          first_bad = received;
        }
        ++received;
      }
      sender.join();
      storm.Stop();
      EXPECT_EQ(sent.load(), kMessages);
      EXPECT_EQ(received, kMessages);
      EXPECT_EQ(first_bad, -1) << "first wrong message";
      EXPECT_GE(SignalStorm::delivered(), kLeastSignals);
      const auto start = std::chrono::steady_clock::now();
      channel.reset();
      in.reset();
      out.reset();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    const vexlar_test::ChildResult result = peer.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "peer " << result.Describe();
  }  // the peer's own descriptor goes with it
  EXPECT_EQ(vexlar_test::OpenDescriptors(), before);
}

}  // namespace
