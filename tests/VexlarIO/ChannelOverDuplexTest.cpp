// SPDX-License-Identifier: MIT
// CommunicationChannel between two real processes over each transport it is used with: two FIFOs,
// and one DataInputOutputPipe as both input and output (with the default protocols at chunk limits
// of 1024 bytes and 1 MiB, and with the raw protocols of its short factories), in both modes. The
// same contract holds over each: whole messages in order both ways, the frame format on the wire,
// the end of the stream, a peer that dies, both ends streaming at once, concurrent writers and
// flow control.

#include <VexlarIO/CommunicationChannel.h>
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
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
using vexlar_test::AsBytes;
using vexlar_test::ChildProcess;
using vexlar_test::ChildResult;
using vexlar_test::Frame;
using vexlar_test::Length;
using vexlar_test::SaltedPattern;
using vexlar_test::Send;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frames below are little-endian");

constexpr auto kPeerDeadline = 60s;
constexpr auto kTestLimit = 120s;
constexpr std::chrono::milliseconds kPeerTimeout = 20s;
// How long a test watches for something that must not happen.
constexpr int kQuietMs = 100;

// ---- Frames and bytes ----------------------------------------------------------------------

// One whole message of at most capacity bytes, as each mode receives one: threaded, one Read;
// direct, ReadHeader then Read of its length. Empty at the end of the stream.
std::string ReceiveMessage(IDataChannel& channel, bool threaded, size_t capacity) {
  std::string bytes(capacity, '\0');
  if (threaded) {
    bytes.resize(channel.Read(AsBytes(bytes), capacity));
    return bytes;
  }
  const ioSize length = channel.ReadHeader();
  if (length == 0 || length > capacity) return "";
  bytes.resize(channel.Read(AsBytes(bytes), length));
  return bytes;
}

// Reads exactly size bytes from descriptor fd, or fewer at its end.
std::string ReadExactly(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, bytes.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Whether fd becomes readable within timeout_ms.
bool Readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  while ((ready = poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return ready > 0;
}

// Notes the size of each message the worker publishes.
class SizeRecorder : public IDataAvailableHandler {
 public:
  void OnDataAvailable(ioSize size) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    sizes_.push_back(size);
  }
  std::vector<ioSize> sizes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return sizes_;
  }

 private:
  std::mutex mutex_;
  std::vector<ioSize> sizes_;
};

// ---- Transports ----------------------------------------------------------------------------

enum class Kind { kFifos, kDuplex };

struct Transport {
  const char* name;
  Kind kind;
  bool default_protocols;  // false: the duplex pipe's factory with the raw protocols
  ioSize chunk;
  bool threaded;
};

void PrintTo(const Transport& transport, std::ostream* out) { *out << transport.name; }

// The two ends of one process, as the channel takes them, and the descriptors under them.
struct Ends {
  SP<IByteDataInput> input;
  SP<IByteDataOutput> output;
  int input_fd = -1;
  int output_fd = -1;
};

class ChannelOverTransport : public testing::TestWithParam<Transport> {
 protected:
  ChannelOverTransport() {
    watchdog_.RemoveOnExpiry(to_child_.path());
    watchdog_.RemoveOnExpiry(from_child_.path());
    watchdog_.RemoveOnExpiry(duplex_);
    watchdog_.RemoveOnExpiry(dir_.path());
  }

  const Transport& transport() const { return GetParam(); }
  bool threaded() const { return transport().threaded; }

