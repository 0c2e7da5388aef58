// SPDX-License-Identifier: MIT
#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/IPCTools.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fakes.h"
#include "support/Fifo.h"
#include "support/Frames.h"
#include "support/LogCapture.h"
#include "support/QuietLog.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;
using vexlar_test::Frame;
using vexlar_test::Length;
using vexlar_test::Ok;
using vexlar_test::QuietLog;
using vexlar_test::SaltedPattern;
using vexlar_test::ScriptedInput;
using vexlar_test::ScriptedOutput;
using vexlar_test::Send;
using vexlar_test::Step;
using vexlar_test::Throw;
using vexlar_test::WriteAll;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frames below are little-endian");

// How long a test watches for something that must not happen.
constexpr auto kQuiet = 100ms;
// The longest a test waits for something that must happen.
constexpr auto kPatience = 30s;
// More than any scripted output is given: it takes all of every call.
constexpr ioSize kEverything = ioSize{1} << 40;

// ---- Frames and bytes ----------------------------------------------------------------------

// One Read of up to n bytes, as a string of what it handed out.
std::string Receive(IDataChannel& channel, size_t n) {
  std::string bytes(n, '\0');
  bytes.resize(channel.Read(reinterpret_cast<uint8_t*>(bytes.data()), n));
  return bytes;
}

// Whether pred stays false for the whole of kQuiet (checked every millisecond).
bool StaysFalse(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + kQuiet;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return false;
    std::this_thread::sleep_for(1ms);
  }
  return !pred();
}

// ---- Streams and handlers ------------------------------------------------------------------

// A channel whose input is the read end of a real pipe that the test fills. The write end is
// closed before the channel goes, so its worker always sees the end of the input.
class PipeFed {
 public:
  explicit PipeFed(bool threaded = true, std::unique_ptr<IByteDataInputProtocol> protocol =
                                             std::make_unique<ByteDataInputDefaultProtocol>()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_ = fds[0];
    write_ = fds[1];
    channel_ = CommunicationChannel::Create(
        DataInputPipe::Create(PipeHandleFromDescriptor(read_), std::move(protocol)),
        DataOutputString::Create(&sent_), threaded);
  }
  ~PipeFed() {
    CloseWriter();
    channel_.reset();
    close(read_);
  }
  PipeFed(const PipeFed&) = delete;
  PipeFed& operator=(const PipeFed&) = delete;

  IDataChannel& channel() { return *channel_; }
  void Feed(const std::string& bytes) { ASSERT_TRUE(WriteAll(write_, bytes)); }
  void CloseWriter() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  // Bytes written into the pipe that nobody has read yet.
  size_t Unread() const {
    int n = -1;
    return ioctl(read_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : ~size_t{0};
  }

 private:
  std::string sent_;  // outlives the channel that writes it
  int read_ = -1;
  int write_ = -1;
  SP<IDataChannel> channel_;
};

// An input whose Read blocks until Cancel is called, then returns 0.
class CancellableInput final : public StreamObject<IByteDataInput> {
 public:
  ioSize Read(uint8_t*, ioSize) override {
    std::unique_lock<std::mutex> lock(mutex_);
    reading_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return cancelled_; });
    return 0;
  }
  void Cancel() override {
    const std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
  }
  bool AwaitReading() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return reading_; });
  }
  bool Cancelled() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reading_ = false;
  bool cancelled_ = false;
};

// Notes each call: the size and the thread it came on.
class RecordingHandler : public IDataAvailableHandler {
 public:
  void OnDataAvailable(ioSize size) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(size);
    threads_.push_back(std::this_thread::get_id());
    called_.notify_all();
  }
  // Waits until at least n calls have been made.
  bool AwaitCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return called_.wait_for(lock, kPatience, [&] { return sizes_.size() >= n; });
  }
  ioSize SizeOf(size_t call) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sizes_.at(call);
  }
  std::vector<ioSize> Sizes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }
  std::vector<std::thread::id> Threads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  std::vector<ioSize> sizes_;
  std::vector<std::thread::id> threads_;
};

// A threaded channel over *input (which must outlive it) that writes into *sent.
SP<IDataChannel> OverStrings(const std::string* input, std::string* sent, bool threaded = true) {
  return CommunicationChannel::Create(DataInputString::Create(input),
                                      DataOutputString::Create(sent), threaded);
}

// Kills a peer process when it goes, unless the peer has been waited for: declared after a channel
// over a pipe from that peer, it lets a failing test destroy the channel instead of hanging.
class KillOnExit {
 public:
  explicit KillOnExit(vexlar_test::ChildProcess& peer) : peer_(peer) {}
  ~KillOnExit() { peer_.Kill(SIGKILL); }
  KillOnExit(const KillOnExit&) = delete;
  KillOnExit& operator=(const KillOnExit&) = delete;

 private:
  vexlar_test::ChildProcess& peer_;
};

// The channel's source file, as its log lines name it.
constexpr const char* kChannelFile = "Core/VexlarIO/CommunicationChannel.cpp";

// What the channel itself logged, as "SEVERITY: text" lines, oldest first.
std::vector<std::string> ChannelLog(const vexlar_test::LogCapture& log) {
  std::vector<std::string> lines;
  for (const vexlar_test::LogLine& line : log.Lines()) {
    if (line.file == kChannelFile) {
      lines.push_back(std::string(google::GetLogSeverityName(line.severity)) + ": " + line.text);
    }
  }
  return lines;
}

// Every test that can block in this process ends it when it hangs.
class ChannelTest : public testing::Test {
 protected:
  vexlar_test::Watchdog watchdog_{std::chrono::seconds(120)};
};

// ---- Frames on the output ------------------------------------------------------------------

TEST(CommunicationChannel, WriteSendsTheLittleEndianLengthThenTheBytesInEitherMode) {
  const std::vector<std::string> bodies = {"", "x", SaltedPattern(255), SaltedPattern(256),
                                           SaltedPattern(70000)};
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "direct");
    const std::string nothing;
    std::string sent;
    SP<IDataChannel> channel = OverStrings(&nothing, &sent, threaded);
    std::string expected;
    for (const std::string& body : bodies) {
      EXPECT_EQ(Send(*channel, body), body.size());
      expected += Frame(body);
    }
    EXPECT_EQ(sent.substr(0, 8), std::string(8, '\0')) << "an empty message is 8 zero bytes";
    EXPECT_EQ(sent.substr(9 + 8, 8), std::string("\xFF\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(sent.size(), expected.size());
    EXPECT_TRUE(sent == expected);
  }
}

TEST(CommunicationChannel, AFrameThatFitsTheOutputsTransferSizeGoesInOneWriteAndOthersInTwo) {
  // The scripted output is an IByteDataOutputEx whose transfer size is 1024; the recording output
  // tells none.
  struct Case {
    bool sized;
    size_t body;
    std::vector<size_t> writes;
  };
  const Case cases[] = {
      {true, 0, {8}},          {true, 5, {13}},           {true, 1016, {1024}},
      {true, 1017, {8, 1017}}, {true, 70000, {8, 70000}}, {false, 0, {8, 0}},
      {false, 5, {8, 5}},      {false, 1016, {8, 1016}},
  };
  const std::string nothing;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + (c.sized ? " bytes, transfer size 1024" : " bytes"));
    const std::string body = SaltedPattern(c.body);
    SP<ScriptedOutput> scripted(new ScriptedOutput({}, Ok(kEverything)));
    SP<vexlar_test::RecordingOutput> recording(new vexlar_test::RecordingOutput);
    SP<IByteDataOutput> output = c.sized ? SP<IByteDataOutput>(scripted) : recording;
    SP<IDataChannel> channel =
        CommunicationChannel::Create(DataInputString::Create(&nothing), output, false);
    EXPECT_EQ(Send(*channel, body), body.size());
    std::vector<std::string> writes;
    if (c.sized) {
      for (const vexlar_test::Call& call : scripted->calls()) writes.push_back(call.bytes);
    } else {
      writes = recording->writes();
    }
    std::vector<size_t> sizes;
    std::string wire;
    for (const std::string& bytes : writes) {
      sizes.push_back(bytes.size());
      wire += bytes;
    }
    EXPECT_EQ(sizes, c.writes);
    EXPECT_TRUE(wire == Frame(body)) << "the same frame either way";
  }
}

TEST(CommunicationChannel, WriteCountsTheBodyBytesTheOutputTookAndSendsNoBodyAfterAShortLength) {
  struct Case {
    size_t body;
    std::vector<ioSize> takes;  // what the output takes on each call; all it is given after
    ioSize result;
    size_t calls;
  };
  const Case cases[] = {
      // One write of the whole frame: the count is what went beyond the length.
      {5, {0}, 0, 1},
      {5, {7}, 0, 1},
      {5, {8}, 0, 1},
      {5, {10}, 2, 1},
      {5, {}, 5, 1},
      // The length, then the body.
      {2000, {0}, 0, 1},
      {2000, {7}, 0, 1},
      {2000, {8, 2}, 2, 2},
      {2000, {8}, 2000, 2},
  };
  const std::string nothing;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, the output taking " +
                 testing::PrintToString(c.takes));
    std::vector<Step> steps;
    for (const ioSize take : c.takes) steps.push_back(Ok(take));
    SP<ScriptedOutput> output(new ScriptedOutput(steps, Ok(kEverything)));
    SP<IDataChannel> channel =
        CommunicationChannel::Create(DataInputString::Create(&nothing), output, false);
    const std::string body = SaltedPattern(c.body);
    EXPECT_EQ(Send(*channel, body), c.result);
    ASSERT_EQ(output->calls().size(), c.calls);
    const std::string& first = output->calls()[0].bytes;
    EXPECT_TRUE(first == Frame(body).substr(0, first.size()));
  }
  for (const size_t body : {size_t{5}, size_t{2000}}) {
    SCOPED_TRACE(body);
    SP<ScriptedOutput> failing(new ScriptedOutput({Throw()}, Ok(kEverything)));
    SP<IDataChannel> channel =
        CommunicationChannel::Create(DataInputString::Create(&nothing), failing, false);
    EXPECT_THROW(Send(*channel, SaltedPattern(body)), std::runtime_error)
        << "the output's error reaches the caller";
  }
  SP<ScriptedOutput> failing(new ScriptedOutput({Ok(8), Throw()}, Ok(kEverything)));
  SP<IDataChannel> channel =
      CommunicationChannel::Create(DataInputString::Create(&nothing), failing, false);
  EXPECT_THROW(Send(*channel, SaltedPattern(2000)), std::runtime_error) << "and after the length";
}

