// SPDX-License-Identifier: MIT
// The named-pipe streams over real FIFOs, with a real process (forked, or a shell) at the other
// end, real signals and real descriptors.

#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fifo.h"
#include "support/Files.h"
#include "support/Inherited.h"
#include "support/LogCapture.h"
#include "support/SignalStorm.h"
#include "support/Sigpipe.h"
#include "support/Sleeping.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar;
using namespace Vexlar::Core;
using vexlar_test::AsBytes;
using vexlar_test::ChildProcess;
using vexlar_test::Pattern;
using vexlar_test::SignalStorm;
using vexlar_test::SigpipeCounter;
using vexlar_test::SigpipeHandler;

constexpr auto kPeerDeadline = 30s;
constexpr auto kTestLimit = 90s;

using Line = std::pair<google::LogSeverity, std::string>;
Line Info(std::string text) { return {google::GLOG_INFO, std::move(text)}; }
Line Warning(std::string text) { return {google::GLOG_WARNING, std::move(text)}; }
Line Error(std::string text) { return {google::GLOG_ERROR, std::move(text)}; }

void ExpectPeerOk(ChildProcess& peer) {
  const vexlar_test::ChildResult result = peer.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "peer " << result.Describe();
}

// Opens the first time this process logs `text` from `file`: a peer process forked after the gate
// was made waits on it, so it acts only once this process has reached that point.
class LogGate final : public google::LogSink {
 public:
  LogGate(std::string file, std::string text) : file_(std::move(file)), text_(std::move(text)) {
    google::AddLogSink(this);
  }
  ~LogGate() override { google::RemoveLogSink(this); }
  LogGate(const LogGate&) = delete;
  LogGate& operator=(const LogGate&) = delete;

  void send(google::LogSeverity, const char* full_filename, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    if (!open_ && file_ == full_filename && text_ == std::string(message, length)) {
      open_ = true;
      (void)!write(pipe_.write_end(), "!", 1);
    }
  }
  using google::LogSink::send;

  // In the peer: waits up to limit for the gate; false when it stayed shut.
  bool WaitInPeer(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd entry{pipe_.read_end(), POLLIN, 0};
      const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }

 private:
  std::string file_;
  std::string text_;
  vexlar_test::Pipe pipe_;
  bool open_ = false;  // only touched under glog's lock
};

// A protocol of the given class that records its destruction.
template <class Protocol>
class Tracked final : public Protocol {
 public:
  explicit Tracked(bool* destroyed) : destroyed_(destroyed) {}
  ~Tracked() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

// What /proc/self/fd shows for an eventfd.
constexpr const char* kEventfdTarget = "anon_inode:[eventfd]";

// A descriptor number that is free right now.
int FreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// What differs between the two directions, so one test serves both streams. The peer is the
// process at the other end of the FIFO.
struct InputSide {
  using Stream = DataInputPipe;
  using Endpoint = IByteDataInputEx;
  using DefaultProtocol = ByteDataInputDefaultProtocol;
  static constexpr const char* kTestName = "Input";
  static constexpr const char* kFile = "Core/VexlarIO/DataInputPipe.cpp";
  static constexpr const char* kWord = "input";
  static constexpr const char* kOpenedFor = "reading";
  static constexpr const char* kUnbound = "Implementation IByteDataInputEx not defined";
  static constexpr const char* kUnboundFile =
      "Core/VexlarIO/Protocols/ByteDataInputDefaultProtocol.cpp";
  static constexpr int kPeerFlags = O_WRONLY;
  static constexpr int kSocketBuffer = SO_RCVBUF;  // the socket buffer of this direction

  static void Bind(IByteDataInputProtocol& protocol, Endpoint* stream) {
    protocol.SetByteDataInput(stream);
  }
  static ioSize Call(Endpoint& stream, uint8_t* buffer, ioSize size) {
    return stream.Read(buffer, size);
  }
  static bool Raw(Endpoint& stream, uint8_t* buffer, ioSize size, ioSize* moved) {
    return stream.ReadRaw(buffer, size, moved);
  }
  static ioSize MaxAtTime(Endpoint& stream) { return stream.GetMaxReadSizeAtTime(); }
  static std::string Trying(ioSize n) {
    return "Trying to read " + std::to_string(n) + " bytes from the input pipe";
  }
  static std::string Moved(ioSize n) { return std::to_string(n) + " bytes have been read"; }
  // The lines of one system call failing with err, other than EINTR.
  static std::vector<Line> Failure(int err) {
    return {Error("Read failed, errno == " + std::to_string(err) +
                  ", descrption:" + std::strerror(err)),
            Error(std::string("The read syscall failed, reason: ") + std::strerror(err))};
  }
  static constexpr int kStreamEnd = 0;  // of a pipe: the stream reads its read end
  // By handle, beside its pipe's descriptor, the eventfd through which Cancel wakes a waiting
  // read; by name Cancel needs none.
  static constexpr size_t kOwnDescriptorsByHandle = 2;

  // The stream delivers payload through Read (its protocol), or through ReadRaw.
  static testing::AssertionResult Transfer(Endpoint& stream, const std::string& payload,
                                           bool raw = false) {
    std::string got(payload.size(), '\0');
    ioSize moved = 0;
    if (raw) {
      if (!stream.ReadRaw(AsBytes(got), got.size(), &moved)) {
        return testing::AssertionFailure() << "ReadRaw returned false after " << moved;
      }
    } else {
      moved = stream.Read(AsBytes(got), got.size());
    }
    if (moved != payload.size()) return testing::AssertionFailure() << "moved " << moved;
    if (got != payload) return testing::AssertionFailure() << "the bytes differ";
    return testing::AssertionSuccess();
  }
  // Transfer over an anonymous pipe whose read end the stream holds.
  static testing::AssertionResult Exchange(Endpoint& stream, const vexlar_test::Pipe& pipe,
                                           const std::string& payload) {
    if (!vexlar_test::WriteAll(pipe.write_end(), payload)) {
      return testing::AssertionFailure() << "feeding the pipe failed";
    }
    return Transfer(stream, payload);
  }
  // The peer's half of Transfer.
  static int Peer(int fd, const std::string& payload) {
    return vexlar_test::WriteAll(fd, payload) ? 0 : 1;
  }
  // The peer's half of Transfer, after which it writes on until the stream has closed its end:
  // succeeds when a write then fails with EPIPE.
  static int PeerUntilClosed(int fd, const std::string& payload) {
    signal(SIGPIPE, SIG_IGN);
    if (!vexlar_test::WriteAll(fd, payload)) return 1;
    const std::string filler(4096, 'f');
    for (;;) {
      if (write(fd, filler.data(), filler.size()) < 0 && errno != EINTR) {
        return errno == EPIPE ? 0 : 2;
      }
    }
  }
};

struct OutputSide {
  using Stream = DataOutputPipe;
  using Endpoint = IByteDataOutputEx;
  using DefaultProtocol = ByteDataOutputDefaultProtocol;
  static constexpr const char* kTestName = "Output";
  static constexpr const char* kFile = "Core/VexlarIO/DataOutputPipe.cpp";
  static constexpr const char* kWord = "output";
  static constexpr const char* kOpenedFor = "writing";
  static constexpr const char* kUnbound = "Implementation IByteDataOutputEx not defined";
  static constexpr const char* kUnboundFile =
      "Core/VexlarIO/Protocols/ByteDataOutputDefaultProtocol.cpp";
  static constexpr int kPeerFlags = O_RDONLY;
  static constexpr int kSocketBuffer = SO_SNDBUF;

  static void Bind(IByteDataOutputProtocol& protocol, Endpoint* stream) {
    protocol.SetByteDataOutput(stream);
  }
  static ioSize Call(Endpoint& stream, uint8_t* buffer, ioSize size) {
    return stream.Write(buffer, size);
  }
  static bool Raw(Endpoint& stream, uint8_t* buffer, ioSize size, ioSize* moved) {
    return stream.WriteRaw(buffer, size, moved);
  }
  static ioSize MaxAtTime(Endpoint& stream) { return stream.GetMaxWriteSizeAtTime(); }
  static std::string Trying(ioSize n) {
    return "Trying to write " + std::to_string(n) + " bytes to the output pipe";
  }
  static std::string Moved(ioSize n) { return std::to_string(n) + " bytes have been written"; }
  static std::vector<Line> Failure(int err) {
    return {Error("Write failed, errno == " + std::to_string(err) +
                  ", descrption:" + std::strerror(err))};
  }
  static constexpr int kStreamEnd = 1;
  static constexpr size_t kOwnDescriptorsByHandle = 1;

  static testing::AssertionResult Transfer(Endpoint& stream, const std::string& payload,
                                           bool raw = false) {
    std::string bytes = payload;
    ioSize moved = 0;
    if (raw) {
      if (!stream.WriteRaw(AsBytes(bytes), bytes.size(), &moved)) {
        return testing::AssertionFailure() << "WriteRaw returned false after " << moved;
      }
    } else {
      moved = stream.Write(AsBytes(bytes), bytes.size());
    }
    if (moved != payload.size()) return testing::AssertionFailure() << "moved " << moved;
    return testing::AssertionSuccess();
  }
  static testing::AssertionResult Exchange(Endpoint& stream, const vexlar_test::Pipe& pipe,
                                           const std::string& payload) {
    testing::AssertionResult written = Transfer(stream, payload);
    if (!written) return written;
    std::string got(payload.size(), '\0');
    if (read(pipe.read_end(), got.data(), got.size()) != static_cast<ssize_t>(got.size()) ||
        got != payload) {
      return testing::AssertionFailure() << "the pipe did not receive the payload";
    }
    return testing::AssertionSuccess();
  }
  static int Peer(int fd, const std::string& payload) {
    return vexlar_test::ReadToEnd(fd) == payload ? 0 : 1;
  }
  static int PeerUntilClosed(int fd, const std::string& payload) { return Peer(fd, payload); }
};

// What opening a name with Create(name, false) came to: the system error code of the IOException
// (0 when the stream opened, and then the stream) and, for a refusal, what in the exception, the
// log or the process's descriptors was not as a failed opening leaves them (empty when all was).
// Free of gtest assertions, so that a child process can use it too.
template <class Side>
struct Opening {
  int error = 0;
  std::string fault;
  SP<typename Side::Endpoint> stream;
};

template <class Side>
Opening<Side> OpenByName(const std::string& name) {
  Opening<Side> opening;
  vexlar_test::LogCapture log;
  const std::set<int> before = vexlar_test::OpenDescriptors();
  try {
    opening.stream = Side::Stream::Create(name, false);
    return opening;
  } catch (const IOException& e) {
    std::ostringstream fault;
    const int* code = boost::get_error_info<SystemErrorCodeInfo>(e);
    if (code == nullptr) {
      fault << "no system error code; ";
    } else {
      opening.error = *code;
      const std::string* details = boost::get_error_info<DetailsInfo>(e);
      if (details == nullptr || *details != std::strerror(*code)) fault << "wrong details; ";
    }
    const std::string* description = boost::get_error_info<DescriptionInfo>(e);
    if (description == nullptr ||
        *description != std::string("Failed to open ") + Side::kWord + " pipe") {
      fault << "wrong description; ";
    }
    if (boost::get_error_info<FilenameInfo>(e) != nullptr ||
        boost::get_error_info<CallStackInfo>(e) != nullptr) {
      fault << "a file name or call stack attached; ";
    }
    const char* const* file = boost::get_error_info<boost::throw_file>(e);
    if (file == nullptr || std::string(*file) != Side::kFile) fault << "thrown elsewhere; ";
    if (vexlar_test::OpenDescriptors() != before) fault << "a descriptor was left open; ";
    std::vector<std::string> lines;
    for (const vexlar_test::LogLine& line : log.Lines()) {
      lines.push_back(std::to_string(line.severity) + " " + line.file + ": " + line.text);
    }
    const std::string expected = std::to_string(google::GLOG_ERROR) + " " + Side::kFile +
                                 ": Failed to open the " + Side::kWord + " pipe " + name;
    if (lines != std::vector<std::string>{expected}) {
      fault << "the log was not the one ERROR line:";
      for (const std::string& line : lines) fault << " [" << line << "]";
    }
    opening.fault = fault.str();
  }
  return opening;
}

// A FIFO in a fresh directory, the log, and a bound on the whole test, whose own process blocks
// in opens, reads and writes.
class FifoTest : public testing::Test {
 protected:
  FifoTest() {
    watchdog_.RemoveOnExpiry(fifo_.path());
    watchdog_.RemoveOnExpiry(dir_.path());
  }