  // Opens this process's ends: the parent listens on the duplex name, or opens its output first;
  // the child connects, or opens its input first, so the two meet either way.
  Ends Open(bool parent) const {
    const Transport& t = transport();
    Ends ends;
    if (t.kind == Kind::kDuplex) {
      unsigned long size = 0;
      SP<IByteDataInputOutput> duplex =
          t.default_protocols
              ? DataInputOutputPipe::Create(duplex_,
                                            std::make_unique<ByteDataInputDefaultProtocol>(),
                                            std::make_unique<ByteDataOutputDefaultProtocol>(),
                                            parent, size, kPeerTimeout, t.chunk)
              : DataInputOutputPipe::Create(duplex_, parent, size, kPeerTimeout, t.chunk);
      const int fd =
          DescriptorFromPipeHandle(dynamic_cast<DataInputOutputPipe&>(*duplex).GetPipeHandle());
      ends = {duplex, duplex, fd, fd};
      return ends;
    }
    const auto open_output = [&](const std::string& name) {
      ends.output = DataOutputPipe::Create(name, std::make_unique<ByteDataOutputDefaultProtocol>(),
                                           false, t.chunk);
    };
    const auto open_input = [&](const std::string& name) {
      ends.input = DataInputPipe::Create(name, std::make_unique<ByteDataInputDefaultProtocol>(),
                                         false, t.chunk);
    };
    if (parent) {
      open_output(to_child_.path());
      open_input(from_child_.path());
    } else {
      open_input(to_child_.path());
      open_output(from_child_.path());
    }
    return ends;
  }

  // Opens this process's ends without a library stream around them: raw descriptors for frames
  // written and read by hand. Only the child does this. The duplex connection's descriptor stays
  // open as long as *keep does.
  Ends OpenRaw(SP<IByteDataInputOutput>* keep) const {
    Ends ends;
    if (transport().kind == Kind::kDuplex) {
      unsigned long size = 0;
      *keep = DataInputOutputPipe::Create(duplex_, false, size, kPeerTimeout);
      ends.input_fd = ends.output_fd =
          DescriptorFromPipeHandle(dynamic_cast<DataInputOutputPipe&>(**keep).GetPipeHandle());
      return ends;
    }
    ends.input_fd = open(to_child_.path().c_str(), O_RDONLY | O_CLOEXEC);
    ends.output_fd = open(from_child_.path().c_str(), O_WRONLY | O_CLOEXEC);
    return ends;
  }

  SP<IDataChannel> Channel(bool parent) const {
    const Ends ends = Open(parent);
    return CommunicationChannel::Create(ends.input, ends.output, threaded());
  }

  // Waits for the child and expects it to have succeeded.
  static void ExpectDone(ChildProcess& child) {
    const ChildResult result = child.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "child " << result.Describe();
  }

  vexlar_test::Watchdog watchdog_{kTestLimit};
  vexlar_test::TempDir dir_;
  vexlar_test::Fifo to_child_{dir_.File("to-child")};
  vexlar_test::Fifo from_child_{dir_.File("from-child")};
  const std::string duplex_ = dir_.File("duplex");
  const vexlar_test::QuietLog quiet_;  // the 1024-byte pipes' per-call lines would dominate
};

// Around every size where a frame changes how it travels: one write of length and body together
// up to the transfer size (1024 or 64 KiB), two writes beyond, pieces of the chunk limit beyond it,
// and more than the FIFO's or socket's buffer.
const std::vector<size_t> kSizes = {1,     8,     1016,  1017,    1024,       1025,
                                    65528, 65529, 65536, 1 << 20, 3 << 20 | 5};

TEST_P(ChannelOverTransport, EveryMessageComesBackWholeAndInOrderAndAZeroLengthEndsThePeer) {
  ChildProcess child([&] {
    SP<IDataChannel> channel = Channel(false);
    for (;;) {
      const std::string message = ReceiveMessage(*channel, threaded(), 4 << 20);
      if (message.empty()) return 0;
      CHILD_CHECK(Send(*channel, message) == message.size());
    }
  });
  SP<IDataChannel> channel = Channel(true);
  SizeRecorder recorder;
  channel->SetDataAvailableHandler(&recorder);
  std::vector<ioSize> expected_sizes;
  for (size_t i = 0; i < kSizes.size(); ++i) {
    const size_t size = kSizes[i];
    SCOPED_TRACE(size);
    const std::string message = SaltedPattern(size, static_cast<unsigned>(i));
    ASSERT_EQ(Send(*channel, message), size);
    std::string echo;
    if (threaded()) {
      // Read in three pieces; the message stays available until its last byte is taken.
      std::string piece = ReceiveMessage(*channel, true, 1);
      echo += piece;
      if (size > 1) {
        EXPECT_TRUE(channel->IsDataAvaliable());
        echo += ReceiveMessage(*channel, true, (size - 1) / 2 + 1);
        if (echo.size() < size) echo += ReceiveMessage(*channel, true, size);
      }
      EXPECT_FALSE(channel->IsDataAvaliable());
      expected_sizes.push_back(size);
    } else {
      echo = ReceiveMessage(*channel, false, size);
    }
    ASSERT_EQ(echo.size(), size);
    EXPECT_TRUE(echo == message) << "the echo differs";
  }
  // The zero-length frame ends the child's side; its channel going closes its output, which ends
  // ours.
  EXPECT_EQ(Send(*channel, ""), 0u);
  EXPECT_EQ(ReceiveMessage(*channel, threaded(), 16), "");
  EXPECT_FALSE(channel->IsDataAvaliable());
  EXPECT_EQ(recorder.sizes(), expected_sizes) << "the handler hears of each message in threaded "
                                                 "mode only";
  channel->SetDataAvailableHandler(nullptr);
  channel.reset();
  ExpectDone(child);
}