TEST(CommunicationChannel, OverAPipeASmallFrameIsOneSystemCallOfThePipe) {
  // Through the pipe's log lines, one pair for each write system call.
  struct Case {
    ioSize limit;
    size_t body;
    std::vector<size_t> calls;
  };
  const Case cases[] = {
      {1024, 5, {13}},
      {1024, 1016, {1024}},
      {1024, 2000, {8, 1024, 976}},
      {65536, 65528, {65536}},
      {65536, 65529, {8, 65529}},
      // No frame above 64 KiB is copied together, whatever the transfer size.
      {1 << 20, 65528, {65536}},
      {1 << 20, 65529, {8, 65529}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, chunk limit " + std::to_string(c.limit));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    // A reader that drains the pipe, so that a frame larger than its capacity can go.
    std::string wire;
    std::thread reader([&] {
      char chunk[65536];
      ssize_t n;
      while ((n = read(ends[0], chunk, sizeof chunk)) > 0) wire.append(chunk, n);
    });
    {
      const std::string nothing;
      SP<IDataChannel> channel = CommunicationChannel::Create(
          DataInputString::Create(&nothing),
          DataOutputPipe::Create(PipeHandleFromDescriptor(ends[1]),
                                 std::make_unique<ByteDataOutputDefaultProtocol>(), c.limit),
          false);
      const std::string body = SaltedPattern(c.body);
      const vexlar_test::LogCapture log;
      EXPECT_EQ(Send(*channel, body), body.size());
      std::vector<std::string> expected;
      for (const size_t n : c.calls) {
        expected.push_back("Trying to write " + std::to_string(n) + " bytes to the output pipe");
        expected.push_back(std::to_string(n) + " bytes have been written");
      }
      EXPECT_EQ(log.Texts(), expected);
      close(ends[1]);
      channel.reset();
      reader.join();
      EXPECT_TRUE(wire == Frame(body));
    }
    close(ends[0]);
  }
}

// ---- Reading in threaded mode --------------------------------------------------------------

TEST_F(ChannelTest, AMessageReadsBackInAnySplitAndTheWorkerWaitsForItsLastByte) {
  const std::string first = SaltedPattern(3000, 1);
  const std::string second = "the next one";
  struct Case {
    const char* name;
    std::vector<size_t> reads;
    std::vector<size_t> results;
  };
  std::vector<Case> cases = {
      {"whole", {3000}, {3000}},
      {"one then the rest", {1, 2999}, {1, 2999}},
      {"all but one then one", {2999, 1}, {2999, 1}},
      {"empty reads between", {0, 1000, 0, 2000}, {0, 1000, 0, 2000}},
      {"pipe-chunk sized", {1024, 1024, 952}, {1024, 1024, 952}},
      {"asking for more than remains", {100, 5000}, {100, 2900}},
      {"byte by byte", std::vector<size_t>(3000, 1), std::vector<size_t>(3000, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFed pipe;
    IDataChannel& channel = pipe.channel();
    pipe.Feed(Frame(first) + Frame(second));
    uint8_t none = 0;
    ASSERT_EQ(channel.Read(&none, 0), 0u);  // waits until the first message is in
    std::string got;
    // While the message is read, the worker takes the next frame's length and no byte of its body.
    const auto onlyTheLengthIsTaken = [&] {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (pipe.Unread() != second.size() && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      return pipe.Unread() == second.size();
    };
    for (size_t step = 0; step < c.reads.size(); ++step) {
      const bool last = step + 1 == c.reads.size();
      if (last) {
        EXPECT_TRUE(onlyTheLengthIsTaken());
        EXPECT_TRUE(StaysFalse([&] { return pipe.Unread() != second.size(); }))
            << "the worker went on reading before the message was consumed";
      }
      std::string buffer(c.reads[step] + 16, '\xEE');
      const ioSize n = channel.Read(reinterpret_cast<uint8_t*>(buffer.data()), c.reads[step]);
      ASSERT_EQ(n, c.results[step]) << "read " << step;
      EXPECT_EQ(buffer.substr(n), std::string(c.reads[step] + 16 - n, '\xEE'))
          << "bytes beyond the count handed out were touched";
      got += buffer.substr(0, n);
      if (!last) {
        EXPECT_TRUE(channel.IsDataAvaliable());
        EXPECT_TRUE(onlyTheLengthIsTaken());
      }
    }
    EXPECT_TRUE(got == first);
    EXPECT_EQ(Receive(channel, 100), second);
    EXPECT_EQ(pipe.Unread(), 0u);
  }
}

TEST_F(ChannelTest, ReadOfZeroWaitsForAMessageAndIsDataAvaliableFollowsIt) {
  PipeFed pipe;
  IDataChannel& channel = pipe.channel();
  EXPECT_FALSE(channel.IsDataAvaliable());
  std::future<ioSize> waiting = std::async(std::launch::async, [&] {
    uint8_t none = 0;
    return channel.Read(&none, 0);
  });
  EXPECT_EQ(waiting.wait_for(kQuiet), std::future_status::timeout) << "returned with no message";
  EXPECT_FALSE(channel.IsDataAvaliable());
  pipe.Feed(Frame("abcd"));
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_TRUE(channel.IsDataAvaliable()) << "a Read of 0 consumes nothing";
  EXPECT_EQ(Receive(channel, 3), "abc");
  EXPECT_TRUE(channel.IsDataAvaliable());
  EXPECT_EQ(Receive(channel, 1), "d");
  EXPECT_FALSE(channel.IsDataAvaliable());
  pipe.CloseWriter();
  EXPECT_EQ(Receive(channel, 1), "");
  EXPECT_FALSE(channel.IsDataAvaliable());
}

TEST_F(ChannelTest, TheWorkerTakesAFrameInAsManyReadsAsTheInputNeeds) {
  const std::string big = SaltedPattern(3000, 7);
  for (const size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{1024}}) {
    SCOPED_TRACE(chunk);
    std::string sent;
    SP<ScriptedInput> input(new ScriptedInput(Frame("abc") + Frame(big), {}, Ok(chunk)));
    SP<IDataChannel> channel =
        CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
    EXPECT_EQ(Receive(*channel, 3), "abc");
    EXPECT_TRUE(Receive(*channel, 3000) == big);
    EXPECT_EQ(Receive(*channel, 1), "") << "the input's end ends the worker";
  }
}

TEST_F(ChannelTest, TheNextLengthMayArriveInAnyPiecesBehindAMessageThroughAnyProtocol) {
  // A protocol of the caller's that inverts every byte: the worker must read through it, never
  // around it, even where it takes the next length with a message.
  class Inverting final : public IByteDataInputProtocol {
   public:
    ioSize Read(uint8_t* buffer, ioSize size) override {
      const ioSize n = whole_.Read(buffer, size);
      for (ioSize i = 0; i < n; ++i) buffer[i] = static_cast<uint8_t>(~buffer[i]);
      return n;
    }
    void SetByteDataInput(IByteDataInputEx* endpoint) override {
      whole_.SetByteDataInput(endpoint);
    }

   private:
    ByteDataInputDefaultProtocol whole_;
  };
  struct Protocol {
    const char* name;
    std::function<std::unique_ptr<IByteDataInputProtocol>()> make;
    bool inverts;
  };
  const std::vector<Protocol> protocols = {
      {"default", [] { return std::make_unique<ByteDataInputDefaultProtocol>(); }, false},
      {"raw", [] { return std::make_unique<ByteDataInputRawProtocol>(); }, false},
      {"the caller's", [] { return std::make_unique<Inverting>(); }, true},
  };
  const std::string first = SaltedPattern(100, 3);
  const std::string second = SaltedPattern(2000, 4);  // beyond one 1024-byte read
  const std::string third = "end";
  for (const Protocol& protocol : protocols) {
    const auto wire = [&](std::string bytes) {
      if (protocol.inverts) {
        for (char& c : bytes) c = static_cast<char>(~c);
      }
      return bytes;
    };
    // The second frame's length is cut after `cut` bytes; the first piece goes with the first
    // message, the rest only once that message has been read.
    for (size_t cut = 0; cut <= 8; ++cut) {
      SCOPED_TRACE(std::string(protocol.name) + " protocol, length cut after " +
                   std::to_string(cut));
      PipeFed pipe(true, protocol.make());
      const std::string length = Length(second.size());
      pipe.Feed(wire(Frame(first) + length.substr(0, cut)));
      EXPECT_EQ(Receive(pipe.channel(), first.size()), first);
      pipe.Feed(wire(length.substr(cut) + second + Frame(third)));
      EXPECT_TRUE(Receive(pipe.channel(), second.size()) == second);
      EXPECT_EQ(Receive(pipe.channel(), third.size()), third);
      pipe.CloseWriter();
      EXPECT_EQ(Receive(pipe.channel(), 1), "");
    }
  }
}

TEST_F(ChannelTest, ThreadedReadHeaderWaitsForAMessageAndTellsWhatIsLeftWithoutTouchingTheInput) {
  const std::string first = SaltedPattern(3000, 4);
  const std::string second = SaltedPattern(5000, 5);
  PipeFed pipe;
  IDataChannel& channel = pipe.channel();
  std::future<ioSize> waiting =
      std::async(std::launch::async, [&] { return channel.ReadHeader(); });
  EXPECT_EQ(waiting.wait_for(kQuiet), std::future_status::timeout) << "returned with no message";
  pipe.Feed(Frame(first) + Frame(second));
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get(), first.size());
  EXPECT_EQ(channel.ReadHeader(), first.size()) << "it consumes nothing";
  EXPECT_EQ(Receive(channel, 1000), first.substr(0, 1000));
  EXPECT_EQ(channel.ReadHeader(), 2000u) << "what is left of the message";
  // The kernel's count of the bytes in the pipe: the worker takes the next length and no byte of
  // its body, and ReadHeader takes none.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (pipe.Unread() != second.size() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(StaysFalse([&] { return pipe.Unread() != second.size(); }));
  EXPECT_EQ(Receive(channel, 2000), first.substr(1000));
  EXPECT_EQ(channel.ReadHeader(), second.size());
  EXPECT_TRUE(Receive(channel, second.size()) == second);
  pipe.CloseWriter();
  EXPECT_EQ(channel.ReadHeader(), 0u) << "the worker has ended and nothing is left";
  EXPECT_EQ(channel.ReadHeader(), 0u);
}

TEST_F(ChannelTest, AReadHeaderLoopReadsMessagesOfAnySize) {
  const std::vector<size_t> sizes = {1, 7, 1024, 1025, 70000, 3 << 20, 2, (1 << 20) + 3};
  std::string frames;
  for (size_t i = 0; i < sizes.size(); ++i) {
    frames += Frame(SaltedPattern(sizes[i], static_cast<unsigned>(i)));
  }
  std::string sent;
  SP<IDataChannel> channel = OverStrings(&frames, &sent);
  std::vector<std::string> received;
  std::string message;
  while (const ioSize size = channel->ReadHeader()) {
    message.resize(size);
    ASSERT_EQ(channel->Read(reinterpret_cast<uint8_t*>(message.data()), size), size);
    received.push_back(message);
  }
  ASSERT_EQ(received.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(received[i] == SaltedPattern(sizes[i], static_cast<unsigned>(i)))
        << "message " << i;
  }
}

// The kernel's scheduling state of thread tid of this process ('R', 'S', ...), or 0.
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');  // the name in parentheses may hold spaces
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : 0;
}

// Whether every thread of tids is asleep in the kernel at once, within kPatience.
bool AwaitAsleep(const std::vector<pid_t>& tids) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (std::all_of(tids.begin(), tids.end(), [](pid_t tid) { return ThreadState(tid) == 'S'; })) {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

TEST_F(ChannelTest, ReadersAsleepWhenAMessageArrivesPassTheWakeUpOnWhileBytesAreLeft) {
  // Each reader makes one call: Read of a size, or ReadHeader. All are asleep in the kernel when
  // the message arrives; every reader that asks for bytes must get them while the message is still
  // there, without anybody's help. Readers that leave the message alone may sleep on until the
  // input ends.
  constexpr size_t kHeader = ~size_t{0};
  struct Case {
    size_t message;
    std::vector<size_t> reads;
  };
  const Case cases[] = {
      {10, {5, 5}},       {10, {3, 3, 4}},     {10, {0, 10}},
      {10, {0, 0, 4, 6}}, {10, {kHeader, 10}}, {3000, {kHeader, 1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.reads) + " of " + std::to_string(c.message));
    PipeFed pipe;
    IDataChannel& channel = pipe.channel();
    const std::string message = SaltedPattern(c.message, 6);
    std::vector<std::promise<pid_t>> started(c.reads.size());
    std::vector<std::future<std::string>> readers;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      readers.push_back(std::async(std::launch::async, [&, i] {
        started[i].set_value(gettid());
        if (c.reads[i] == kHeader) return std::to_string(channel.ReadHeader());
        return Receive(channel, c.reads[i]);
      }));
    }
    // Declared after the readers: on a failure, the end of the input releases them first.
    struct EndInput {
      PipeFed& pipe;
      ~EndInput() { pipe.CloseWriter(); }
    } endInput{pipe};
    std::vector<pid_t> tids;
    for (std::promise<pid_t>& tid : started) tids.push_back(tid.get_future().get());
    ASSERT_TRUE(AwaitAsleep(tids));
    pipe.Feed(Frame(message));
    std::vector<std::string> pieces(c.reads.size());
    size_t handedOut = 0;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      if (c.reads[i] == 0 || c.reads[i] == kHeader) continue;
      ASSERT_EQ(readers[i].wait_for(kPatience), std::future_status::ready)
          << "reader " << i << " slept on while the message was there";
      pieces[i] = readers[i].get();
      EXPECT_EQ(pieces[i].size(), c.reads[i]);
      handedOut += pieces[i].size();
    }
    EXPECT_EQ(handedOut, message.size());
    // Each piece is the part of the message at some offset; together they cover it once.
    std::string sorted;
    std::vector<size_t> order;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (!pieces[i].empty()) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return message.find(pieces[a]) < message.find(pieces[b]);
    });
    for (const size_t i : order) sorted += pieces[i];
    EXPECT_TRUE(sorted == message);
    pipe.CloseWriter();
    for (size_t i = 0; i < c.reads.size(); ++i) {
      if (c.reads[i] != 0 && c.reads[i] != kHeader) continue;
      ASSERT_EQ(readers[i].wait_for(kPatience), std::future_status::ready);
      const std::string got = readers[i].get();
      if (c.reads[i] == 0) {
        EXPECT_EQ(got, "");
      } else {
        // What was left when it woke, or 0 if the others had taken it all and the input ended.
        EXPECT_LE(std::stoull(got), c.message);
      }
    }
  }
}