  const std::string& fifo() const { return fifo_.path(); }

  // Severity and text of the lines that file logged so far, oldest first.
  std::vector<Line> LinesOf(const std::string& file) const {
    std::vector<Line> lines;
    for (const vexlar_test::LogLine& line : log_.Lines()) {
      if (line.file == file) lines.emplace_back(line.severity, line.text);
    }
    return lines;
  }

  // A process that opens the FIFO with flags and runs body on the descriptor.
  std::unique_ptr<ChildProcess> StartPeer(int flags, std::function<int(int)> body) const {
    const std::string path = fifo();
    return std::make_unique<ChildProcess>(
        [path, flags, body] { return vexlar_test::WithOpened(path, flags, body); });
  }

  vexlar_test::Watchdog watchdog_{kTestLimit};
  vexlar_test::TempDir dir_;
  vexlar_test::Fifo fifo_{dir_.File("pipe")};
  vexlar_test::LogCapture log_;
};

template <class Side>
class PipeSideTest : public FifoTest {};

class SideNames {
 public:
  template <class Side>
  static std::string GetName(int) {
    return Side::kTestName;
  }
};

using Sides = testing::Types<InputSide, OutputSide>;
TYPED_TEST_SUITE(PipeSideTest, Sides, SideNames);

TYPED_TEST(PipeSideTest, ARawTransferIsCutIntoChunksOfAtMost1024Bytes) {
  using Side = TypeParam;
  struct Row {
    ioSize size;
    std::vector<ioSize> chunks;
  };
  const Row rows[] = {
      {3000, {1024, 1024, 952}}, {2500, {1024, 1024, 452}}, {1024, {1024}}, {1, {1}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string payload = Pattern(row.size);
    // A write of at most PIPE_BUF bytes arrives at once, so every read gets its whole chunk.
    auto peer = this->StartPeer(Side::kPeerFlags, [&](int fd) { return Side::Peer(fd, payload); });
    SP<typename Side::Endpoint> stream = Side::Stream::Create(this->fifo(), false);
    this->log_.Clear();
    EXPECT_TRUE(Side::Transfer(*stream, payload, true));
    std::vector<Line> expected;
    for (const ioSize chunk : row.chunks) {
      expected.push_back(Info(Side::Trying(chunk)));
      expected.push_back(Info(Side::Moved(chunk)));
    }
    EXPECT_EQ(this->LinesOf(Side::kFile), expected);
    EXPECT_EQ(this->log_.Lines().size(), expected.size()) << "the protocol adds no line";
    stream.reset();
    ExpectPeerOk(*peer);
  }
}

TYPED_TEST(PipeSideTest, OpeningANameWhereNothingExistsThrowsAndLeavesNothingOpen) {
  using Side = TypeParam;
  using Stream = typename Side::Stream;
  const std::string missing = this->dir_.File("nothing-here");
  bool protocol_destroyed = false;
  const std::vector<std::pair<const char*, std::function<void()>>> openings = {
      {"Create(name, false)", [&] { Stream::Create(missing, false); }},
      {"Create(name, true)", [&] { Stream::Create(missing, true); }},
      {"Create(name, protocol, false)",
       [&] {
         Stream::Create(
             missing,
             std::make_unique<Tracked<typename Side::DefaultProtocol>>(&protocol_destroyed), false);
       }},
      {"the constructor", [&] { SP<Stream> stream(new Stream(missing, false)); }},
  };
  const std::string description = std::string("Failed to open ") + Side::kWord + " pipe";
  for (const auto& [how, open] : openings) {
    SCOPED_TRACE(how);
    this->log_.Clear();
    const std::set<int> before = vexlar_test::OpenDescriptors();
    try {
      open();
      ADD_FAILURE() << "no exception";
    } catch (const IOException& e) {
      const int* code = boost::get_error_info<SystemErrorCodeInfo>(e);
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(*code, ENOENT);
      const std::string* text = boost::get_error_info<DescriptionInfo>(e);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(*text, description);
      const std::string* details = boost::get_error_info<DetailsInfo>(e);
      ASSERT_NE(details, nullptr);
      EXPECT_EQ(*details, std::strerror(ENOENT));
      EXPECT_EQ(boost::get_error_info<FilenameInfo>(e), nullptr) << "the name is in the log only";
      EXPECT_EQ(boost::get_error_info<CallStackInfo>(e), nullptr);
      const char* const* file = boost::get_error_info<boost::throw_file>(e);
      ASSERT_NE(file, nullptr);
      EXPECT_STREQ(*file, Side::kFile);
      const char* const* function = boost::get_error_info<boost::throw_function>(e);
      ASSERT_NE(function, nullptr);
      const std::string stream = std::string("Data") + Side::kTestName + "Pipe";
      EXPECT_NE(std::string(*function).find(stream + "::" + stream + "("), std::string::npos)
          << *function << " is not the constructor";
    }
    EXPECT_EQ(vexlar_test::OpenDescriptors(), before);
    EXPECT_EQ(this->LinesOf(Side::kFile),
              std::vector<Line>{
                  Error(std::string("Failed to open the ") + Side::kWord + " pipe " + missing)});
    EXPECT_EQ(this->log_.Lines().size(), 1u);
  }
  EXPECT_TRUE(protocol_destroyed) << "the caller's protocol goes with the failed stream";
}

TYPED_TEST(PipeSideTest, OpeningAnObjectThatIsNoPipeIsRefusedAndLeavesItUntouched) {
  using Side = TypeParam;
  const std::string content = Pattern(5000);
  const std::string file = this->dir_.File("precious");
  ASSERT_TRUE(vexlar_test::WriteFile(file, content));
  const std::string link = this->dir_.File("link-to-precious");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string folder = this->dir_.File("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string block_device;
  for (const char* candidate : {"/dev/loop0", "/dev/loop1", "/dev/sda", "/dev/vda"}) {
    struct stat status {};
    if (stat(candidate, &status) == 0 && S_ISBLK(status.st_mode) &&
        access(candidate, R_OK | W_OK) == 0) {
      block_device = candidate;
      break;
    }
  }
  struct Row {
    const char* name;
    std::string path;
    int error;  // 0: opened
  };
  std::vector<Row> rows = {
      {"a regular file", file, EINVAL},
      {"a symbolic link to a regular file", link, EINVAL},
      {"a directory", folder, EISDIR},
      {"a character device", "/dev/null", 0},
  };
  if (block_device.empty()) {
    std::cout << "no block device to try here; that row is left out\n";
  } else {
    rows.push_back({"a block device", block_device, EINVAL});
  }
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Opening<Side> opening = OpenByName<Side>(row.path);
    EXPECT_EQ(opening.error, row.error) << std::strerror(opening.error);
    EXPECT_EQ(opening.fault, "");
    EXPECT_EQ(opening.stream == nullptr, row.error != 0);
    if (opening.stream != nullptr) {
      EXPECT_EQ(SigpipeHandler(), SIG_IGN);
      std::string bytes = Pattern(100);
      EXPECT_EQ(Side::Call(*opening.stream, AsBytes(bytes), bytes.size()),
                Side::kStreamEnd == 1 ? 100u : 0u)
          << "writes vanish into /dev/null, reads meet its end at once";
    }
  }
  EXPECT_TRUE(vexlar_test::ReadFile(file) == content) << "the file's bytes changed";
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "nothing was written or truncated";
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TYPED_TEST(PipeSideTest, AFifoOfAnotherOwnerIsRefusedUnlessItsOwnerIsRoot) {
  using Side = TypeParam;
  if (geteuid() != 0) GTEST_SKIP() << "giving a FIFO to another user needs root";
  constexpr uid_t kNobody = 65534;  // the user RunUnprivileged takes on
  constexpr uid_t kStranger = 4242;
  struct Row {
    const char* name;
    uid_t owner;
    bool opened_unprivileged;  // by a child as kNobody, else by this process as root
    int error;                 // 0: opened, and the payload goes through
  };
  const Row rows[] = {
      {"another user's FIFO opened by root", kNobody, false, EACCES},
      {"another user's FIFO opened by an unprivileged user", kStranger, true, EACCES},
      {"root's FIFO opened by an unprivileged user", 0, true, 0},
      {"the opener's own FIFO", kNobody, true, 0},
  };
  ASSERT_EQ(chmod(this->dir_.path().c_str(), 0711), 0) << "so that every user reaches the FIFOs";
  const std::string payload = Pattern(100);
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const vexlar_test::Fifo fifo(this->dir_.File("owned-" + std::to_string(index++)));
    ASSERT_EQ(chmod(fifo.path().c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.path().c_str(), row.owner, row.owner), 0);
    const bool opens = row.error == 0;
    // The peer, as root, sees whether any byte crossed: a reader gets the payload or nothing; a
    // writer finds, once the opener has gone, its payload taken or still in the FIFO.
    auto peer = std::make_unique<ChildProcess>([&] {
      return vexlar_test::WithOpened(fifo.path(), Side::kPeerFlags, [&](int fd) {
        if (Side::kPeerFlags == O_RDONLY) {
          return vexlar_test::ReadToEnd(fd) == (opens ? payload : std::string()) ? 0 : 2;
        }
        // A refusing opener may be gone before the payload is written: then nothing was read.
        signal(SIGPIPE, SIG_IGN);
        if (!vexlar_test::WriteAll(fd, payload)) return !opens && errno == EPIPE ? 0 : 4;
        // Asking for no event, poll reports only POLLERR: the reader has gone.
        pollfd entry{fd, 0, 0};
        while (poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        CHILD_CHECK((entry.revents & POLLERR) != 0);
        int left = -1;
        CHILD_CHECK(ioctl(fd, FIONREAD, &left) == 0);
        return left == (opens ? 0 : static_cast<int>(payload.size())) ? 0 : 3;
      });
    });
    const auto try_opening = [&]() -> std::string {
      Opening<Side> opening = OpenByName<Side>(fifo.path());
      std::ostringstream wrong;
      if (opening.error != row.error) wrong << "error " << opening.error << "; ";
      wrong << opening.fault;
      if (opening.stream != nullptr && !Side::Transfer(*opening.stream, payload)) {
        wrong << "the payload did not go through; ";
      }
      return wrong.str();
    };
    if (row.opened_unprivileged) {
      const vexlar_test::ChildResult opener = vexlar_test::RunUnprivileged(
          [&] {
            const std::string wrong = try_opening();
            if (!wrong.empty()) std::fprintf(stderr, "%s\n", wrong.c_str());
            return wrong.empty() ? 0 : 1;
          },
          kPeerDeadline);
      EXPECT_TRUE(opener.ok()) << "opener " << opener.Describe();
    } else {
      EXPECT_EQ(try_opening(), "");
    }
    ExpectPeerOk(*peer);
  }
}

TYPED_TEST(PipeSideTest, ItsDescriptorIsCloseOnExecSoAProgramStartedLaterInheritsNone) {
  using Side = TypeParam;
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "opened by name" : "made from a handle");
    vexlar_test::Pipe pipe;  // the handle's descriptor, itself close-on-exec
    std::unique_ptr<ChildProcess> peer;
    if (by_name) {
      peer = this->StartPeer(Side::kPeerFlags, [](int fd) { return Side::Peer(fd, ""); });
    }
    const std::set<int> before = vexlar_test::OpenDescriptors();
    SP<typename Side::Endpoint> stream =
        by_name ? Side::Stream::Create(this->fifo(), false)
                : Side::Stream::Create(PipeHandleFromDescriptor(pipe.ends()[Side::kStreamEnd]),
                                       std::make_unique<typename Side::DefaultProtocol>());
    std::vector<int> added;
    for (const int fd : vexlar_test::OpenDescriptors()) {
      if (before.count(fd) == 0) added.push_back(fd);
    }
    ASSERT_EQ(added.size(), by_name ? 1u : Side::kOwnDescriptorsByHandle);
    const std::set<std::string> inherited = vexlar_test::TargetsInheritedByAProgram();
    EXPECT_GT(inherited.size(), 0u) << "the program saw at least its standard streams";
    int pipes = 0;
    for (const int fd : added) {
      EXPECT_TRUE(vexlar_test::IsCloseOnExec(fd));
      const std::string target = vexlar_test::DescriptorTarget(fd);
      EXPECT_EQ(inherited.count(target), 0u) << target << " reached a program started later";
      if (target == kEventfdTarget) continue;
      ++pipes;
      EXPECT_EQ(target == this->fifo(), by_name) << target;
    }
    EXPECT_EQ(pipes, 1);
    stream.reset();
    if (peer) ExpectPeerOk(*peer);
  }
}

TYPED_TEST(PipeSideTest, OpeningLogsTheDescriptorItOpenedAndIgnoresSigpipe) {
  using Side = TypeParam;
  SigpipeCounter sigpipe;
  auto peer = this->StartPeer(Side::kPeerFlags, [](int fd) { return Side::Peer(fd, ""); });
  SP<typename Side::Endpoint> stream = Side::Stream::Create(this->fifo(), false);
  const std::vector<Line> lines = this->LinesOf(Side::kFile);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, google::GLOG_INFO);
  const std::string prefix = "The pipe " + this->fifo() + " has been opened for " +
                             Side::kOpenedFor + " successfully, id == ";
  ASSERT_EQ(lines[0].second.substr(0, prefix.size()), prefix);
  const std::string id = lines[0].second.substr(prefix.size());
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  char target[PATH_MAX] = {};
  ASSERT_GT(readlink(("/proc/self/fd/" + id).c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), this->fifo()) << "the logged id is the FIFO's descriptor";
  EXPECT_EQ(SigpipeHandler(), SIG_IGN);
  EXPECT_EQ(Side::MaxAtTime(*stream), 1024u);
  stream.reset();
  ExpectPeerOk(*peer);
}