TEST_P(ChannelOverTransport, TheWireCarriesTheLengthThenTheBytesAndHandMadeFramesArrive) {
  const std::vector<std::string> bodies = {"x", SaltedPattern(1016, 1), SaltedPattern(1017, 2),
                                           SaltedPattern(70000, 3)};
  std::string sent;
  for (const std::string& body : bodies) sent += Frame(body);
  sent += Frame("");
  const std::vector<std::string> replies = {"hand-made", SaltedPattern(5000, 4)};
  ChildProcess child([&] {
    SP<IByteDataInputOutput> keep;
    const Ends ends = OpenRaw(&keep);
    CHILD_CHECK(ends.input_fd >= 0 && ends.output_fd >= 0);
    CHILD_CHECK(ReadExactly(ends.input_fd, sent.size()) == sent);
    // Cut where no frame boundary is, so the receiver must reassemble them.
    std::string wire;
    for (const std::string& reply : replies) wire += Frame(reply);
    CHILD_CHECK(vexlar_test::WriteAll(ends.output_fd, wire.substr(0, 3)));
    CHILD_CHECK(vexlar_test::WriteAll(ends.output_fd, wire.substr(3, 20)));
    CHILD_CHECK(vexlar_test::WriteAll(ends.output_fd, wire.substr(23)));
    return 0;
  });
  SP<IDataChannel> channel = Channel(true);
  for (const std::string& body : bodies) EXPECT_EQ(Send(*channel, body), body.size());
  EXPECT_EQ(Send(*channel, ""), 0u);
  for (const std::string& reply : replies) {
    EXPECT_TRUE(ReceiveMessage(*channel, threaded(), 8192) == reply);
  }
  EXPECT_EQ(ReceiveMessage(*channel, threaded(), 8192), "") << "the child's end closed";
  channel.reset();
  ExpectDone(child);
}

TEST_P(ChannelOverTransport, APeerKilledInTheMiddleOfAFrameEndsTheStreamAndDestructionReturns) {
  vexlar_test::Pipe sent;
  ChildProcess child([&] {
    SP<IByteDataInputOutput> keep;
    const Ends ends = OpenRaw(&keep);
    CHILD_CHECK(
        vexlar_test::WriteAll(ends.output_fd, Frame("before") + Length(1000) + "ten bytes!"));
    CHILD_CHECK(write(sent.write_end(), "s", 1) == 1);
    pause();
    return 0;
  });
  sent.CloseWriteEnd();
  SP<IDataChannel> channel = Channel(true);
  EXPECT_EQ(ReceiveMessage(*channel, threaded(), 100), "before");
  char byte;
  ASSERT_EQ(read(sent.read_end(), &byte, 1), 1);
  child.Kill(SIGKILL);
  if (threaded()) {
    EXPECT_EQ(ReceiveMessage(*channel, true, 2000), "") << "the worker ends at the input's end";
  } else {
    EXPECT_EQ(channel->ReadHeader(), 1000u);
    std::string body(1000, '\0');
    EXPECT_EQ(channel->Read(AsBytes(body), body.size()), 0u) << "the default protocol's end";
  }
  const auto start = std::chrono::steady_clock::now();
  channel.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const ChildResult result = child.Wait(kPeerDeadline);
  EXPECT_EQ(result.term_signal, SIGKILL);
}