TEST_F(ChannelTest, ManyReadersTakingPiecesAtOnceGetEveryByteOnceAndInOrder) {
  // Each 4-byte word names its message and its place there; every read asks for whole words, so
  // each word goes whole to one reader. Readers mix Reads of any size, Reads of 0, ReadHeader and
  // IsDataAvaliable, while a writer feeds the frames as they come.
  constexpr int kReaders = 4;
  constexpr uint32_t kMessages = 1500;
  constexpr uint32_t kMostWords = 600;
  std::mt19937 random(20261226);
  std::vector<uint32_t> words(kMessages);
  std::string frames;
  for (uint32_t m = 0; m < kMessages; ++m) {
    words[m] = 1 + random() % kMostWords;
    std::string body(words[m] * 4, '\0');
    for (uint32_t w = 0; w < words[m]; ++w) {
      const uint32_t word = m << 12 | w;
      std::memcpy(&body[w * 4], &word, 4);
    }
    frames += Frame(body);
  }
  PipeFed pipe;
  IDataChannel& channel = pipe.channel();
  std::vector<std::future<std::vector<uint32_t>>> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(std::async(std::launch::async, [&channel, r] {
      std::mt19937 mine(r);
      std::vector<uint32_t> got;
      std::vector<uint32_t> buffer(kMostWords);
      for (;;) {
        const uint32_t op = mine() % 8;
        if (op == 0) {
          EXPECT_EQ(channel.ReadHeader() % 4, 0u);
          continue;
        }
        if (op == 1) {
          (void)channel.IsDataAvaliable();
          continue;
        }
        const ioSize want = op == 2 ? 0 : 4 * (1 + mine() % kMostWords);
        const ioSize n = channel.Read(reinterpret_cast<uint8_t*>(buffer.data()), want);
        if (want != 0 && n == 0) return got;
        EXPECT_EQ(n % 4, 0u);
        // One piece is consecutive words of one message.
        for (ioSize i = 1; i < n / 4; ++i) EXPECT_EQ(buffer[i], buffer[i - 1] + 1);
        got.insert(got.end(), buffer.begin(), buffer.begin() + n / 4);
      }
    }));
  }
  pipe.Feed(frames);
  pipe.CloseWriter();
  std::vector<std::vector<int>> seen(kMessages);
  for (uint32_t m = 0; m < kMessages; ++m) seen[m].assign(words[m], 0);
  for (auto& reader : readers) {
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    for (const uint32_t word : reader.get()) {
      const uint32_t m = word >> 12;
      const uint32_t w = word & 0xFFF;
      ASSERT_TRUE(m < kMessages && w < words[m]) << word;
      ++seen[m][w];
    }
  }
  for (uint32_t m = 0; m < kMessages; ++m) {
    ASSERT_EQ(std::count(seen[m].begin(), seen[m].end(), 1), words[m]) << "message " << m;
  }
}

TEST_F(ChannelTest, AReaderGetsTheMessageInTheBufferThatTheInputFilledWithoutACopy) {
  // An input that notes where it put the bytes of each Read. The handler, called once a message
  // is published and before anybody reads it, reverses the bytes there: the reader sees them
  // reversed only if the message it reads is the very buffer that the input filled.
  // Nothing is handed out before Open, so that the handler is in place for the first message.
  class NotingInput final : public StreamObject<IByteDataInput> {
   public:
    explicit NotingInput(std::string bytes) : bytes_(std::move(bytes)) {}
    void Open() { opened_.set_value(); }
    ioSize Read(uint8_t* buffer, ioSize size) override {
      if (position_ == 0) opened_.get_future().wait();
      const ioSize count = std::min<ioSize>(size, bytes_.size() - position_);
      std::memcpy(buffer, bytes_.data() + position_, count);
      position_ += count;
      last_ = buffer;
      return count;
    }
    uint8_t* last() const { return last_; }

   private:
    const std::string bytes_;
    std::promise<void> opened_;
    size_t position_ = 0;
    uint8_t* last_ = nullptr;  // only touched on the worker thread
  };
  class Reversing final : public IDataAvailableHandler {
   public:
    explicit Reversing(const NotingInput& input) : input_(input) {}
    void OnDataAvailable(ioSize size) override {
      std::reverse(input_.last(), input_.last() + size);
    }

   private:
    const NotingInput& input_;
  };
  // Large and small in turn, so that each buffer goes back and forth between worker and readers.
  const std::vector<std::string> messages = {SaltedPattern(3000, 1), "abc", SaltedPattern(70000, 2),
                                             "de", SaltedPattern(5000, 3)};
  std::string frames;
  for (const std::string& m : messages) frames += Frame(m);
  SP<NotingInput> input(new NotingInput(frames));
  Reversing reversing(*input);
  std::string sent;
  SP<IDataChannel> channel =
      CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
  channel->SetDataAvailableHandler(&reversing);
  input->Open();
  for (const std::string& m : messages) {
    EXPECT_TRUE(Receive(*channel, m.size()) == std::string(m.rbegin(), m.rend())) << m.size();
  }
  EXPECT_EQ(Receive(*channel, 1), "");
  channel->SetDataAvailableHandler(nullptr);
}

// ---- The handler ---------------------------------------------------------------------------

TEST_F(ChannelTest, TheHandlerHearsOfEachMessageOnceOnTheWorkerThreadWhenItIsReadable) {
  const std::vector<std::string> messages = {"hello", "x", SaltedPattern(3000), "y"};
  RecordingHandler handler;
  PipeFed pipe;
  IDataChannel& channel = pipe.channel();
  channel.SetDataAvailableHandler(&handler);
  for (const std::string& m : messages) pipe.Feed(Frame(m));
  for (size_t i = 0; i < messages.size(); ++i) {
    ASSERT_TRUE(handler.AwaitCalls(i + 1));
    EXPECT_EQ(handler.SizeOf(i), messages[i].size());
    EXPECT_TRUE(channel.IsDataAvaliable()) << "told before the message could be read";
    EXPECT_TRUE(Receive(channel, messages[i].size()) == messages[i]);
  }
  pipe.CloseWriter();
  EXPECT_EQ(Receive(channel, 1), "");
  EXPECT_EQ(handler.Sizes(), (std::vector<ioSize>{5, 1, 3000, 1})) << "not told of the end";
  const std::vector<std::thread::id> threads = handler.Threads();
  for (const std::thread::id id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads[0]) << "all calls come from the one worker";
  }
  channel.SetDataAvailableHandler(nullptr);
}