TYPED_TEST(PipeSideTest, TheFlagOfCreateChangesNothing) {
  using Side = TypeParam;
  const std::string payload = Pattern(1500);
  std::vector<std::vector<Line>> runs;
  for (const bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    this->log_.Clear();
    auto peer = this->StartPeer(Side::kPeerFlags, [&](int fd) { return Side::Peer(fd, payload); });
    SP<typename Side::Endpoint> stream = Side::Stream::Create(this->fifo(), flag);
    EXPECT_TRUE(Side::Transfer(*stream, payload));
    stream.reset();
    ExpectPeerOk(*peer);
    runs.push_back(this->LinesOf(Side::kFile));
  }
  EXPECT_EQ(runs[0], runs[1]);
}

TYPED_TEST(PipeSideTest, TransfersGoThroughWhicheverProtocolIsInstalled) {
  using Side = TypeParam;
  using Stream = typename Side::Stream;
  const std::string payload = Pattern(100);
  auto peer = this->StartPeer(Side::kPeerFlags, [&](int fd) { return Side::Peer(fd, payload); });
  SP<Stream> stream(new Stream(this->fifo(), false));
  std::string buffer = payload;
  const std::vector<Line> no_protocol = {Error("Protocol not defined.")};

  this->log_.Clear();
  EXPECT_EQ(Side::Call(*stream, AsBytes(buffer), buffer.size()), 0u)
      << "the constructor installs none";
  EXPECT_EQ(this->LinesOf(Side::kFile), no_protocol);

  bool unbound_destroyed = false;
  stream->SetProtocol(
      std::make_unique<Tracked<typename Side::DefaultProtocol>>(&unbound_destroyed));
  this->log_.Clear();
  EXPECT_EQ(Side::Call(*stream, AsBytes(buffer), buffer.size()), 0u);
  const std::vector<vexlar_test::LogLine> lines = this->log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << "SetProtocol does not bind";
  EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
  EXPECT_EQ(lines[0].file, Side::kUnboundFile);
  EXPECT_EQ(lines[0].text, Side::kUnbound);

  bool bound_destroyed = false;
  auto bound = std::make_unique<Tracked<typename Side::DefaultProtocol>>(&bound_destroyed);
  Side::Bind(*bound, stream.get());
  stream->SetProtocol(std::move(bound));
  EXPECT_TRUE(unbound_destroyed) << "the replaced protocol is deleted";
  EXPECT_TRUE(Side::Transfer(*stream, payload));

  stream->SetProtocol(nullptr);
  EXPECT_TRUE(bound_destroyed);
  this->log_.Clear();
  EXPECT_EQ(Side::Call(*stream, AsBytes(buffer), buffer.size()), 0u);
  EXPECT_EQ(this->LinesOf(Side::kFile), no_protocol);
  stream.reset();
  ExpectPeerOk(*peer);
}