// Each process writes count messages of size bytes from a thread of its own while its main thread
// reads as many from the other: more than every buffer on the way holds, so neither side may wait
// for the other to read before it reads.
int StreamBothWays(IDataChannel& channel, bool threaded, int count, size_t size, unsigned salt,
                   unsigned other_salt) {
  bool wrote = true;
  std::thread writer([&] {
    for (int i = 0; i < count && wrote; ++i) {
      wrote = Send(channel, SaltedPattern(size, salt + static_cast<unsigned>(i))) == size;
    }
  });
  int wrong = 0;
  for (int i = 0; i < count; ++i) {
    wrong += ReceiveMessage(channel, threaded, size) !=
             SaltedPattern(size, other_salt + static_cast<unsigned>(i));
  }
  writer.join();
  // Ends the other side's worker, whose destruction would otherwise wait for this side's.
  wrote = wrote && Send(channel, "") == 0;
  return wrote && wrong == 0 ? 0 : 1;
}

constexpr int kStreamCount = 48;
constexpr size_t kStreamSize = 256 << 10;

TEST_P(ChannelOverTransport, BothEndsStreamAtOnceWhileEachReads) {
  ChildProcess child([&] {
    SP<IDataChannel> channel = Channel(false);
    return StreamBothWays(*channel, threaded(), kStreamCount, kStreamSize, 1000, 0);
  });
  SP<IDataChannel> channel = Channel(true);
  EXPECT_EQ(StreamBothWays(*channel, threaded(), kStreamCount, kStreamSize, 0, 1000), 0);
  channel.reset();
  ExpectDone(child);
}

// A message from writer w, number n: its size and bytes follow from both, so the receiver checks
// each without being told.
std::string WriterMessage(unsigned writer, unsigned n) {
  const size_t size = 9 + (writer * 7919 + n * 104729) % 3000;
  std::string bytes = SaltedPattern(size, writer * 1000 + n);
  bytes[0] = static_cast<char>(writer);
  std::memcpy(bytes.data() + 1, &n, sizeof n);
  return bytes;
}