TEST_F(ChannelTest, AHandlerRegisteredAfterAMessageArrivedIsNotToldOfIt) {
  RecordingHandler handler;
  PipeFed pipe;
  IDataChannel& channel = pipe.channel();
  pipe.Feed(Frame("early"));
  uint8_t none = 0;
  ASSERT_EQ(channel.Read(&none, 0), 0u);
  channel.SetDataAvailableHandler(&handler);
  EXPECT_TRUE(channel.IsDataAvaliable());
  EXPECT_EQ(Receive(channel, 5), "early");
  pipe.Feed(Frame("later!"));
  ASSERT_TRUE(handler.AwaitCalls(1));
  EXPECT_EQ(Receive(channel, 6), "later!");
  EXPECT_EQ(handler.Sizes(), std::vector<ioSize>{6});
  channel.SetDataAvailableHandler(nullptr);
}

TEST_F(ChannelTest, NoCallReachesAHandlerOnceItsRemovalHasReturned) {
  // A reader consumes a stream of messages while this thread registers handler after handler and
  // removes each once it has been called: a call still running when the removal returns, or one
  // made afterwards, shows in `overlapping` or `late`.
  constexpr size_t kMessages = 20000;
  class CountingHandler : public IDataAvailableHandler {
   public:
    void OnDataAvailable(ioSize) override {
      inside = true;
      if (removed) ++late;
      std::this_thread::yield();  // widens the window in which a removal could overlap the call
      ++calls;
      inside = false;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> removed{false};
    std::atomic<int> calls{0};
    std::atomic<int> late{0};
  };
  std::string frames;
  for (size_t i = 0; i < kMessages; ++i)
    frames += Frame(SaltedPattern(16, static_cast<unsigned>(i)));
  std::vector<CountingHandler> handlers(kMessages);
  std::string sent;
  SP<IDataChannel> channel = OverStrings(&frames, &sent);
  std::atomic<size_t> intact{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (size_t i = 0; i < kMessages; ++i) {
      if (Receive(*channel, 16) == SaltedPattern(16, static_cast<unsigned>(i))) ++intact;
    }
    done = true;
  });
  size_t used = 0;
  int overlapping = 0;
  for (; used < handlers.size() && !done; ++used) {
    CountingHandler& handler = handlers[used];
    channel->SetDataAvailableHandler(&handler);
    while (handler.calls == 0 && !done) std::this_thread::yield();
    channel->SetDataAvailableHandler(nullptr);
    handler.removed = true;
    if (handler.inside) ++overlapping;
  }
  reader.join();
  int calls = 0;
  int late = 0;
  for (const CountingHandler& handler : handlers) {
    calls += handler.calls;
    late += handler.late;
  }
  EXPECT_EQ(intact, kMessages);
  EXPECT_EQ(overlapping, 0);
  EXPECT_EQ(late, 0);
  EXPECT_GT(calls, 0);
  EXPECT_LE(calls, static_cast<int>(kMessages));
  std::printf("%zu handlers registered and removed, %d calls\n", used, calls);
}

// ---- Direct mode ---------------------------------------------------------------------------

TEST(CommunicationChannel, DirectModeReadsAHeaderThenTheBytesAndNeverCallsTheHandler) {
  const std::string big = SaltedPattern(3000, 3);
  const std::string input = Frame("first") + Frame(big) + Length(7).substr(0, 3);
  std::string sent;
  RecordingHandler handler;
  SP<IDataChannel> channel = OverStrings(&input, &sent, false);
  channel->SetDataAvailableHandler(&handler);
  EXPECT_FALSE(channel->IsDataAvaliable());
  EXPECT_EQ(channel->ReadHeader(), 5u);
  EXPECT_EQ(Receive(*channel, 5), "first");
  EXPECT_FALSE(channel->IsDataAvaliable());
  EXPECT_EQ(channel->ReadHeader(), 3000u);
  EXPECT_TRUE(Receive(*channel, 3000) == big);
  EXPECT_EQ(channel->ReadHeader(), 0u) << "only 3 of the 8 length bytes";
  EXPECT_EQ(channel->ReadHeader(), 0u) << "at the end";
  EXPECT_FALSE(channel->IsDataAvaliable());
  EXPECT_TRUE(handler.Sizes().empty());
  channel->SetDataAvailableHandler(nullptr);
}

// ---- The end of the worker -----------------------------------------------------------------

TEST_F(ChannelTest, TheWorkerEndsAtTheInputsEndOrAZeroLengthAndTheChannelStaysUsable) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> messages;
    size_t consumed;  // how far the worker read the input
  };
  const std::string tail = Frame("abc") + Length(0);
  const Case cases[] = {
      {"empty input", "", {}, 0},
      {"inside the length", Length(10).substr(0, 3), {}, 3},
      {"inside the body", Length(10) + "abcd", {}, 12},
      {"after a frame", Frame("abcdefghij") + Length(5).substr(0, 5), {"abcdefghij"}, 23},
      {"zero length", tail + Frame("def"), {"abc"}, tail.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexlar_test::LogCapture log;
    std::string sent;
    SP<IDataInput> input = DataInputString::Create(&c.input);
    SP<IDataChannel> channel =
        CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
    for (const std::string& m : c.messages) EXPECT_EQ(Receive(*channel, m.size()), m);
    EXPECT_EQ(Receive(*channel, 10), "") << "a message that never came";
    EXPECT_EQ(Receive(*channel, 10), "") << "and the worker stays ended";
    EXPECT_FALSE(channel->IsDataAvaliable());
    EXPECT_EQ(input->GetPosition(), c.consumed);
    EXPECT_EQ(Send(*channel, "reply"), 5u);
    EXPECT_EQ(sent, Frame("reply"));
    channel.reset();
    EXPECT_TRUE(ChannelLog(log).empty()) << "an ordinary end is silent";
  }
}

constexpr const char* kEndedOnAnException = "ERROR: The channel's worker ended on an exception: ";