TYPED_TEST(PipeSideTest, ATransferOfNoBytesIsCompleteAndMakesNoSystemCall) {
  using Side = TypeParam;
  // Over a descriptor that is not open any system call would fail, and log that it did.
  SP<typename Side::Endpoint> stream =
      Side::Stream::Create(PipeHandleFromDescriptor(FreeDescriptor()),
                           std::make_unique<typename Side::DefaultProtocol>());
  uint8_t byte = 0;
  ioSize moved = 77;
  this->log_.Clear();
  EXPECT_TRUE(Side::Raw(*stream, &byte, 0, &moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_TRUE(Side::Raw(*stream, &byte, 0, nullptr));
  EXPECT_EQ(Side::Call(*stream, &byte, 0), 0u);
  EXPECT_TRUE(this->log_.Lines().empty());
}

TYPED_TEST(PipeSideTest, ReleasingTheLastReferenceClosesTheDescriptorAndDeletesTheProtocol) {
  using Side = TypeParam;
  const std::string payload = Pattern(100);
  auto peer =
      this->StartPeer(Side::kPeerFlags, [&](int fd) { return Side::PeerUntilClosed(fd, payload); });
  bool protocol_destroyed = false;
  SP<typename Side::Endpoint> stream = Side::Stream::Create(
      this->fifo(), std::make_unique<Tracked<typename Side::DefaultProtocol>>(&protocol_destroyed),
      false);
  EXPECT_TRUE(Side::Transfer(*stream, payload)) << "the caller's protocol is bound";
  const size_t open_before = vexlar_test::OpenDescriptors().size();
  this->log_.Clear();
  stream.reset();
  EXPECT_EQ(this->LinesOf(Side::kFile),
            std::vector<Line>{Info(std::string("Closing ") + Side::kWord + " pipe")});
  EXPECT_EQ(vexlar_test::OpenDescriptors().size(), open_before - 1);
  EXPECT_TRUE(protocol_destroyed);
  // The peer ends only on its EPIPE (it writes) or its end of file (it reads).
  ExpectPeerOk(*peer);
}

TYPED_TEST(PipeSideTest, AStreamOverAHandleWorksOnItsOwnCopyOfTheDescriptor) {
  using Side = TypeParam;
  SigpipeCounter sigpipe;
  vexlar_test::Pipe pipe;
  const int given = pipe.ends()[Side::kStreamEnd];
  const std::set<int> before = vexlar_test::OpenDescriptors();
  this->log_.Clear();
  SP<typename Side::Endpoint> stream = Side::Stream::Create(
      PipeHandleFromDescriptor(given), std::make_unique<typename Side::DefaultProtocol>());
  EXPECT_TRUE(this->log_.Lines().empty()) << "opens nothing, so logs nothing";
  EXPECT_TRUE(SigpipeCounter::Installed()) << "only an opening by name ignores SIGPIPE";
  EXPECT_EQ(Side::MaxAtTime(*stream), 1024u);

  std::vector<int> added;
  for (const int fd : vexlar_test::OpenDescriptors()) {
    if (before.count(fd) == 0 && vexlar_test::DescriptorTarget(fd) != kEventfdTarget) {
      added.push_back(fd);
    }
  }
  ASSERT_EQ(added.size(), 1u) << "the stream holds one descriptor of the pipe's own";
  EXPECT_EQ(vexlar_test::OpenDescriptors().size(), before.size() + Side::kOwnDescriptorsByHandle);
  struct stat copy {
  }, original{};
  ASSERT_EQ(fstat(added[0], &copy), 0);
  ASSERT_EQ(fstat(given, &original), 0);
  EXPECT_EQ(copy.st_ino, original.st_ino) << "a duplicate of the given descriptor";
  EXPECT_NE(fcntl(added[0], F_GETFD) & FD_CLOEXEC, 0) << "not inherited by programs run later";

  EXPECT_TRUE(Side::Exchange(*stream, pipe, Pattern(300)));
  this->log_.Clear();
  stream.reset();
  EXPECT_EQ(this->LinesOf(Side::kFile),
            std::vector<Line>{Info(std::string("Closing ") + Side::kWord + " pipe")});
  EXPECT_EQ(vexlar_test::OpenDescriptors(), before);
  ASSERT_TRUE(vexlar_test::IsOpen(given)) << "the caller's descriptor stays the caller's";
  EXPECT_TRUE(vexlar_test::WriteAll(pipe.write_end(), "still"));
  char back[5];
  EXPECT_EQ(read(pipe.read_end(), back, sizeof back), 5);
}

TYPED_TEST(PipeSideTest,
           AHandleThatDesignatesNoOpenDescriptorFailsEveryTransferWithTheLoggedError) {
  using Side = TypeParam;
  // Each handle stands for no descriptor that the stream may use. number is where a live pipe end
  // sits: from the start when the handle's value is no descriptor number at all (its low 32 bits
  // name number, so a cut-down value would reach it), or only once the stream exists when the
  // handle designates number while it is closed.
  struct Row {
    const char* name;
    bool live_from_the_start;
    uintptr_t (*value)(int number);
  };
  const Row rows[] = {
      {"a closed descriptor", false,
       [](int number) { return reinterpret_cast<uintptr_t>(PipeHandleFromDescriptor(number)); }},
      {"2^32 above a live descriptor's handle", true,
       [](int number) { return (uintptr_t{1} << 32) + static_cast<uintptr_t>(number) + 1; }},
      {"a negative value whose low bits are a live descriptor's handle", true,
       [](int number) { return ~uintptr_t{0xFFFFFFFF} | (static_cast<uintptr_t>(number) + 1); }},
      {"one above the handle of INT_MAX", true,
       [](int) { return static_cast<uintptr_t>(INT_MAX) + 2; }},
      {"all bits set", true, [](int) { return ~uintptr_t{0}; }},
      {"the lowest negative value", true, [](int) { return static_cast<uintptr_t>(INTPTR_MIN); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vexlar_test::Pipe pipe;
    const int number = FreeDescriptor();
    if (row.live_from_the_start) {
      ASSERT_TRUE(pipe.MoveEnd(Side::kStreamEnd, number));
    }
    SP<typename Side::Endpoint> stream =
        Side::Stream::Create(reinterpret_cast<void*>(row.value(number)),
                             std::make_unique<typename Side::DefaultProtocol>());
    // Now the pipe's end takes the number: the stream must neither use nor close it.
    if (!row.live_from_the_start) {
      ASSERT_TRUE(pipe.MoveEnd(Side::kStreamEnd, number));
    }
    ASSERT_TRUE(vexlar_test::WriteAll(pipe.write_end(), "zz"));
    // A stream reading the live pipe by mistake then meets its end instead of waiting for more.
    if (pipe.write_end() != number) pipe.CloseWriteEnd();

    std::string buffer(10, 'b');
    ioSize moved = 77;
    this->log_.Clear();
    EXPECT_FALSE(Side::Raw(*stream, AsBytes(buffer), buffer.size(), &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(Side::Call(*stream, AsBytes(buffer), buffer.size()), 0u);
    std::vector<Line> expected;
    for (int call = 0; call < 2; ++call) {
      expected.push_back(Info(Side::Trying(10)));
      for (const Line& line : Side::Failure(EBADF)) expected.push_back(line);
    }
    EXPECT_EQ(this->LinesOf(Side::kFile), expected);

    this->log_.Clear();
    stream.reset();
    EXPECT_EQ(this->LinesOf(Side::kFile),
              (std::vector<Line>{Info(std::string("Closing ") + Side::kWord + " pipe"),
                                 Warning(std::string("Failed to close descriptor of an ") +
                                         Side::kWord + " pipe")}));
    ASSERT_TRUE(vexlar_test::IsOpen(number));
    int waiting = -1;
    ASSERT_EQ(ioctl(pipe.read_end(), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 2) << "nothing was read from or written to the live pipe";
  }
}

TYPED_TEST(PipeSideTest, AnOpeningInterruptedBySignalsIsRetriedUntilThePeerComes) {
  using Side = TypeParam;
  const std::string payload = Pattern(5000);
  const std::string interrupted = "The open syscall has been interrupted by a signal";
  LogGate gate(Side::kFile, interrupted);
  const std::string path = this->fifo();
  ChildProcess peer([&] {
    const bool gated = gate.WaitInPeer(kPeerDeadline / 2);
    const int moved = vexlar_test::WithOpened(path, Side::kPeerFlags,
                                              [&](int fd) { return Side::Peer(fd, payload); });
    return gated ? moved : 3;
  });
  {
    SignalStorm storm(2ms);
    SP<typename Side::Endpoint> stream = Side::Stream::Create(path, false);
    EXPECT_TRUE(Side::Transfer(*stream, payload)) << "and the transfer completes under signals";
    stream.reset();
    EXPECT_GT(storm.delivered(), 0);
  }
  ExpectPeerOk(peer);
  const std::vector<Line> lines = this->LinesOf(Side::kFile);
  size_t warnings = 0;
  size_t opened_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == Warning(interrupted)) {
      ++warnings;
      EXPECT_EQ(opened_at, lines.size()) << "a WARNING after the opening, at line " << i;
    } else if (lines[i].second.find(" has been opened for ") != std::string::npos) {
      EXPECT_EQ(opened_at, lines.size()) << "opened twice";
      opened_at = i;
    } else if (lines[i].first != google::GLOG_INFO) {
      EXPECT_EQ(lines[i], Side::Failure(EINTR)[0]) << "the only failures are interruptions";
    }
  }
  EXPECT_GE(warnings, 1u);
  EXPECT_LT(opened_at, lines.size());
}

// ---- Chunk limits chosen at creation ------------------------------------------------------

// The number in a /proc/sys file, as the kernel publishes it; -1 when it cannot be read.
long long SystemLimit(const char* path) {
  std::ifstream file(path);
  long long value = -1;
  return file >> value ? value : -1;
}

// The capacity that the kernel gives a pipe asked to hold size bytes: a power of two, at least a
// page.
long long RoundedPipeSize(long long size) {
  long long rounded = sysconf(_SC_PAGESIZE);
  while (rounded < size) rounded *= 2;
  return rounded;
}

int PipeCapacity(int fd) { return fcntl(fd, F_GETPIPE_SZ); }

constexpr ioSize kLargestLimit = static_cast<ioSize>(SSIZE_MAX);

TYPED_TEST(PipeSideTest, AChunkLimitOfZeroOrAboveSsizeMaxIsRefusedBeforeAnythingIsOpened) {
  using Side = TypeParam;
  using Stream = typename Side::Stream;
  vexlar_test::Pipe pipe;
  const int given = pipe.ends()[Side::kStreamEnd];
  const int capacity = PipeCapacity(given);
  const std::set<int> before = vexlar_test::OpenDescriptors();
  // No peer ever opens the FIFO: a stream that opened it would wait until the watchdog ends the
  // test.
  for (const ioSize limit : {ioSize{0}, kLargestLimit + 1, ~ioSize{0}}) {
    SCOPED_TRACE(limit);
    for (const bool by_name : {true, false}) {
      SCOPED_TRACE(by_name ? "by name" : "by handle");
      bool destroyed = false;
      auto protocol = std::make_unique<Tracked<typename Side::DefaultProtocol>>(&destroyed);
      this->log_.Clear();
      if (by_name) {
        EXPECT_THROW(Stream::Create(this->fifo(), std::move(protocol), false, limit),
                     std::invalid_argument);
        EXPECT_THROW(SP<Stream>(new Stream(this->fifo(), false, limit)), std::invalid_argument);
      } else {
        EXPECT_THROW(Stream::Create(PipeHandleFromDescriptor(given), std::move(protocol), limit),
                     std::invalid_argument);
        EXPECT_THROW(SP<Stream>(new Stream(PipeHandleFromDescriptor(given), limit)),
                     std::invalid_argument);
      }
      EXPECT_TRUE(destroyed) << "the caller's protocol goes with the refused stream";
      EXPECT_TRUE(this->log_.Lines().empty());
      EXPECT_EQ(vexlar_test::OpenDescriptors(), before);
    }
  }
  EXPECT_EQ(PipeCapacity(given), capacity);
}

TYPED_TEST(PipeSideTest, AChosenChunkLimitCutsEveryTransferAndIsTheLargestTransferAtATime) {
  using Side = TypeParam;
  struct Row {
    ioSize limit;
    ioSize size;
    std::vector<ioSize> chunks;
  };
  // At most PIPE_BUF bytes, so the peer's one write arrives at once and every read gets its chunk.
  const Row rows[] = {
      {1, 3, {1, 1, 1}},    {7, 20, {7, 7, 6}},    {1000, 4096, {1000, 1000, 1000, 1000, 96}},
      {4096, 4096, {4096}}, {65536, 4096, {4096}}, {kLargestLimit, 4096, {4096}}};
  for (const Row& row : rows) {
    for (const bool by_name : {true, false}) {
      SCOPED_TRACE(std::to_string(row.limit) + (by_name ? " by name" : " by handle"));
      const std::string payload = Pattern(row.size);
      vexlar_test::Pipe pipe;
      std::unique_ptr<ChildProcess> peer;
      SP<typename Side::Endpoint> stream;
      if (by_name) {
        peer = this->StartPeer(Side::kPeerFlags, [&](int fd) { return Side::Peer(fd, payload); });
        stream = Side::Stream::Create(
            this->fifo(), std::make_unique<typename Side::DefaultProtocol>(), false, row.limit);
      } else {
        stream =
            Side::Stream::Create(PipeHandleFromDescriptor(pipe.ends()[Side::kStreamEnd]),
                                 std::make_unique<typename Side::DefaultProtocol>(), row.limit);
      }
      EXPECT_EQ(Side::MaxAtTime(*stream), row.limit);
      this->log_.Clear();
      EXPECT_TRUE(by_name ? Side::Transfer(*stream, payload, true)
                          : Side::Exchange(*stream, pipe, payload));
      std::vector<Line> expected;
      for (const ioSize chunk : row.chunks) {
        expected.push_back(Info(Side::Trying(chunk)));
        expected.push_back(Info(Side::Moved(chunk)));
      }
      EXPECT_EQ(this->LinesOf(Side::kFile), expected);
      stream.reset();
      if (peer) ExpectPeerOk(*peer);
    }
  }
}

TYPED_TEST(PipeSideTest, ALimitAboveThePipesCapacityGrowsItUpToTheSystemsMostAndNeverShrinksIt) {
  using Side = TypeParam;
  const long long most = SystemLimit("/proc/sys/fs/pipe-max-size");
  ASSERT_GT(most, 0);
  struct Row {
    ioSize limit;
    int start;  // the capacity given to the pipe first, or 0 for the kernel's default
  };
  const Row rows[] = {
      {1024, 0},    {4096, 0},     {65535, 0},           {65536, 0},       {65537, 0},
      {100000, 0},  {1 << 20, 0},  {kLargestLimit, 0},   {65536, 1 << 20}, {1 << 20, 4096},
      {4096, 8192}, {65535, 4096}, {kLargestLimit, 4096}};
  for (const Row& row : rows) {
    for (const bool by_name : {true, false}) {
      SCOPED_TRACE(std::to_string(row.limit) + " from " + std::to_string(row.start) +
                   (by_name ? ", by name" : ", by handle"));
      // By name, a descriptor that both reads and writes opens the FIFO first: the stream's own
      // opening finds its peer there, and the test sees the FIFO's capacity through it.
      vexlar_test::Pipe pipe;
      const int fd = by_name ? open(this->fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)
                             : pipe.ends()[Side::kStreamEnd];
      ASSERT_GE(fd, 0);
      if (row.start != 0) {
        ASSERT_GE(fcntl(fd, F_SETPIPE_SZ, row.start), 0);
      }
      const int before = PipeCapacity(fd);
      this->log_.Clear();
      SP<typename Side::Endpoint> stream =
          by_name
              ? Side::Stream::Create(this->fifo(),
                                     std::make_unique<typename Side::DefaultProtocol>(), false,
                                     row.limit)
              : Side::Stream::Create(PipeHandleFromDescriptor(fd),
                                     std::make_unique<typename Side::DefaultProtocol>(), row.limit);
      // Room for one chunk, and from 64 KiB on for sixteen, up to what the system allows anyone
      // but root (which it would let go beyond).
      const ioSize asked = row.limit < 65536          ? row.limit
                           : row.limit > INT_MAX / 16 ? INT_MAX
                                                      : row.limit * 16;
      const long long wanted =
          RoundedPipeSize(std::min(static_cast<long long>(std::min<ioSize>(asked, INT_MAX)), most));
      EXPECT_EQ(PipeCapacity(fd), std::max<long long>(before, wanted));
      for (const vexlar_test::LogLine& line : this->log_.Lines()) {
        EXPECT_NE(line.severity, google::GLOG_ERROR) << line.text;
        EXPECT_NE(line.severity, google::GLOG_WARNING) << line.text;
      }
      stream.reset();
      if (by_name) close(fd);
    }
  }
}

TYPED_TEST(PipeSideTest, OverASocketTheLimitGrowsTheBufferOfItsDirectionUpToTheSystemsMost) {
  using Side = TypeParam;
  const long long most =
      SystemLimit(Side::kSocketBuffer == SO_RCVBUF ? "/proc/sys/net/core/rmem_max"
                                                   : "/proc/sys/net/core/wmem_max");
  ASSERT_GT(most, 0);
  const auto buffer = [](int fd) {
    int size = -1;
    socklen_t length = sizeof size;
    return getsockopt(fd, SOL_SOCKET, Side::kSocketBuffer, &size, &length) == 0 ? size : -1;
  };
  for (const ioSize limit : {ioSize{1024}, ioSize{1} << 20, kLargestLimit}) {
    SCOPED_TRACE(limit);
    int ends[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int before = buffer(ends[0]);
    SP<typename Side::Endpoint> stream =
        Side::Stream::Create(PipeHandleFromDescriptor(ends[0]),
                             std::make_unique<typename Side::DefaultProtocol>(), limit);
    // The kernel doubles what it is given, for its own bookkeeping.
    const long long wanted =
        2 * std::min(static_cast<long long>(std::min<ioSize>(limit, INT_MAX / 2)), most);
    EXPECT_EQ(buffer(ends[0]), std::max<long long>(before, wanted));
    EXPECT_EQ(Side::MaxAtTime(*stream), limit);
    stream.reset();
    close(ends[0]);
    close(ends[1]);
  }
}

TYPED_TEST(PipeSideTest, APipeThatTheSystemRefusesToGrowKeepsItsCapacityQuietly) {
  using Side = TypeParam;
  if (geteuid() != 0) {
    GTEST_SKIP() << "spending a pipe quota without starving the user's other processes takes a "
                    "user of the test's own, which takes root";
  }
  if (SystemLimit("/proc/sys/fs/pipe-user-pages-soft") <= 0) {
    GTEST_SKIP() << "this system sets no pipe quota per user";
  }
  constexpr int kMebibyte = 1 << 20;
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [] {
        // A user of its own, whose quota is nobody else's.
        const uid_t user = 0x7FFF0000u + static_cast<uid_t>(getpid() & 0xFFFF);
        CHILD_CHECK(setgroups(0, nullptr) == 0);
        CHILD_CHECK(setresgid(user, user, user) == 0 && setresuid(user, user, user) == 0);
        // Pipes of a mebibyte each until the kernel refuses one more.
        std::vector<std::unique_ptr<vexlar_test::Pipe>> spent;
        for (;;) {
          spent.push_back(std::make_unique<vexlar_test::Pipe>());
          if (fcntl(spent.back()->read_end(), F_SETPIPE_SZ, kMebibyte) < 0) break;
          CHILD_CHECK(spent.size() < 10000);
        }
        CHILD_CHECK(errno == EPERM);
        vexlar_test::Pipe pipe;
        const int fd = pipe.ends()[Side::kStreamEnd];
        const int before = PipeCapacity(fd);
        CHILD_CHECK(fcntl(fd, F_SETPIPE_SZ, kMebibyte) < 0 && errno == EPERM);
        vexlar_test::LogCapture log;
        SP<typename Side::Endpoint> stream =
            Side::Stream::Create(PipeHandleFromDescriptor(fd),
                                 std::make_unique<typename Side::DefaultProtocol>(), kMebibyte);
        CHILD_CHECK(PipeCapacity(fd) == before);
        CHILD_CHECK(log.Lines().empty());
        CHILD_CHECK(Side::MaxAtTime(*stream) == static_cast<ioSize>(kMebibyte));
        CHILD_CHECK(Side::Exchange(*stream, pipe, Pattern(static_cast<size_t>(before) / 2)));
        return 0;
      },
      kPeerDeadline);
  EXPECT_TRUE(result.ok()) << result.Describe();
}

// The size of the transfers below: a mebibyte, or less where the system lets no pipe hold that.
ioSize LargeTransfer() {
  return static_cast<ioSize>(
      std::min<long long>(1 << 20, SystemLimit("/proc/sys/fs/pipe-max-size")));
}

TEST_F(FifoTest, WithALargeLimitAnotherProcessReceivesALargeWriteFromOneSystemCall) {
  const ioSize size = LargeTransfer();
  const std::string payload = Pattern(size);
  auto peer = StartPeer(O_RDONLY, [&](int fd) { return OutputSide::Peer(fd, payload); });
  SP<IByteDataOutputEx> stream = DataOutputPipe::Create(
      fifo(), std::make_unique<ByteDataOutputDefaultProtocol>(), false, size);
  log_.Clear();
  EXPECT_TRUE(OutputSide::Transfer(*stream, payload));
  EXPECT_EQ(LinesOf(OutputSide::kFile),
            (std::vector<Line>{Info(OutputSide::Trying(size)), Info(OutputSide::Moved(size))}));
  stream.reset();
  ExpectPeerOk(*peer);
}

TEST_F(FifoTest, WithALargeLimitWhatAnotherProcessWroteIsReadInOneSystemCall) {
  const ioSize size = LargeTransfer();
  const std::string payload = Pattern(size);
  // The peer writes only once the stream exists, and finishes only if the FIFO, grown by the
  // stream, holds the whole payload: nothing reads it until then.
  vexlar_test::Pipe go;
  auto peer = StartPeer(O_WRONLY, [&](int fd) {
    char order = 0;
    if (read(go.read_end(), &order, 1) != 1) return 2;
    return vexlar_test::WriteAll(fd, payload) ? 0 : 1;
  });
  SP<IByteDataInputEx> stream =
      DataInputPipe::Create(fifo(), std::make_unique<ByteDataInputDefaultProtocol>(), false, size);
  ASSERT_EQ(write(go.write_end(), "w", 1), 1);
  ExpectPeerOk(*peer);
  log_.Clear();
  EXPECT_TRUE(InputSide::Transfer(*stream, payload, true));
  EXPECT_EQ(LinesOf(InputSide::kFile),
            (std::vector<Line>{Info(InputSide::Trying(size)), Info(InputSide::Moved(size))}));
}

TEST_F(FifoTest, AShortReadIsFollowedByAReadForTheRestOfTheRequest) {
  struct Row {
    ioSize size;
    std::vector<Line> lines;
  };
  const Row rows[] = {
      {1024,
       {Info(InputSide::Trying(1024)), Info(InputSide::Moved(300)), Info(InputSide::Trying(724)),
        Info(InputSide::Moved(724))}},
      {3000,
       {Info(InputSide::Trying(1024)), Info(InputSide::Moved(300)), Info(InputSide::Trying(1024)),
        Info(InputSide::Moved(1024)), Info(InputSide::Trying(1024)), Info(InputSide::Moved(1024)),
        Info(InputSide::Trying(652)), Info(InputSide::Moved(652))}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string payload = Pattern(row.size);
    // 300 bytes, then, once the reader has taken them, the rest in one write.
    auto peer = StartPeer(O_WRONLY, [&](int fd) {
      CHILD_CHECK(vexlar_test::WriteAll(fd, payload.substr(0, 300)));
      int waiting = 1;
      while (ioctl(fd, FIONREAD, &waiting) == 0 && waiting != 0) sched_yield();
      CHILD_CHECK(waiting == 0);
      CHILD_CHECK(vexlar_test::WriteAll(fd, payload.substr(300)));
      return 0;
    });
    SP<IByteDataInputEx> stream = DataInputPipe::Create(fifo(), false);
    log_.Clear();
    EXPECT_TRUE(InputSide::Transfer(*stream, payload, true));
    EXPECT_EQ(LinesOf(InputSide::kFile), row.lines);
    stream.reset();
    ExpectPeerOk(*peer);
  }
}

TEST_F(FifoTest, TheEndOfFileEndsARequestEarly) {
  enum class How { kReadRaw, kDefaultRead, kDefaultReadOfFlagTrue, kRawProtocolRead };
  struct Row {
    const char* name;
    How how;
    size_t written;  // by the peer before it closes
    ioSize result;
  };
  const Row rows[] = {
      {"ReadRaw", How::kReadRaw, 2048, 2048},
      {"Read through the default protocol", How::kDefaultRead, 2048, 0},
      {"Read through the default protocol of Create(name, true)", How::kDefaultReadOfFlagTrue, 2048,
       0},
      {"Read through the raw protocol", How::kRawProtocolRead, 2048, 2048},
      {"ReadRaw after the peer wrote nothing", How::kReadRaw, 0, 0},
  };
  const Line eof =
      Warning("The read syscall returned EOF. The other process probably has crashed.");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string payload = Pattern(3000);
    auto peer = StartPeer(O_WRONLY, [&](int fd) {
      return vexlar_test::WriteAll(fd, payload.substr(0, row.written)) ? 0 : 1;
    });
    SP<IByteDataInputEx> stream =
        row.how == How::kRawProtocolRead
            ? DataInputPipe::Create(fifo(), std::make_unique<ByteDataInputRawProtocol>(), false)
            : DataInputPipe::Create(fifo(), row.how == How::kDefaultReadOfFlagTrue);
    std::string buffer(3000, '\0');
    log_.Clear();
    if (row.how == How::kReadRaw) {
      ioSize moved = 77;
      EXPECT_FALSE(stream->ReadRaw(AsBytes(buffer), buffer.size(), &moved));
      EXPECT_EQ(moved, row.result);
    } else {
      EXPECT_EQ(stream->Read(AsBytes(buffer), buffer.size()), row.result);
    }
    EXPECT_EQ(buffer.substr(0, row.written), payload.substr(0, row.written));
    std::vector<Line> expected;
    for (ioSize done = 0; done < row.written; done += 1024) {
      expected.push_back(Info(InputSide::Trying(1024)));
      expected.push_back(Info(InputSide::Moved(1024)));
    }
    expected.push_back(Info(InputSide::Trying(row.written == 2048 ? 952 : 1024)));
    expected.push_back(eof);
    EXPECT_EQ(LinesOf(InputSide::kFile), expected);

    log_.Clear();
    ioSize moved = 77;
    EXPECT_FALSE(stream->ReadRaw(AsBytes(buffer), 10, &moved)) << "the end of file stays";
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(LinesOf(InputSide::kFile), (std::vector<Line>{Info(InputSide::Trying(10)), eof}));
    stream.reset();
    ExpectPeerOk(*peer);
  }
}

// Checks that each interruption of a system call is followed by the retry line and a new call
// for the chunk that was interrupted; returns how many there were.
template <class Side>
int CheckRetries(const std::vector<Line>& lines, const std::string& retry) {
  int interruptions = 0;
  std::string last_try;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].second.rfind("Trying to ", 0) == 0) last_try = lines[i].second;
    if (lines[i] != Side::Failure(EINTR)[0]) continue;
    ++interruptions;
    EXPECT_FALSE(last_try.empty());
    EXPECT_LT(i + 2, lines.size());
    if (i + 2 >= lines.size()) break;
    EXPECT_EQ(lines[i + 1], Info(retry)) << "at line " << i + 1;
    EXPECT_EQ(lines[i + 2], Info(last_try)) << "the same chunk again, at line " << i + 2;
  }
  return interruptions;
}

TEST_F(FifoTest, AReadInterruptedBySignalsIsRetriedForTheSameChunk) {
  const std::string payload = Pattern(3000);
  const std::string retry = "The read syscall has been interrupted. Trying to read again...";
  LogGate gate(InputSide::kFile, retry);
  auto peer = StartPeer(O_WRONLY, [&](int fd) {
    const bool gated = gate.WaitInPeer(kPeerDeadline / 2);
    CHILD_CHECK(vexlar_test::WriteAll(fd, payload));
    return gated ? 0 : 3;
  });
  SP<IByteDataInputEx> stream = DataInputPipe::Create(fifo(), false);
  log_.Clear();
  {
    SignalStorm storm(2ms);
    EXPECT_TRUE(InputSide::Transfer(*stream, payload, true));
  }
  stream.reset();
  ExpectPeerOk(*peer);
  const std::vector<Line> lines = LinesOf(InputSide::kFile);
  EXPECT_GE(CheckRetries<InputSide>(lines, retry), 1);
  EXPECT_EQ(lines.front(), Info(InputSide::Trying(1024)));
  for (const Line& line : lines) {
    EXPECT_EQ(line.second.rfind("The read syscall failed", 0), std::string::npos) << line.second;
  }
}

TEST_F(FifoTest, AWriteInterruptedBySignalsIsRetriedForTheSameChunk) {
  // Four times what a pipe holds by default, so the writer has to wait for the reader.
  const std::string payload = Pattern(256 * 1024);
  const std::string retry = "The write syscall has been interrupted. Trying to write again...";
  LogGate gate(OutputSide::kFile, retry);
  auto peer = StartPeer(O_RDONLY, [&](int fd) {
    const bool gated = gate.WaitInPeer(kPeerDeadline / 2);
    CHILD_CHECK(vexlar_test::ReadToEnd(fd) == payload);
    return gated ? 0 : 3;
  });
  SP<IByteDataOutputEx> stream = DataOutputPipe::Create(fifo(), false);
  log_.Clear();
  {
    SignalStorm storm(2ms);
    EXPECT_TRUE(OutputSide::Transfer(*stream, payload, true));
  }
  stream.reset();
  ExpectPeerOk(*peer);
  EXPECT_GE(CheckRetries<OutputSide>(LinesOf(OutputSide::kFile), retry), 1);
}

TEST_F(FifoTest, WritingAfterTheReaderHasGoneFailsWithEpipeInsteadOfEndingTheProcess) {
  SigpipeCounter sigpipe;
  auto peer = StartPeer(O_RDONLY, [](int) { return 0; });
  SP<IByteDataOutputEx> stream = DataOutputPipe::Create(fifo(), false);
  ExpectPeerOk(*peer);  // no reader is left
  std::string payload = Pattern(1000);
  ioSize moved = 77;
  log_.Clear();
  EXPECT_FALSE(stream->WriteRaw(AsBytes(payload), payload.size(), &moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(stream->Write(AsBytes(payload), payload.size()), 0u) << "the default protocol";
  const Line broken = Error("Write failed, errno == 32, descrption:Broken pipe");
  EXPECT_EQ(LinesOf(OutputSide::kFile),
            (std::vector<Line>{Info(OutputSide::Trying(1000)), broken,
                               Info(OutputSide::Trying(1000)), broken}));
  EXPECT_EQ(SigpipeCounter::delivered(), 0) << "the opening ignored SIGPIPE for the process";
}

TEST_F(FifoTest, AWriteToAReaderThatHasGoneRaisesNoSigpipeAndLeavesTheSignalStateAsItWas) {
  // How the stream is made; each returns it with its reader gone.
  struct Kind {
    const char* name;
    std::function<SP<IByteDataOutputEx>()> make;
  };
  const std::string path = fifo();
  const Kind kinds[] = {
      {"over a pipe's handle",
       [] {
         vexlar_test::Pipe pipe;
         pipe.CloseReadEnd();
         return DataOutputPipe::Create(PipeHandleFromDescriptor(pipe.write_end()),
                                       std::make_unique<ByteDataOutputDefaultProtocol>());
       }},
      {"over a socket's handle",
       [] {
         int ends[2] = {-1, -1};
         if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
           return SP<IByteDataOutputEx>();
         SP<IByteDataOutputEx> stream = DataOutputPipe::Create(
             PipeHandleFromDescriptor(ends[0]), std::make_unique<ByteDataOutputDefaultProtocol>());
         close(ends[0]);
         close(ends[1]);
         return stream;
       }},
      {"by name",
       [path] {
         // A reader of its own lets the opening go on at once; it leaves right after.
         const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         SP<IByteDataOutputEx> stream = DataOutputPipe::Create(path, false);
         close(reader);
         return stream;
       }},
  };
  // The caller's SIGPIPE state when it writes. A by-name opening has ignored SIGPIPE; each state
  // is set afterwards, as an application that changes SIGPIPE later would.
  enum class State { kDefault, kBlocked, kBlockedAndPending, kHandled, kIgnored, kIgnoredBlocked };
  struct Before {
    const char* name;
    State state;
  };
  const Before befores[] = {{"the default disposition", State::kDefault},
                            {"blocked", State::kBlocked},
                            {"blocked and already pending", State::kBlockedAndPending},
                            {"a handler of the caller's", State::kHandled},
                            {"ignored", State::kIgnored},
                            {"ignored and blocked", State::kIgnoredBlocked}};
  const Line broken = Error("Write failed, errno == 32, descrption:Broken pipe");
  for (const Kind& kind : kinds) {
    for (const Before& before : befores) {
      SCOPED_TRACE(std::string(kind.name) + ", SIGPIPE " + before.name);
      const vexlar_test::ChildResult result = vexlar_test::RunInChild(
          [&] {
            SP<IByteDataOutputEx> stream = kind.make();
            CHILD_CHECK(stream != nullptr);
            sigset_t sigpipe;
            sigemptyset(&sigpipe);
            sigaddset(&sigpipe, SIGPIPE);
            signal(SIGPIPE, SIG_DFL);
            CHILD_CHECK(pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr) == 0);
            std::unique_ptr<SigpipeCounter> counter;
            const bool blocked = before.state == State::kBlocked ||
                                 before.state == State::kBlockedAndPending ||
                                 before.state == State::kIgnoredBlocked;
            const bool ignored =
                before.state == State::kIgnored || before.state == State::kIgnoredBlocked;
            if (ignored) signal(SIGPIPE, SIG_IGN);
            if (blocked) CHILD_CHECK(pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr) == 0);
            if (before.state == State::kBlockedAndPending) CHILD_CHECK(raise(SIGPIPE) == 0);
            if (before.state == State::kHandled) counter = std::make_unique<SigpipeCounter>();

            vexlar_test::LogCapture log;
            std::string payload = Pattern(1000);
            ioSize moved = 77;
            CHILD_CHECK(!stream->WriteRaw(AsBytes(payload), payload.size(), &moved));
            CHILD_CHECK(moved == 0);
            CHILD_CHECK(stream->Write(AsBytes(payload), payload.size()) == 0);
            std::vector<Line> lines;
            for (const vexlar_test::LogLine& line : log.Lines()) {
              if (line.file == OutputSide::kFile) lines.emplace_back(line.severity, line.text);
            }
            CHILD_CHECK(lines == (std::vector<Line>{Info(OutputSide::Trying(1000)), broken,
                                                    Info(OutputSide::Trying(1000)), broken}));

            // The disposition, the mask and what is pending are as the caller left them.
            if (counter) {
              CHILD_CHECK(SigpipeCounter::Installed());
              CHILD_CHECK(SigpipeCounter::delivered() == 0);
            } else {
              CHILD_CHECK(SigpipeHandler() == (ignored ? SIG_IGN : SIG_DFL));
            }
            sigset_t mask;
            CHILD_CHECK(pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0);
            CHILD_CHECK(sigismember(&mask, SIGPIPE) == (blocked ? 1 : 0));
            sigset_t pending;
            CHILD_CHECK(sigpending(&pending) == 0);
            CHILD_CHECK(sigismember(&pending, SIGPIPE) ==
                        (before.state == State::kBlockedAndPending ? 1 : 0));
            return 0;
          },
          kPeerDeadline);
      EXPECT_TRUE(result.ok()) << "the writer " << result.Describe();
    }
  }
}

TEST_F(FifoTest, AReaderThatLeavesDuringARequestEndsTheWriteEarly) {
  SigpipeCounter sigpipe;
  // Far more than the pipe holds, so the reader is gone before the request is complete.
  const std::string payload = Pattern(1 << 20);
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw protocol" : "default protocol");
    auto peer = StartPeer(O_RDONLY, [&](int fd) {
      std::string got(1024, '\0');
      for (size_t done = 0; done < got.size();) {
        const ssize_t n = read(fd, &got[done], got.size() - done);
        CHILD_CHECK(n > 0);
        done += static_cast<size_t>(n);
      }
      CHILD_CHECK(got == payload.substr(0, got.size()));
      return 0;
    });
    SP<IByteDataOutputEx> stream =
        raw ? DataOutputPipe::Create(fifo(), std::make_unique<ByteDataOutputRawProtocol>(), false)
            : DataOutputPipe::Create(fifo(), false);
    std::string bytes = payload;
    log_.Clear();
    const ioSize taken = stream->Write(AsBytes(bytes), bytes.size());
    if (raw) {
      EXPECT_GE(taken, 1024u) << "the count of the bytes taken before the failure";
      EXPECT_LT(taken, payload.size());
      EXPECT_EQ(taken % 1024, 0u);
    } else {
      EXPECT_EQ(taken, 0u) << "all or nothing";
    }
    EXPECT_EQ(SigpipeCounter::delivered(), 0);
    const std::vector<Line> lines = LinesOf(OutputSide::kFile);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), Error("Write failed, errno == 32, descrption:Broken pipe"));
    stream.reset();
    ExpectPeerOk(*peer);
  }
}