TEST_P(ChannelOverTransport, ThreadsWritingAtOnceEachSendWholeFrames) {
  constexpr unsigned kWriters = 4;
  constexpr unsigned kEach = 150;
  ChildProcess child([&] {
    SP<IDataChannel> channel = Channel(false);
    unsigned next[kWriters] = {};
    for (unsigned i = 0; i < kWriters * kEach; ++i) {
      const std::string message = ReceiveMessage(*channel, threaded(), 4096);
      CHILD_CHECK(message.size() >= 9);
      const auto writer = static_cast<unsigned>(message[0]);
      CHILD_CHECK(writer < kWriters);
      CHILD_CHECK(message == WriterMessage(writer, next[writer]));
      ++next[writer];
    }
    return 0;
  });
  SP<IDataChannel> channel = Channel(true);
  std::vector<std::thread> writers;
  std::vector<int> failures(kWriters, 0);
  for (unsigned w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (unsigned n = 0; n < kEach; ++n) {
        const std::string message = WriterMessage(w, n);
        failures[w] += Send(*channel, message) != message.size();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, std::vector<int>(kWriters, 0));
  // The zero-length frame lets the child's worker end, and so the child.
  EXPECT_EQ(Send(*channel, ""), 0u);
  ExpectDone(child);
  channel.reset();
}

TEST_P(ChannelOverTransport, AReceiverThatStopsReadingStopsTheSenderOnceTheBuffersFill) {
  // 16 MiB: beyond what the pipes or the socket buffers (2 MiB each way at most here) and one
  // message held by the worker can take.
  constexpr int kCount = 64;
  vexlar_test::Pipe done;
  ChildProcess child([&] {
    done.CloseReadEnd();
    SP<IDataChannel> channel = Channel(false);
    for (int i = 0; i < kCount; ++i) {
      CHILD_CHECK(Send(*channel, SaltedPattern(kStreamSize, static_cast<unsigned>(i))) ==
                  kStreamSize);
    }
    CHILD_CHECK(write(done.write_end(), "d", 1) == 1);
    return 0;
  });
  done.CloseWriteEnd();
  SP<IDataChannel> channel = Channel(true);
  EXPECT_FALSE(Readable(done.read_end(), kQuietMs)) << "the sender ran ahead of its receiver";
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(ReceiveMessage(*channel, threaded(), kStreamSize) ==
                SaltedPattern(kStreamSize, static_cast<unsigned>(i)))
        << "message " << i;
  }
  EXPECT_TRUE(Readable(done.read_end(), 30000));
  EXPECT_EQ(Send(*channel, ""), 0u);
  ExpectDone(child);
  channel.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Channel, ChannelOverTransport,
    testing::Values(Transport{"FifosThreaded", Kind::kFifos, true, 1024, true},
                    Transport{"FifosDirect", Kind::kFifos, true, 1024, false},
                    Transport{"DuplexThreaded", Kind::kDuplex, true, 1024, true},
                    Transport{"DuplexDirect", Kind::kDuplex, true, 1024, false},
                    Transport{"Duplex1MiBThreaded", Kind::kDuplex, true, 1 << 20, true},
                    Transport{"Duplex1MiBDirect", Kind::kDuplex, true, 1 << 20, false},
                    // The worker reads until each request is filled, so the raw protocols serve it.
                    Transport{"DuplexRawProtocolsThreaded", Kind::kDuplex, false, 1024, true}),
    [](const testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

// ---- The duplex pipe as the channel's output -----------------------------------------------

TEST(ChannelOverDuplex, ASmallFrameIsOneSystemCallOfTheSocketUpToTheChunkLimitOr64KiB) {
  const vexlar_test::Watchdog watchdog(kTestLimit);
  const vexlar_test::TempDir dir;
  const std::string name = dir.File("duplex");
  // Through the output half's log lines, one pair for each send system call.
  struct Case {
    ioSize limit;
    size_t body;
    std::vector<size_t> calls;
  };
  const Case cases[] = {
      {1024, 5, {13}},
      {1024, 1016, {1024}},
      {1024, 1017, {8, 1017}},
      {1024, 2000, {8, 1024, 976}},
      {65536, 65528, {65536}},
      {65536, 65529, {8, 65529}},
      {1 << 20, 65528, {65536}},
      {1 << 20, 65529, {8, 65529}},
      {1 << 20, 1 << 20, {8, 1 << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + " bytes, chunk limit " + std::to_string(c.limit));
    const std::string body = SaltedPattern(c.body, 9);
    std::string wire;
    // The listener, in a thread: it reads the frame straight off its descriptor, and leaves its
    // end to be closed after the log is checked, whose lines would otherwise include the closing.
    SP<IByteDataInputOutput> listened;
    std::thread listener([&] {
      unsigned long size = 0;
      listened = DataInputOutputPipe::Create(name, true, size, kPeerTimeout);
      wire = ReadExactly(
          DescriptorFromPipeHandle(dynamic_cast<DataInputOutputPipe&>(*listened).GetPipeHandle()),
          8 + c.body);
    });
    unsigned long size = 0;
    SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(
        name, std::make_unique<ByteDataInputDefaultProtocol>(),
        std::make_unique<ByteDataOutputDefaultProtocol>(), false, size, kPeerTimeout, c.limit);
    auto* raw = dynamic_cast<IByteDataOutputEx*>(duplex.get());
    ASSERT_NE(raw, nullptr) << "the duplex pipe tells its transfer size";
    EXPECT_EQ(raw->GetMaxWriteSizeAtTime(), c.limit);
    SP<IDataChannel> channel = CommunicationChannel::Create(duplex, duplex, false);
    {
      const vexlar_test::LogCapture log;
      EXPECT_EQ(Send(*channel, body), body.size());
      std::vector<std::string> expected;
      for (const size_t n : c.calls) {
        expected.push_back("Trying to write " + std::to_string(n) + " bytes to the output pipe");
        expected.push_back(std::to_string(n) + " bytes have been written");
      }
      EXPECT_EQ(log.Texts(), expected);
    }
    listener.join();
    EXPECT_TRUE(wire == Frame(body));
  }
}

}  // namespace