TEST_F(ChannelTest,
       AnInputThatThrowsEndsTheWorkerWithOneErrorLineAndWriteCancelAndDestructionWork) {
  struct Case {
    const char* name;
    std::string input;
    std::function<void()> end;
    std::vector<std::string> messages;
    std::string log;
  };
  const Case cases[] = {
      {"runtime_error after a message",
       Frame("first"),
       [] { throw std::runtime_error("input failed"); },
       {"first"},
       std::string(kEndedOnAnException) + "input failed"},
      {"bad_alloc inside a body",
       Length(10) + "abc",
       [] { throw std::bad_alloc(); },
       {},
       std::string(kEndedOnAnException) + std::bad_alloc().what()},
      {"a non-standard exception at once",
       "",
       [] { throw 42; },
       {},
       std::string(kEndedOnAnException) + "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexlar_test::LogCapture log;
    std::string sent;
    SP<ScriptedInput> input(new ScriptedInput(c.input, {}, Ok(1024), Throw(c.end)));
    SP<IDataChannel> channel =
        CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
    for (const std::string& m : c.messages) EXPECT_EQ(Receive(*channel, m.size()), m);
    EXPECT_EQ(Receive(*channel, 10), "");
    EXPECT_FALSE(channel->IsDataAvaliable());
    EXPECT_EQ(Send(*channel, "still here"), 10u);
    EXPECT_EQ(sent, Frame("still here"));
    static_cast<IByteDataInput&>(*channel).Cancel();
    EXPECT_EQ(input->cancels(), 1);
    channel.reset();
    EXPECT_EQ(ChannelLog(log), std::vector<std::string>{c.log});
  }
}

TEST_F(ChannelTest, AHandlerThatThrowsEndsTheWorkerWithOneErrorLine) {
  struct NotAStandardException {};
  class ThrowingHandler : public IDataAvailableHandler {
   public:
    explicit ThrowingHandler(std::function<void()> fail) : fail_(std::move(fail)) {}
    void OnDataAvailable(ioSize) override {
      ++calls;
      fail_();
    }
    std::atomic<int> calls{0};

   private:
    const std::function<void()> fail_;
  };
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string log;
  };
  const Case cases[] = {
      {"logic_error", [] { throw std::logic_error("handler failed"); },
       std::string(kEndedOnAnException) + "handler failed"},
      {"a non-standard exception", [] { throw NotAStandardException(); },
       std::string(kEndedOnAnException) + "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexlar_test::LogCapture log;
    ThrowingHandler handler(c.fail);
    {
      PipeFed pipe;
      pipe.channel().SetDataAvailableHandler(&handler);
      pipe.Feed(Frame("first") + Frame("second"));
      // Destroying the channel sooner could interrupt the worker before it read the frame.
      EXPECT_TRUE(log.WaitFor(
          [](const std::vector<vexlar_test::LogLine>& lines) {
            return std::any_of(lines.begin(), lines.end(), [](const vexlar_test::LogLine& line) {
              return line.file == kChannelFile;
            });
          },
          kPatience));
      EXPECT_EQ(Send(pipe.channel(), "still here"), 10u);
      EXPECT_EQ(Receive(pipe.channel(), 5), "first") << "the message told of stays readable";
      EXPECT_EQ(Receive(pipe.channel(), 1), "");
    }
    EXPECT_EQ(handler.calls, 1) << "the worker stopped at the handler's exception";
    EXPECT_EQ(ChannelLog(log), std::vector<std::string>{c.log});
  }
}

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:"), or -1.
long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      long kb = -1;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

TEST_F(ChannelTest, HugeAnnouncedLengthsCostOnlyTheBytesThatArrive) {
  // Each length is followed by 10 bytes and the end of the input. The child's peak resident size
  // may grow by a little more than the 1 MiB piece the body grows by, never by the announced size.
  constexpr long kAllowedGrowthKb = 32 * 1024;
  for (const uint64_t announced : {uint64_t{1} << 30, uint64_t{1} << 62, ~uint64_t{0}}) {
    SCOPED_TRACE(announced);
    const vexlar_test::ChildResult result = vexlar_test::RunInChild(
        [announced] {
          std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak at the current size
          const long before = StatusKb("VmRSS:");
          const std::string input = Length(announced) + "0123456789";
          std::string sent;
          SP<IDataChannel> channel = OverStrings(&input, &sent);
          uint8_t byte = 0;
          CHILD_CHECK(channel->Read(&byte, 1) == 0);
          CHILD_CHECK(!channel->IsDataAvaliable());
          channel.reset();
          const long peak = StatusKb("VmHWM:");
          std::fprintf(stderr, "announced %llu: resident %ld kB before, peak %ld kB\n",
                       static_cast<unsigned long long>(announced), before, peak);
          CHILD_CHECK(before > 0 && peak > 0);
          CHILD_CHECK(peak - before < kAllowedGrowthKb);
          return 0;
        },
        kPatience);
    EXPECT_TRUE(result.ok()) << result.Describe();
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEXLAR_CHANNEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEXLAR_CHANNEL_SANITIZED 1
#endif
#endif

TEST_F(ChannelTest, ReceivingFromAHostilePeerCostsAtMostAQuarterMoreThanTheMessagePlusOneMiB) {
#ifdef VEXLAR_CHANNEL_SANITIZED
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide what the channel costs";
#endif
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr uint64_t kBig = uint64_t{256} << 20;
  // The peer sends a greeting, then announces a length and sends so many bytes (a whole number of
  // pieces, or fewer than one), `messages` frames so, and closes. The receiver reads the greeting,
  // so that what its channel and worker need whatever the messages is in place, then each complete
  // message to its end; its peak resident memory from the greeting on is what receiving cost.
  struct Case {
    const char* name;
    uint64_t announced;
    uint64_t sent;
    int messages;
  };
  const Case cases[] = {
      {"2^62 announced, 10 sent", uint64_t{1} << 62, 10, 1},
      {"2^40 announced, 256 MiB sent", uint64_t{1} << 40, kBig, 1},
      {"two messages of 256 MiB", kBig, kBig, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexlar_test::TempDir dir;
    vexlar_test::Fifo fifo(dir.File("hostile"));
    // The bytes of piece k: a stamp of k, then the same pattern, so the receiver checks with
    // memcmp.
    std::vector<uint8_t> pattern(kPiece);
    for (size_t i = 0; i < kPiece; ++i) pattern[i] = static_cast<uint8_t>(i * 131 + 7);
    vexlar_test::ChildProcess peer([&] {
      const int fd = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
      CHILD_CHECK(fd >= 0);
      CHILD_CHECK(WriteAll(fd, Frame("hello")));
      for (int m = 0; m < c.messages; ++m) {
        CHILD_CHECK(WriteAll(fd, Length(c.announced)));
        for (uint64_t done = 0; done < c.sent; done += kPiece) {
          const uint64_t k = done / kPiece;
          std::memcpy(pattern.data(), &k, sizeof k);
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, c.sent - done));
          CHILD_CHECK(WriteAll(fd, std::string(pattern.begin(), pattern.begin() + n)));
        }
      }
      return 0;
    });
    const KillOnExit guard(peer);
    const vexlar_test::ChildResult result = vexlar_test::RunInChild(
        [&] {
          FLAGS_minloglevel = google::GLOG_WARNING;
          std::vector<uint8_t> piece(kPiece);
          std::string sent;
          SP<IByteDataInput> input = DataInputPipe::Create(
              fifo.path(), std::make_unique<ByteDataInputDefaultProtocol>(), false, 64 << 10);
          SP<IDataChannel> channel =
              CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
          input.reset();
          CHILD_CHECK(channel->ReadHeader() == 5 && channel->Read(piece.data(), 5) == 5);
          std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
          const long before = StatusKb("VmRSS:");
          int complete = 0;
          while (const ioSize size = channel->ReadHeader()) {
            CHILD_CHECK(size == c.sent && size % kPiece == 0);
            for (uint64_t k = 0; k < size / kPiece; ++k) {
              CHILD_CHECK(channel->Read(piece.data(), kPiece) == kPiece);
              uint64_t stamp = ~k;
              std::memcpy(&stamp, piece.data(), sizeof stamp);
              CHILD_CHECK(stamp == k);
              CHILD_CHECK(std::memcmp(piece.data() + 8, pattern.data() + 8, kPiece - 8) == 0);
            }
            ++complete;
          }
          const long peak = StatusKb("VmHWM:");
          channel.reset();
          const long allowed = static_cast<long>(c.sent / 1024 * 5 / 4) + 1024;
          std::fprintf(stderr,
                       "%s: resident %ld kB before, peak %ld kB, %ld kB more (allowed %ld)\n",
                       c.name, before, peak, peak - before, allowed);
          CHILD_CHECK(before > 0 && peak > 0);
          CHILD_CHECK(complete == (c.announced == c.sent ? c.messages : 0));
          CHILD_CHECK(peak - before <= allowed);
          return 0;
        },
        std::chrono::seconds(120));
    EXPECT_TRUE(result.ok()) << result.Describe();
    EXPECT_TRUE(peer.Wait(kPatience).ok());
  }
}

// ---- Destruction and Cancel ----------------------------------------------------------------

TEST_F(ChannelTest, DestructionReleasesAWorkerWaitingForAReaderOrInACancellableRead) {
  {
    SCOPED_TRACE("a message nobody read");
    const std::string input = Frame("unread") + Frame("never");
    std::string sent;
    SP<IDataChannel> channel = OverStrings(&input, &sent);
    uint8_t none = 0;
    ASSERT_EQ(channel->Read(&none, 0), 0u);
    std::future<void> gone = std::async(std::launch::async, [&] { channel.reset(); });
    EXPECT_EQ(gone.wait_for(kPatience), std::future_status::ready);
  }
  {
    SCOPED_TRACE("a read that only Cancel ends");
    SP<CancellableInput> input(new CancellableInput);
    std::string sent;
    SP<IDataChannel> channel =
        CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
    ASSERT_TRUE(input->AwaitReading());
    std::future<void> gone = std::async(std::launch::async, [&] { channel.reset(); });
    EXPECT_EQ(gone.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(input->Cancelled());
  }
}

TEST_F(ChannelTest, CancelCancelsTheInputAndLeavesTheOutputAlone) {
  SP<CancellableInput> input(new CancellableInput);
  std::string sent;
  SP<IDataChannel> channel =
      CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
  ASSERT_TRUE(input->AwaitReading());
  SP<IByteDataOutput> asOutput = channel;
  asOutput->Cancel();  // the same operation through the output's interface
  EXPECT_TRUE(input->Cancelled());
  EXPECT_EQ(Receive(*channel, 1), "") << "the cancelled read delivered nothing: the worker ended";
  EXPECT_EQ(Send(*channel, "after"), 5u);
  EXPECT_EQ(sent, Frame("after"));
}

TEST_F(ChannelTest, AHandlerThatReleasesTheLastReferenceEndsTheProcessWithOneErrorLine) {
  // The child's stderr goes to a file, where glog writes its ERROR lines.
  vexlar_test::TempDir dir;
  const std::string errors = dir.File("stderr");
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        CHILD_CHECK(file >= 0 && dup2(file, STDERR_FILENO) == STDERR_FILENO);
        google::SetStderrLogging(google::GLOG_ERROR);
        class Releasing final : public IDataAvailableHandler {
         public:
          void OnDataAvailable(ioSize) override { channel.reset(); }
          SP<IDataChannel> channel;  // the only reference
        };
        int fds[2];
        CHILD_CHECK(pipe2(fds, O_CLOEXEC) == 0);
        std::string sent;
        Releasing handler;
        handler.channel = CommunicationChannel::Create(
            DataInputPipe::Create(PipeHandleFromDescriptor(fds[0]),
                                  std::make_unique<ByteDataInputDefaultProtocol>()),
            DataOutputString::Create(&sent), true);
        handler.channel->SetDataAvailableHandler(&handler);
        CHILD_CHECK(WriteAll(fds[1], Frame("last")));
        for (;;) pause();  // the worker ends the process
      },
      kPatience);
  EXPECT_FALSE(result.timed_out) << "the destruction on the worker hung";
  EXPECT_EQ(result.term_signal, SIGABRT) << result.Describe();
  std::ifstream file(errors);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0][0], 'E') << lines[0];
  const std::string expected = "CommunicationChannel.cpp:";
  EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
  const std::string text =
      "] The channel was destroyed on its own worker thread (its last reference was released in "
      "the data-available handler): ending the process";
  EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), text.size())), text);
}

// A peer process that opens `fifo` for writing and writes nothing; it exits once the write end of
// `orders` is closed.
int SilentFifoPeer(const std::string& fifo, int orders) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  CHILD_CHECK(fd >= 0);
  char order = 0;
  while (read(orders, &order, 1) == 1) {
  }
  return 0;
}

TEST_F(ChannelTest, OverANamedPipeDestructionReturnsWhileThePeerStaysSilent) {
  vexlar_test::TempDir dir;
  vexlar_test::Fifo fifo(dir.File("to-channel"));
  int orders[2];
  ASSERT_EQ(pipe2(orders, O_CLOEXEC), 0);
  vexlar_test::ChildProcess peer([&] {
    close(orders[1]);
    return SilentFifoPeer(fifo.path(), orders[0]);
  });
  close(orders[0]);
  vexlar_test::LogCapture log;
  std::string sent;
  SP<IDataChannel> channel = CommunicationChannel::Create(DataInputPipe::Create(fifo.path(), false),
                                                          DataOutputString::Create(&sent), true);
  const KillOnExit guard(peer);
  // The pipe traces each read just before the system call: then the worker is inside it.
  ASSERT_TRUE(log.WaitFor(
      [](const std::vector<vexlar_test::LogLine>& lines) {
        return std::any_of(lines.begin(), lines.end(), [](const vexlar_test::LogLine& line) {
          return line.text == "Trying to read 8 bytes from the input pipe";
        });
      },
      kPatience));
  std::promise<void> destroyed;
  std::future<void> gone = destroyed.get_future();
  std::thread destroyer([&] {
    channel.reset();
    destroyed.set_value();
  });
  // The destructor cancels the input, which ends the worker's read though the peer never writes.
  EXPECT_EQ(gone.wait_for(kPatience), std::future_status::ready);
  close(orders[1]);  // the peer, still holding the FIFO, exits now
  destroyer.join();
  const vexlar_test::ChildResult result = peer.Wait(kPatience);
  EXPECT_TRUE(result.ok()) << result.Describe();
}

// ---- Ending between two processes ----------------------------------------------------------

// The longest that letting a channel go may take in the tests below, whatever its peer does.
constexpr auto kBoundedDestruction = 1s;

// What carries a channel between this process and a peer: two FIFOs, or one duplex pipe.
enum class Transport { kFifos, kDuplex };

const char* Describe(Transport transport) {
  return transport == Transport::kFifos ? "two FIFOs" : "a duplex pipe";
}