TEST_F(FifoTest, ReadsAMebibyteThatAShellPipelineWrites) {
  const std::string sent = dir_.File("sent");
  watchdog_.RemoveOnExpiry(sent);
  const std::string path = fifo();
  ChildProcess shell([&] {
    execl("/bin/sh", "sh", "-c", "head -c 1048576 /dev/urandom | tee \"$1\" > \"$2\"", "sh",
          sent.c_str(), path.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  SP<IByteDataInputEx> stream = DataInputPipe::Create(path, false);
  std::string got(1 << 20, '\0');
  ioSize moved = 0;
  EXPECT_TRUE(stream->ReadRaw(AsBytes(got), got.size(), &moved));
  EXPECT_EQ(moved, got.size());
  EXPECT_FALSE(stream->ReadRaw(AsBytes(got), 1, &moved)) << "the pipeline has finished";
  stream.reset();
  ExpectPeerOk(shell);
  EXPECT_TRUE(vexlar_test::ReadFile(sent) == got) << "the bytes differ";
  for (const Line& line : LinesOf(InputSide::kFile)) {
    if (line.second.rfind("Trying to read ", 0) != 0) continue;
    EXPECT_LE(std::stoul(line.second.substr(15)), 1024u) << line.second;
  }
}

TEST_F(FifoTest, WritesAMebibyteThatAShellCatReceives) {
  const std::string received = dir_.File("received");
  watchdog_.RemoveOnExpiry(received);
  const std::string path = fifo();
  ChildProcess shell([&] {
    execl("/bin/sh", "sh", "-c", "cat \"$1\" > \"$2\"", "sh", path.c_str(), received.c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  SP<IByteDataOutputEx> stream = DataOutputPipe::Create(path, false);
  const std::string payload = Pattern(1 << 20);
  EXPECT_TRUE(OutputSide::Transfer(*stream, payload));
  stream.reset();
  ExpectPeerOk(shell);
  EXPECT_TRUE(vexlar_test::ReadFile(received) == payload) << "the bytes differ";
}

// ---- Cancel ------------------------------------------------------------------------------------

// What an input stream reads in the cancel tests: a FIFO that it opens by name, with a silent peer
// process as its writer, or the reading end of a FIFO, a pipe, a socket or a terminal, which it
// gets by handle while this process holds the other end. Each kind waits in its own way: a read of
// its own non-blocking FIFO, preadv2 with RWF_NOWAIT on the pipe, recv with MSG_DONTWAIT, and a
// poll before each read of the terminal and of the FIFO by handle, which the kernel does not read
// with RWF_NOWAIT.
class CancelSource {
 public:
  enum class Kind { kFifoByName, kFifoByHandle, kPipe, kSocket, kTerminal };

  // Writes nothing until the test has made the stream; Open makes it.
  CancelSource(Kind kind, const std::string& fifo) : kind_(kind), fifo_(fifo) {
    int ends[2] = {-1, -1};
    switch (kind) {
      case Kind::kFifoByName:
        break;
      case Kind::kFifoByHandle:
        // Opened for reading and writing first, the FIFO lets the reading end open at once.
        writer_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        reader_ = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (writer_ < 0 || reader_ < 0) throw std::system_error(errno, std::generic_category());
        break;
      case Kind::kPipe:
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        reader_ = ends[0];
        writer_ = ends[1];
        break;
      case Kind::kSocket:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
          throw std::system_error(errno, std::generic_category());
        }
        reader_ = ends[0];
        writer_ = ends[1];
        break;
      case Kind::kTerminal: {
        // The stream reads the terminal; the test types at its master. Raw, so each byte is read
        // as it comes.
        writer_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (writer_ < 0 || grantpt(writer_) != 0 || unlockpt(writer_) != 0) {
          throw std::system_error(errno, std::generic_category(), "posix_openpt");
        }
        reader_ = open(ptsname(writer_), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (reader_ < 0 || tcgetattr(reader_, &mode) != 0) {
          throw std::system_error(errno, std::generic_category(), "the terminal");
        }
        cfmakeraw(&mode);
        tcsetattr(reader_, TCSANOW, &mode);
        break;
      }
    }
  }
  ~CancelSource() {
    if (reader_ >= 0) close(reader_);
    Hang();
  }
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;

  static const char* Name(Kind kind) {
    switch (kind) {
      case Kind::kFifoByName:
        return "a FIFO opened by name";
      case Kind::kFifoByHandle:
        return "a FIFO by handle";
      case Kind::kPipe:
        return "a pipe by handle";
      case Kind::kSocket:
        return "a socket by handle";
      case Kind::kTerminal:
        return "a terminal by handle";
    }
    return "";
  }

  // The stream, with the default protocol, once head (if not empty) is there to be read.
  SP<IByteDataInputEx> Open(const std::string& head) {
    if (kind_ != Kind::kFifoByName) {
      if (!vexlar_test::WriteAll(writer_, head)) return nullptr;
      return DataInputPipe::Create(PipeHandleFromDescriptor(reader_),
                                   std::make_unique<ByteDataInputDefaultProtocol>());
    }
    // The peer writes head and then waits, silent, until the test hangs up.
    int orders[2] = {-1, -1};
    if (pipe2(orders, O_CLOEXEC) != 0) return nullptr;
    const std::string path = fifo_;
    peer_ = std::make_unique<ChildProcess>([path, head, orders] {
      close(orders[1]);
      signal(SIGPIPE, SIG_IGN);
      return vexlar_test::WithOpened(path, O_WRONLY, [&](int fd) {
        (void)vexlar_test::WriteAll(fd, head);
        char order = 0;
        while (read(orders[0], &order, 1) == 1) {
        }
        return 0;
      });
    });
    close(orders[0]);
    writer_ = orders[1];
    SP<IByteDataInputEx> stream = DataInputPipe::Create(fifo_, false);
    // The peer writes head once the FIFO is open: wait until the kernel holds it, as a count seen
    // through a second, non-blocking reader of the same FIFO (10 s at most).
    const int probe = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return nullptr;
    const auto until = std::chrono::steady_clock::now() + 10s;
    int count = -1;
    while ((ioctl(probe, FIONREAD, &count) != 0 || count < static_cast<int>(head.size())) &&
           std::chrono::steady_clock::now() < until) {
      sched_yield();
    }
    close(probe);
    return stream;
  }

  // Writes bytes where the stream could read them; not for the FIFO, whose writer is the peer.
  bool Write(const std::string& bytes) const { return vexlar_test::WriteAll(writer_, bytes); }
  // The caller's own reading descriptor, which the stream duplicated; -1 for the FIFO.
  int reader() const { return reader_; }
  // Ends the writing side, so that a read still waiting ends at the end of the data.
  void Hang() {
    if (writer_ >= 0) close(writer_);
    writer_ = -1;
    if (peer_) ExpectPeerOk(*peer_);
    peer_.reset();
  }

 private:
  Kind kind_;
  std::string fifo_;
  int reader_ = -1;
  int writer_ = -1;  // the test's end, or its order pipe to the FIFO's peer
  std::unique_ptr<ChildProcess> peer_;
};

// The bytes waiting to be read at descriptor, as the kernel counts them.
int Waiting(int descriptor) {
  int count = -1;
  return ioctl(descriptor, FIONREAD, &count) == 0 ? count : -1;
}

// Waits up to 10 s until count bytes wait at descriptor (a terminal passes typed bytes on a little
// later); whether they did.
bool AwaitWaiting(int descriptor, int count) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Waiting(descriptor) != count) {
    if (std::chrono::steady_clock::now() > until) return false;
    sched_yield();
  }
  return true;
}

TEST_F(FifoTest, CancelEndsAReadWaitingForDataAndEveryLaterReadWithoutTouchingTheDescriptor) {
  using Kind = CancelSource::Kind;
  const Line cancelled = Info("The read was cancelled.");
  for (const Kind kind :
       {Kind::kFifoByName, Kind::kFifoByHandle, Kind::kPipe, Kind::kSocket, Kind::kTerminal}) {
    for (const bool waiting : {true, false}) {
      SCOPED_TRACE(std::string(CancelSource::Name(kind)) +
                   (waiting ? ", cancelled while a read waits" : ", cancelled before any read"));
      CancelSource source(kind, fifo());
      const std::string head = Pattern(10);
      SP<IByteDataInputEx> stream = source.Open(head);
      ASSERT_NE(stream, nullptr);
      const int flags = source.reader() >= 0 ? fcntl(source.reader(), F_GETFL) : -1;
      std::string buffer(100, '\0');
      log_.Clear();
      if (waiting) {
        // The read takes the ten bytes there and waits for the rest; two threads cancel it at once.
        std::atomic<pid_t> reader_thread{0};
        std::future<std::pair<bool, ioSize>> reading = std::async(std::launch::async, [&] {
          reader_thread = gettid();
          ioSize moved = 77;
          const bool whole = stream->ReadRaw(AsBytes(buffer), buffer.size(), &moved);
          return std::make_pair(whole, moved);
        });
        while (reader_thread == 0) sched_yield();
        const bool slept =
            vexlar_test::AwaitSleepInSystemCall(reader_thread, vexlar_test::kInputWaits, 10s);
        EXPECT_TRUE(slept) << "the read never waited";
        std::thread other([&] { stream->Cancel(); });
        stream->Cancel();
        other.join();
        if (reading.wait_for(10s) != std::future_status::ready) {
          ADD_FAILURE() << "the read went on waiting after Cancel";
          source.Hang();
        }
        const auto [whole, moved] = reading.get();
        EXPECT_FALSE(whole);
        EXPECT_EQ(moved, head.size()) << "the bytes placed before the cancel";
        EXPECT_EQ(buffer.substr(0, head.size()), head);
        EXPECT_EQ(LinesOf(InputSide::kFile),
                  (std::vector<Line>{Info(InputSide::Trying(100)), Info(InputSide::Moved(10)),
                                     Info(InputSide::Trying(90)), cancelled}));
      } else {
        stream->Cancel();
        stream->Cancel();
        ioSize moved = 77;
        EXPECT_FALSE(stream->ReadRaw(AsBytes(buffer), buffer.size(), &moved));
        EXPECT_EQ(moved, 0u);
        EXPECT_EQ(LinesOf(InputSide::kFile), std::vector<Line>{cancelled});
      }
      // Later reads place nothing, at once, though bytes wait now; each logs the INFO line.
      const int left = waiting ? 5 : 15;
      if (source.reader() >= 0) {
        ASSERT_TRUE(source.Write("later"));
        EXPECT_TRUE(AwaitWaiting(source.reader(), left));
      }
      log_.Clear();
      ioSize moved = 77;
      EXPECT_FALSE(stream->ReadRaw(AsBytes(buffer), 5, &moved));
      EXPECT_EQ(moved, 0u);
      EXPECT_EQ(stream->Read(AsBytes(buffer), 5), 0u) << "through the default protocol";
      stream->Cancel();
      EXPECT_EQ(stream->Read(AsBytes(buffer), 5), 0u);
      EXPECT_EQ(LinesOf(InputSide::kFile), (std::vector<Line>{cancelled, cancelled, cancelled}));
      if (source.reader() >= 0) {
        EXPECT_EQ(Waiting(source.reader()), left) << "nothing more was read";
        EXPECT_EQ(fcntl(source.reader(), F_GETFL), flags) << "the caller's flags are unchanged";
      }
      stream.reset();
      if (source.reader() >= 0) {
        EXPECT_TRUE(vexlar_test::IsOpen(source.reader())) << "the caller's descriptor stays";
        EXPECT_EQ(Waiting(source.reader()), left);
      }
    }
  }
}

// A FIFO opened by name, cancelled while no read waits (before any read, or between reads), gets no
// byte from Cancel: the next reader of the same FIFO, while its writer keeps it open, reads exactly
// what the writer wrote, as the kernel counts it.
TEST_F(FifoTest, ACancelWhileNoReadWaitsLeavesTheFifoAsItWasForItsNextReader) {
  for (const int reads : {0, 1}) {
    SCOPED_TRACE(reads == 0 ? "cancelled before any read" : "cancelled after a read");
    // A second reader keeps the FIFO's bytes alive after the stream has gone, and lets the writer
    // open without waiting.
    const int next_reader = open(fifo().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(next_reader, 0);
    const int writer = open(fifo().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    SP<IByteDataInputEx> stream = DataInputPipe::Create(fifo(), false);
    std::string buffer(3, '\0');
    for (int i = 0; i < reads; ++i) {
      ASSERT_TRUE(vexlar_test::WriteAll(writer, "abc"));
      ASSERT_EQ(stream->Read(AsBytes(buffer), buffer.size()), 3u);
      EXPECT_EQ(buffer, "abc");
    }
    stream->Cancel();
    stream.reset();
    ASSERT_TRUE(vexlar_test::WriteAll(writer, "later"));
    EXPECT_EQ(Waiting(next_reader), 5) << "only the writer's bytes wait";
    std::string rest(16, '\0');
    const ssize_t got = read(next_reader, rest.data(), rest.size());
    EXPECT_EQ(got, 5);
    EXPECT_EQ(rest.substr(0, 5), "later");
    close(writer);
    close(next_reader);
  }
}

// How the SIGPIPE test below makes its stream: over a pipe's write end, or by name over a FIFO
// (whose opening ignores SIGPIPE; the test's handler replaces that afterwards).
enum class WriterMade { kByHandle, kByName };

// A writer whose write waits for room, a thread-directed SIGPIPE from a second thread during the
// wait, and the reader gone afterwards: the application's handler runs exactly once, whether the
// write that waited fails with EPIPE, a later write of the same WriteRaw does, or a later WriteRaw
// does.
TEST_F(FifoTest, ASigpipeSentToAWriterWaitingForRoomReachesTheApplicationsHandlerOnce) {
  enum class Failing { kTheWriteThatWaited, kALaterWriteOfTheRequest, kALaterRequest };
  struct Case {
    const char* name;
    Failing failing;
  };
  const Case cases[] = {{"the write that waited fails", Failing::kTheWriteThatWaited},
                        {"a later write of the request fails", Failing::kALaterWriteOfTheRequest},
                        {"a later request fails", Failing::kALaterRequest}};
  const std::string path = fifo();
  for (const Case& c : cases) {
    for (const WriterMade made : {WriterMade::kByHandle, WriterMade::kByName}) {
      {
        // By handle over a pipe, which the kernel writes without waiting (RWF_NOWAIT); by name over
        // a FIFO, which it does not, so the stream polls for room first.
        SCOPED_TRACE(std::string(c.name) +
                     (made == WriterMade::kByName ? ", a FIFO by name" : ", a pipe by handle"));
        const vexlar_test::ChildResult result = vexlar_test::RunInChild(
            [&] {
              int reader = -1;
              SP<IByteDataOutputEx> stream;
              if (made == WriterMade::kByHandle) {
                int ends[2] = {-1, -1};
                CHILD_CHECK(pipe2(ends, O_CLOEXEC) == 0);
                stream = DataOutputPipe::Create(PipeHandleFromDescriptor(ends[1]),
                                                std::make_unique<ByteDataOutputDefaultProtocol>());
                close(ends[1]);
                reader = ends[0];
              } else {
                reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                CHILD_CHECK(reader >= 0);
                stream = DataOutputPipe::Create(path, false);
              }
              // The reader goes: the pipe reports it, and the next write fails with EPIPE.
              const auto hang_up = [&] {
                if (reader >= 0) close(reader);
                reader = -1;
              };
              constexpr int kCapacity = 4096;
              CHILD_CHECK(fcntl(reader, F_SETPIPE_SZ, kCapacity) == kCapacity);
              const SigpipeCounter counter;  // the application's handler, not ignoring SIGPIPE
              const std::string payload = Pattern(3 * kCapacity);
              std::atomic<pid_t> writer_id{0};
              pthread_t writer_handle{};
              bool pending_in_writer = true;
              std::promise<std::pair<bool, ioSize>> outcome;
              std::future<std::pair<bool, ioSize>> written = outcome.get_future();
              std::thread writer([&] {
                writer_handle = pthread_self();
                writer_id = gettid();
                std::string bytes = payload;
                ioSize moved = 0;
                const bool whole = stream->WriteRaw(AsBytes(bytes), bytes.size(), &moved);
                sigset_t pending;
                sigemptyset(&pending);
                pending_in_writer = sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE);
                outcome.set_value({whole, moved});
              });
              // On every way out the reader goes, which ends the writer's wait, and it is joined.
              const std::unique_ptr<void, std::function<void(void*)>> finish(&writer, [&](void*) {
                hang_up();
                writer.join();
              });
              while (writer_id == 0) sched_yield();
              // Once the writer waits for room: the bytes in the pipe then, or -1 after 10 s. Only
              // the writer's wait for room sleeps in a write or a poll in this process.
              const auto await_wait = [&]() -> int {
                const auto until = std::chrono::steady_clock::now() + 10s;
                while (std::chrono::steady_clock::now() < until) {
                  if (Waiting(reader) > 0 &&
                      vexlar_test::SleepsInSystemCall(writer_id, vexlar_test::kOutputWaits)) {
                    return Waiting(reader);
                  }
                  sched_yield();
                }
                return -1;
              };
              // Reads count bytes of payload from offset on, as they come.
              const auto drain = [&](size_t offset, size_t count) {
                std::string got;
                char chunk[4096];
                while (got.size() < count) {
                  pollfd entry{reader, POLLIN, 0};
                  if (poll(&entry, 1, 10000) <= 0) break;
                  const ssize_t n = read(reader, chunk, std::min(sizeof chunk, count - got.size()));
                  if (n > 0) got.append(chunk, static_cast<size_t>(n));
                  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
                }
                return got == payload.substr(offset, count);
              };
              const int first = await_wait();
              CHILD_CHECK(first > 0);
              CHILD_CHECK(pthread_kill(writer_handle, SIGPIPE) == 0);
              const auto until = std::chrono::steady_clock::now() + 10s;
              while (SigpipeCounter::delivered() == 0 && std::chrono::steady_clock::now() < until) {
                sched_yield();
              }
              const bool handled_while_waiting = SigpipeCounter::delivered() == 1;
              std::pair<bool, ioSize> expected{false, first};
              if (c.failing == Failing::kALaterWriteOfTheRequest) {
                CHILD_CHECK(drain(0, first));
                const int second = await_wait();
                CHILD_CHECK(second > 0);
                expected = {false, first + second};
              } else if (c.failing == Failing::kALaterRequest) {
                CHILD_CHECK(drain(0, payload.size()));
                expected = {true, payload.size()};
              }
              if (c.failing != Failing::kALaterRequest) hang_up();
              CHILD_CHECK(written.wait_for(10s) == std::future_status::ready);
              CHILD_CHECK(written.get() == expected);
              if (c.failing == Failing::kALaterRequest) {
                hang_up();
                std::string more = "more";
                ioSize moved = 77;
                CHILD_CHECK(!stream->WriteRaw(AsBytes(more), more.size(), &moved) && moved == 0);
              }
              CHILD_CHECK(handled_while_waiting);
              CHILD_CHECK(SigpipeCounter::delivered() == 1);
              CHILD_CHECK(!pending_in_writer);
              sigset_t pending;
              sigemptyset(&pending);
              CHILD_CHECK(sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0);
              return 0;
            },
            kPeerDeadline);
        EXPECT_TRUE(result.ok()) << result.Describe();
      }
    }
  }
}

}  // namespace