// The names of one link between two processes, made in dir (the FIFOs made at once, the duplex
// pipe's socket by its listener); name tells links apart within one dir.
class Link {
 public:
  Link(const vexlar_test::TempDir& dir, Transport transport, const std::string& name)
      : transport_(transport), first_(dir.File(name + "-1")), second_(dir.File(name + "-2")) {
    if (transport_ == Transport::kFifos) {
      toPeer_ = std::make_unique<vexlar_test::Fifo>(first_);
      fromPeer_ = std::make_unique<vexlar_test::Fifo>(second_);
    }
  }

  // The channel of one side: this process's (the duplex pipe's listener) or the peer's. Each side
  // opens the FIFO that carries the first process's frames first, so the two opens meet.
  SP<IDataChannel> Open(bool peer, bool threaded = true) const {
    if (transport_ == Transport::kDuplex) {
      unsigned long size = 0;
      SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(
          first_, std::make_unique<ByteDataInputDefaultProtocol>(),
          std::make_unique<ByteDataOutputDefaultProtocol>(), !peer, size, kPatience);
      return CommunicationChannel::Create(duplex, duplex, threaded);
    }
    SP<IByteDataInput> input;
    SP<IByteDataOutput> output;
    if (peer) {
      input = DataInputPipe::Create(first_, false);
      output = DataOutputPipe::Create(second_, false);
    } else {
      output = DataOutputPipe::Create(first_, false);
      input = DataInputPipe::Create(second_, false);
    }
    return CommunicationChannel::Create(input, output, threaded);
  }

 private:
  Transport transport_;
  std::string first_;
  std::string second_;
  std::unique_ptr<vexlar_test::Fifo> toPeer_;
  std::unique_ptr<vexlar_test::Fifo> fromPeer_;
};

// How long channel.reset() took.
std::chrono::steady_clock::duration TimeRelease(SP<IDataChannel>& channel) {
  const auto start = std::chrono::steady_clock::now();
  channel.reset();
  return std::chrono::steady_clock::now() - start;
}

// Waits until process pid is stopped, as the kernel tells it; false after kPatience.
bool AwaitStopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T') return true;
    std::this_thread::yield();
  }
  return false;
}

TEST_F(ChannelTest, DestructionReturnsAtOnceWhenThePeerIsSilentStoppedOrKilled) {
  const QuietLog quiet;
  enum class Peer { kSilent, kStopped, kKilled };
  const std::pair<Peer, const char*> peers[] = {{Peer::kSilent, "silent"},
                                                {Peer::kStopped, "stopped with SIGSTOP"},
                                                {Peer::kKilled, "killed"}};
  for (const Transport transport : {Transport::kFifos, Transport::kDuplex}) {
    for (const auto& [behaviour, name] : peers) {
      SCOPED_TRACE(std::string(name) + " peer over " + Describe(transport));
      vexlar_test::TempDir dir;
      const Link link(dir, transport, "link");
      // The peer says it is there, then holds its channel and writes nothing more.
      vexlar_test::ChildProcess peer([&] {
        SP<IDataChannel> channel = link.Open(true);
        CHILD_CHECK(Send(*channel, "ready") == 5);
        for (;;) pause();
      });
      SP<IDataChannel> channel = link.Open(false);
      const KillOnExit guard(peer);
      ASSERT_EQ(Receive(*channel, 5), "ready");
      if (behaviour == Peer::kStopped) {
        peer.Kill(SIGSTOP);
        ASSERT_TRUE(AwaitStopped(peer.pid()));
      }
      if (behaviour == Peer::kKilled) {
        peer.Kill(SIGKILL);
        EXPECT_EQ(peer.Wait(kPatience).term_signal, SIGKILL);
      }
      const auto took = TimeRelease(channel);
      EXPECT_LT(took, kBoundedDestruction);
      std::printf("%s peer over %s: destroyed in %.3f ms\n", name, Describe(transport),
                  std::chrono::duration<double, std::milli>(took).count());
    }
  }
}

TEST_F(ChannelTest, TwoProcessesDestroyingTheirChannelsAtOnceBothReturnAtOnce) {
  // In each round both sides exchange a message, then one side tells the other through a pipe of
  // their own and destroys its channel at once, and the other destroys its own as soon as it hears.
  constexpr int kRounds = 100;
  const QuietLog quiet;
  for (const Transport transport : {Transport::kFifos, Transport::kDuplex}) {
    for (const bool thisFirst : {true, false}) {
      SCOPED_TRACE(std::string(thisFirst ? "this process" : "the peer") + " first, over " +
                   Describe(transport));
      vexlar_test::TempDir dir;
      std::chrono::steady_clock::duration worst{0};
      for (int round = 0; round < kRounds; ++round) {
        const Link link(dir, transport, "round" + std::to_string(round));
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        const int tell = thisFirst ? go[1] : go[0];  // this process's end
        const int hear = thisFirst ? go[0] : go[1];  // the peer's end
        vexlar_test::ChildProcess peer([&] {
          close(tell);
          SP<IDataChannel> channel = link.Open(true);
          CHILD_CHECK(Receive(*channel, 4) == "ping" && Send(*channel, "pong") == 4);
          char byte = 'g';
          CHILD_CHECK((thisFirst ? read(hear, &byte, 1) : write(hear, &byte, 1)) == 1);
          CHILD_CHECK(TimeRelease(channel) < kBoundedDestruction);
          return 0;
        });
        close(hear);
        SP<IDataChannel> channel = link.Open(false);
        const KillOnExit guard(peer);
        ASSERT_EQ(Send(*channel, "ping"), 4u);
        ASSERT_EQ(Receive(*channel, 4), "pong");
        char byte = 'g';
        ASSERT_EQ(thisFirst ? write(tell, &byte, 1) : read(tell, &byte, 1), 1);
        const auto took = TimeRelease(channel);
        close(tell);
        worst = std::max(worst, took);
        ASSERT_LT(took, kBoundedDestruction) << "round " << round;
        const vexlar_test::ChildResult result = peer.Wait(kPatience);
        ASSERT_TRUE(result.ok()) << "round " << round << ": " << result.Describe();
      }
      std::printf("%d rounds: the worst destruction here took %.3f ms\n", kRounds,
                  std::chrono::duration<double, std::milli>(worst).count());
    }
  }
}

TEST_F(ChannelTest, TwoProcessesThatLetTheirChannelsGoWithoutAGoodbyeBothExit) {
  // Both ends are peers of this process, and each returns as soon as its exchange is over: the
  // first has its worker waiting for more, the second lets its channel go with a message unread.
  const QuietLog quiet;
  for (const Transport transport : {Transport::kFifos, Transport::kDuplex}) {
    SCOPED_TRACE(Describe(transport));
    vexlar_test::TempDir dir;
    const Link link(dir, transport, "link");
    vexlar_test::ChildProcess first([&] {
      SP<IDataChannel> channel = link.Open(false);
      CHILD_CHECK(Send(*channel, "request") == 7 && Send(*channel, "one more") == 8);
      CHILD_CHECK(Receive(*channel, 5) == "reply");
      CHILD_CHECK(TimeRelease(channel) < kBoundedDestruction);
      return 0;
    });
    vexlar_test::ChildProcess second([&] {
      SP<IDataChannel> channel = link.Open(true);
      CHILD_CHECK(Receive(*channel, 7) == "request" && channel->ReadHeader() == 8);
      CHILD_CHECK(Send(*channel, "reply") == 5);
      CHILD_CHECK(TimeRelease(channel) < kBoundedDestruction);
      return 0;
    });
    const vexlar_test::ChildResult firstResult = first.Wait(kPatience);
    const vexlar_test::ChildResult secondResult = second.Wait(kPatience);
    EXPECT_TRUE(firstResult.ok()) << firstResult.Describe();
    EXPECT_TRUE(secondResult.ok()) << secondResult.Describe();
  }
}

TEST_F(ChannelTest, InDirectModeCancelReleasesAReadHeaderOrReadWaitingInAnotherThread) {
  const QuietLog quiet;
  for (const Transport transport : {Transport::kFifos, Transport::kDuplex}) {
    for (const bool header : {true, false}) {
      SCOPED_TRACE(std::string(header ? "ReadHeader" : "Read") + " over " + Describe(transport));
      vexlar_test::TempDir dir;
      const Link link(dir, transport, "link");
      vexlar_test::ChildProcess peer([&]() -> int {
        const SP<IDataChannel> channel = link.Open(true, false);
        for (;;) pause();  // holds its ends and writes nothing
      });
      SP<IDataChannel> channel = link.Open(false, false);
      const KillOnExit guard(peer);
      std::promise<pid_t> started;
      std::future<ioSize> waiting = std::async(std::launch::async, [&] {
        started.set_value(gettid());
        uint8_t bytes[8];
        return header ? channel->ReadHeader() : channel->Read(bytes, sizeof bytes);
      });
      ASSERT_TRUE(AwaitAsleep({started.get_future().get()}));
      static_cast<IByteDataInput&>(*channel).Cancel();
      ASSERT_EQ(waiting.wait_for(kBoundedDestruction), std::future_status::ready);
      EXPECT_EQ(waiting.get(), 0u);
      EXPECT_EQ(channel->ReadHeader(), 0u) << "receiving has ended for good";
    }
  }
}

TEST_F(ChannelTest, APeerThatClosesEndsTheWorkerAndDestructionIsImmediate) {
  vexlar_test::TempDir dir;
  vexlar_test::Fifo fifo(dir.File("to-channel"));
  vexlar_test::ChildProcess peer([&] {
    const int fd = open(fifo.path().c_str(), O_WRONLY | O_CLOEXEC);
    CHILD_CHECK(fd >= 0);
    CHILD_CHECK(WriteAll(fd, Frame("bye")));
    return 0;
  });
  std::string sent;
  SP<IDataChannel> channel = CommunicationChannel::Create(DataInputPipe::Create(fifo.path(), false),
                                                          DataOutputString::Create(&sent), true);
  EXPECT_EQ(Receive(*channel, 3), "bye");
  EXPECT_EQ(Receive(*channel, 3), "") << "the peer has gone";
  EXPECT_EQ(Send(*channel, "ok"), 2u);
  const auto start = std::chrono::steady_clock::now();
  channel.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(peer.Wait(kPatience).ok());
}

TEST_F(ChannelTest, ABoostThreadWithAnInterruptionPendingStillWaitsForTheWorkerWhenItDestroys) {
  // An input whose Read ends only when the test lets it, whatever Cancel does: the destructor must
  // then wait in its join, which is an interruption point of Boost's.
  class HeldInput final : public StreamObject<IByteDataInput> {
   public:
    ioSize Read(uint8_t*, ioSize) override {
      std::unique_lock<std::mutex> lock(mutex_);
      reading_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      return 0;
    }
    // Whether the worker came into Read: only then must the destructor wait for it.
    bool AwaitRead() {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, kPatience, [this] { return reading_; });
    }
    void Cancel() override {
      const std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
      changed_.notify_all();
    }
    bool AwaitCancel() {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, kPatience, [this] { return cancelled_; });
    }
    void Release() {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
      changed_.notify_all();
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reading_ = false;
    bool cancelled_ = false;
    bool released_ = false;
  };
  SP<HeldInput> input(new HeldInput);
  std::string sent;
  SP<IDataChannel> channel =
      CommunicationChannel::Create(input, DataOutputString::Create(&sent), true);
  ASSERT_TRUE(input->AwaitRead());
  std::promise<void> interrupted;
  std::atomic<bool> destroyed{false};
  boost::thread destroyer([&] {
    interrupted.get_future().wait();  // not an interruption point
    channel.reset();
    destroyed = true;
  });
  destroyer.interrupt();
  interrupted.set_value();
  ASSERT_TRUE(input->AwaitCancel());
  EXPECT_TRUE(StaysFalse([&] { return destroyed.load(); }))
      << "the destructor returned while its worker was still reading";
  input->Release();
  destroyer.join();
  EXPECT_TRUE(destroyed);
}

// ---- Waiting without burning the CPU ---------------------------------------------------------

// The CPU time of the calling thread.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A peer process sends frames of 64 bytes, 2 ms apart, into a pipe that a channel in the given mode
// receives. The CPU time per message, in microseconds, that the receiving threads spent once the
// first few messages were in: the reading thread's and, in threaded mode, the worker's, as its own
// clock reads each time it tells the handler of a message; -1 if a message went wrong.
double ReceivingCpuPerMessage(bool threaded) {
  constexpr int kWarmUp = 10;
  constexpr int kMeasured = 60;
  constexpr auto kSpacing = 2ms;
  class WorkerClock final : public IDataAvailableHandler {
   public:
    void OnDataAvailable(ioSize) override { at.push_back(ThreadCpuTime()); }
    std::vector<std::chrono::nanoseconds> at;  // read only after the worker has ended
  };
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  vexlar_test::ChildProcess peer([&] {
    close(ends[0]);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < kWarmUp + kMeasured; ++i) {
      next.tv_nsec += std::chrono::nanoseconds(kSpacing).count();
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
      }
      CHILD_CHECK(WriteAll(ends[1], Frame(SaltedPattern(64, static_cast<unsigned>(i)))));
    }
    return 0;
  });
  close(ends[1]);
  WorkerClock worker;
  std::chrono::nanoseconds reader{0};
  bool intact = true;
  std::string sent;
  {
    const QuietLog quiet;
    SP<IDataChannel> channel = CommunicationChannel::Create(
        DataInputPipe::Create(PipeHandleFromDescriptor(ends[0]),
                              std::make_unique<ByteDataInputDefaultProtocol>()),
        DataOutputString::Create(&sent), threaded);
    const KillOnExit guard(peer);
    channel->SetDataAvailableHandler(&worker);
    std::chrono::nanoseconds start{0};
    for (int i = 0; i < kWarmUp + kMeasured && intact; ++i) {
      if (i == kWarmUp) start = ThreadCpuTime();
      if (!threaded) intact = channel->ReadHeader() == 64;
      intact = intact && Receive(*channel, 64) == SaltedPattern(64, static_cast<unsigned>(i));
    }
    reader = ThreadCpuTime() - start;
    channel->SetDataAvailableHandler(nullptr);
    close(ends[0]);
    intact = peer.Wait(kPatience).ok() && intact;
  }
  // The worker's time over its last kMeasured messages (the first ones may come before the
  // handler is registered).
  if (threaded) {
    if (worker.at.size() <= static_cast<size_t>(kMeasured)) return -1;
    reader += worker.at.back() - worker.at[worker.at.size() - 1 - kMeasured];
  }
  return intact ? std::chrono::duration<double, std::micro>(reader).count() / kMeasured : -1;
}

TEST_F(ChannelTest, MessagesFarApartCostTheThreadedReceiverNoSpinning) {
  // Waits this long sleep at once: the worker and the reader then cost two thread wake-ups a
  // message where a direct reader costs one (some 4 to 10 times its CPU time, in every build).
  // Waits that spun to their limit would burn 100 us each on top, 30 to 50 times a direct one. The
  // direct channel is the yardstick because it slows down with the build (sanitizers) as the
  // threaded one does.
  const double direct = ReceivingCpuPerMessage(false);
  const double threaded = ReceivingCpuPerMessage(true);
  std::printf("CPU time per message: %.1f us direct, %.1f us threaded\n", direct, threaded);
  ASSERT_GT(direct, 0) << "the direct channel did not receive every message intact";
  ASSERT_GT(threaded, 0) << "the threaded channel did not receive every message intact";
  EXPECT_LT(threaded, 16 * direct);
}

// ---- Between processes ---------------------------------------------------------------------

uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Message `index` of the soak run with `seed`: its size is skewed small (most up to 256 bytes,
// 1% up to 16 KiB, 0.1% up to 256 KiB; the first is 1 byte, the second 256 KiB) and its bytes are
// pseudo-random, so both sides can rebuild it.
void SoakMessage(uint64_t seed, uint64_t index, std::vector<uint8_t>& out) {
  constexpr size_t kMax = 256 * 1024;
  uint64_t state = seed ^ (index * 0xD1B54A32D192ED03ULL);
  const uint64_t pick = SplitMix(state) % 1000;
  const uint64_t r = SplitMix(state);
  size_t size = 1 + r % 256;
  if (pick == 0)
    size = 16 * 1024 + 1 + r % (kMax - 16 * 1024);
  else if (pick < 11)
    size = 257 + r % (16 * 1024 - 256);
  if (index == 0) size = 1;
  if (index == 1) size = kMax;
  out.resize(size);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = SplitMix(state);
    std::memcpy(out.data() + i, &word, std::min<size_t>(8, size - i));
  }
}

uint64_t Checksum(const uint8_t* bytes, size_t size) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ULL;
  return hash;
}

uint64_t SeedForThisRun() {
  const char* text = std::getenv("VEXLAR_SEED");
  const uint64_t seed = text != nullptr && *text != '\0'
                            ? std::strtoull(text, nullptr, 0)
                            : (uint64_t{std::random_device()()} << 32) | std::random_device()();
  std::printf("VEXLAR_SEED=%llu (set it to repeat this run)\n",
              static_cast<unsigned long long>(seed));
  testing::Test::RecordProperty("VEXLAR_SEED", std::to_string(seed));
  return seed;
}

TEST_F(ChannelTest, SoakBetweenTwoProcessesKeepsEveryMessageAndItsOrder) {
  constexpr uint64_t kMessages = 100000;
  const uint64_t seed = SeedForThisRun();
  SCOPED_TRACE("VEXLAR_SEED=" + std::to_string(seed));
  std::string toChild;
  std::string fromChild;
  {
    vexlar_test::Fifo down(GeneratePipeName());
    vexlar_test::Fifo up(GeneratePipeName());
    toChild = down.path();
    fromChild = up.path();
    watchdog_.RemoveOnExpiry(toChild);
    watchdog_.RemoveOnExpiry(fromChild);
    const QuietLog quiet;

    // The child checks every message against its own rebuild and echoes it back.
    vexlar_test::ChildProcess child([&] {
      // Each side opens the parent-to-child FIFO first: an open waits for the other end.
      SP<IByteDataInput> input = DataInputPipe::Create(toChild, false);
      SP<IByteDataOutput> output = DataOutputPipe::Create(fromChild, false);
      SP<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
      std::vector<uint8_t> expected;
      std::vector<uint8_t> got;
      for (uint64_t i = 0; i < kMessages; ++i) {
        SoakMessage(seed, i, expected);
        got.resize(expected.size());
        const ioSize n = channel->Read(got.data(), got.size());
        if (n != expected.size() || Checksum(got.data(), n) != Checksum(expected.data(), n)) {
          std::fprintf(stderr, "child: message %llu: %llu bytes, expected %zu\n",
                       static_cast<unsigned long long>(i), static_cast<unsigned long long>(n),
                       expected.size());
          return 2;
        }
        CHILD_CHECK(channel->Write(got.data(), n) == n);
      }
      uint8_t byte = 0;
      CHILD_CHECK(channel->Read(&byte, 1) == 0);  // the parent's empty frame ended the stream
      CHILD_CHECK(channel->Write(&byte, 0) == 0);
      return 0;
    });

    RecordingHandler handler;
    SP<IByteDataOutput> output = DataOutputPipe::Create(toChild, false);
    SP<IByteDataInput> input = DataInputPipe::Create(fromChild, false);
    SP<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
    channel->SetDataAvailableHandler(&handler);
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
      std::vector<uint8_t> message;
      for (uint64_t i = 0; i < kMessages; ++i) {
        SoakMessage(seed, i, message);
        if (channel->Write(message.data(), message.size()) != message.size()) {
          sendFailed = true;
          return;
        }
      }
      channel->Write(message.data(), 0);
    });

    const auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> expected;
    std::vector<uint8_t> got;
    uint64_t received = 0;
    for (; received < kMessages; ++received) {
      SoakMessage(seed, received, expected);
      if (!handler.AwaitCalls(received + 1)) break;
      const ioSize announced = handler.SizeOf(received);
      got.assign(announced, 0);
      const ioSize n = channel->Read(got.data(), got.size());
      if (announced != expected.size() || n != announced ||
          Checksum(got.data(), n) != Checksum(expected.data(), expected.size())) {
        ADD_FAILURE() << "echo " << received << ": announced " << announced << ", read " << n
                      << ", expected " << expected.size() << " bytes or other bytes";
        break;
      }
    }
    EXPECT_EQ(received, kMessages);
    if (received == kMessages) {
      EXPECT_EQ(Receive(*channel, 1), "") << "the child's empty frame ends the stream";
    } else {
      child.Kill(SIGKILL);  // lets the sender and the worker see the pipes break
    }
    sender.join();
    EXPECT_FALSE(sendFailed);
    channel->SetDataAvailableHandler(nullptr);
    channel.reset();
    const vexlar_test::ChildResult result = child.Wait(kPatience);
    EXPECT_TRUE(result.ok()) << result.Describe();
    std::printf("%llu messages each way in %.1f s\n", static_cast<unsigned long long>(received),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  EXPECT_FALSE(std::filesystem::exists(toChild));
  EXPECT_FALSE(std::filesystem::exists(fromChild));
}

// Answers each frame with "py:" and the bytes reversed until an empty frame, then sends two
// frames of its own and an empty one; exits with 0 only if it answered argv[3] frames.
constexpr const char* kPythonPeer = R"(
import struct, sys
inp = open(sys.argv[1], 'rb', buffering=0)
out = open(sys.argv[2], 'wb', buffering=0)
def read_exact(n):
    data = b''
    while len(data) < n:
        chunk = inp.read(n - len(data))
        if not chunk:
            sys.exit(3)
        data += chunk
    return data
def send(message):
    view = memoryview(struct.pack('<Q', len(message)) + message)
    while view:
        view = view[out.write(view):]
answered = 0
while True:
    (n,) = struct.unpack('<Q', read_exact(8))
    if n == 0:
        break
    send(b'py:' + read_exact(n)[::-1])
    answered += 1
send(bytes(range(256)) * 20)
send(b'\x00')
send(b'')
sys.exit(0 if answered == int(sys.argv[3]) else 4)
)";

TEST_F(ChannelTest, APythonPeerSpeaksTheSameFramesBothWays) {
  vexlar_test::TempDir dir;
  vexlar_test::Fifo toPython(dir.File("to-python"));
  vexlar_test::Fifo fromPython(dir.File("from-python"));
  watchdog_.RemoveOnExpiry(toPython.path());
  watchdog_.RemoveOnExpiry(fromPython.path());
  watchdog_.RemoveOnExpiry(dir.path());
  const std::vector<std::string> messages = {"hello", std::string(1, '\0'), SaltedPattern(3000, 5)};
  vexlar_test::ChildProcess python([&] {
    execlp("python3", "python3", "-c", kPythonPeer, toPython.path().c_str(),
           fromPython.path().c_str(), std::to_string(messages.size()).c_str(), nullptr);
    std::perror("execlp python3");
    return 127;
  });
  // The peer opens its input first, then its output; so does the order below.
  SP<IByteDataOutput> output = DataOutputPipe::Create(toPython.path(), false);
  SP<IByteDataInput> input = DataInputPipe::Create(fromPython.path(), false);
  RecordingHandler handler;
  SP<IDataChannel> channel = CommunicationChannel::Create(input, output, true);
  const KillOnExit guard(python);
  channel->SetDataAvailableHandler(&handler);
  for (const std::string& m : messages) {
    EXPECT_EQ(Send(*channel, m), m.size());
    const std::string reply = "py:" + std::string(m.rbegin(), m.rend());
    EXPECT_TRUE(Receive(*channel, reply.size()) == reply);
  }
  EXPECT_EQ(Send(*channel, ""), 0u);
  std::string block;
  for (int i = 0; i < 20 * 256; ++i) block.push_back(static_cast<char>(i & 0xFF));
  EXPECT_TRUE(Receive(*channel, block.size()) == block);
  EXPECT_EQ(Receive(*channel, 1), std::string(1, '\0'));
  EXPECT_EQ(Receive(*channel, 1), "") << "the peer's empty frame ends the stream";
  EXPECT_EQ(handler.Sizes(), (std::vector<ioSize>{8, 4, 3003, 5120, 1}));
  channel->SetDataAvailableHandler(nullptr);
  channel.reset();
  const vexlar_test::ChildResult result = python.Wait(kPatience);
  EXPECT_TRUE(result.ok()) << result.Describe();
}

// ---- Several writers -----------------------------------------------------------------------

constexpr uint64_t kWriters = 8;
constexpr uint64_t kMessagesPerWriter = 400;
// Larger than a pipe's default capacity, so such a Write blocks many times on its way out.
constexpr size_t kLongMessage = 70000;

// Message `seq` of writer `writer`: the two numbers (8 bytes each), then bytes rebuilt from them.
// Sizes run from 16 to about 5000 bytes, every 50th is kLongMessage, so a frame takes from one to
// many of the pipe's 1024-byte writes.
std::string WriterMessage(uint64_t writer, uint64_t seq) {
  uint64_t state = (writer << 32) ^ seq ^ 0x5DEECE66DULL;
  const size_t size = seq % 50 == 49 ? kLongMessage : 16 + SplitMix(state) % 5000;
  std::string message(size, '\0');
  std::memcpy(message.data(), &writer, 8);
  std::memcpy(message.data() + 8, &seq, 8);
  for (size_t i = 16; i < size; i += 8) {
    const uint64_t word = SplitMix(state);
    std::memcpy(message.data() + i, &word, std::min<size_t>(8, size - i));
  }
  return message;
}

// Reads exactly size bytes from fd with plain read calls; false at the end of the data.
bool ReadExactly(int fd, char* buffer, size_t size) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Parses the frames arriving on the FIFO at path with plain reads until the writer closes it, and
// checks that every writer's messages arrive whole, once each and in its order. Returns 0 if so.
int CheckFramesFromEveryWriter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  CHILD_CHECK(fd >= 0);
  std::vector<uint64_t> next(kWriters, 0);
  std::string body;
  for (uint64_t frame = 0;; ++frame) {
    uint64_t length = 0;
    char* lengthBytes = reinterpret_cast<char*>(&length);
    const ssize_t first = read(fd, lengthBytes, 1);
    if (first == 0) break;  // the end of the data, at a frame boundary
    CHILD_CHECK(first == 1 && ReadExactly(fd, lengthBytes + 1, 7));
    if (length < 16 || length > kLongMessage) {
      std::fprintf(stderr, "frame %llu: length %llu\n", static_cast<unsigned long long>(frame),
                   static_cast<unsigned long long>(length));
      return 2;
    }
    body.resize(length);
    CHILD_CHECK(ReadExactly(fd, body.data(), length));
    uint64_t writer = 0;
    uint64_t seq = 0;
    std::memcpy(&writer, body.data(), 8);
    std::memcpy(&seq, body.data() + 8, 8);
    if (writer >= kWriters || seq != next[writer] || body != WriterMessage(writer, seq)) {
      std::fprintf(stderr, "frame %llu: writer %llu, message %llu, %zu bytes, not as expected\n",
                   static_cast<unsigned long long>(frame), static_cast<unsigned long long>(writer),
                   static_cast<unsigned long long>(seq), body.size());
      return 3;
    }
    ++next[writer];
  }
  for (uint64_t writer = 0; writer < kWriters; ++writer) {
    if (next[writer] != kMessagesPerWriter) {
      std::fprintf(stderr, "writer %llu: %llu messages arrived\n",
                   static_cast<unsigned long long>(writer),
                   static_cast<unsigned long long>(next[writer]));
      return 4;
    }
  }
  return close(fd) == 0 ? 0 : 5;
}

TEST_F(ChannelTest, ThreadsWritingAtOnceEachSendWholeFramesToAnotherProcess) {
  vexlar_test::TempDir dir;
  vexlar_test::Fifo fifo(dir.File("frames"));
  watchdog_.RemoveOnExpiry(fifo.path());
  watchdog_.RemoveOnExpiry(dir.path());
  const QuietLog quiet;
  vexlar_test::ChildProcess receiver([&] { return CheckFramesFromEveryWriter(fifo.path()); });
  const std::string nothing;
  SP<IDataChannel> channel = CommunicationChannel::Create(
      DataInputString::Create(&nothing), DataOutputPipe::Create(fifo.path(), false), false);
  const KillOnExit guard(receiver);
  std::atomic<uint64_t> ready{0};
  std::atomic<uint64_t> wrongCounts{0};
  std::vector<std::thread> writers;
  for (uint64_t writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      ++ready;
      while (ready < kWriters) std::this_thread::yield();  // all start together
      for (uint64_t seq = 0; seq < kMessagesPerWriter; ++seq) {
        const std::string message = WriterMessage(writer, seq);
        if (Send(*channel, message) != message.size()) ++wrongCounts;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  channel.reset();  // closes the FIFO: the receiver sees the end of the data
  EXPECT_EQ(wrongCounts, 0u);
  const vexlar_test::ChildResult result = receiver.Wait(kPatience);
  EXPECT_TRUE(result.ok()) << result.Describe();
}

TEST_F(ChannelTest, AWriterBlockedOnAFullPipeDoesNotStopTheWorkerFromPublishing) {
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int capacity = fcntl(out[1], F_SETPIPE_SZ, 4096) >= 0 ? fcntl(out[1], F_GETPIPE_SZ) : -1;
  ASSERT_GT(capacity, 0);
  RecordingHandler handler;
  SP<IDataChannel> channel = CommunicationChannel::Create(
      DataInputPipe::Create(PipeHandleFromDescriptor(in[0]),
                            std::make_unique<ByteDataInputDefaultProtocol>()),
      DataOutputPipe::Create(PipeHandleFromDescriptor(out[1]),
                             std::make_unique<ByteDataOutputDefaultProtocol>()),
      true);
  channel->SetDataAvailableHandler(&handler);
  const std::string big = SaltedPattern(16 * static_cast<size_t>(capacity), 9);
  std::future<ioSize> writer = std::async(std::launch::async, [&] { return Send(*channel, big); });
  // Once the pipe has no room for another 1024-byte write, the writer is stuck inside Write.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  int queued = 0;
  while ((ioctl(out[0], FIONREAD, &queued) != 0 || queued + 1024 <= capacity) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_GT(queued + 1024, capacity) << "the writer never filled the pipe";

  EXPECT_TRUE(WriteAll(in[1], Frame("meanwhile")));
  const bool published = handler.AwaitCalls(1);
  EXPECT_TRUE(published) << "the worker could not publish while a writer was blocked";
  if (published) {
    EXPECT_EQ(Receive(*channel, 9), "meanwhile");
  }
  EXPECT_EQ(writer.wait_for(0s), std::future_status::timeout)
      << "the message was published while the writer was still blocked";

  // Draining the pipe lets the writer finish its frame.
  std::string drained(Frame(big).size(), '\0');
  EXPECT_TRUE(ReadExactly(out[0], drained.data(), drained.size()));
  ASSERT_EQ(writer.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(writer.get(), big.size());
  EXPECT_TRUE(drained == Frame(big));
  channel->SetDataAvailableHandler(nullptr);
  close(in[1]);
  channel.reset();
  close(in[0]);
  close(out[0]);
  close(out[1]);
}

}  // namespace
