// DataInputOutputPipe: two real processes meeting at one name, and the object's own plumbing
// with halves set by the caller.

#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fakes.h"
#include "support/Inherited.h"
#include "support/LogCapture.h"
#include "support/Sigpipe.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;
using vexlar_test::AsBytes;
using vexlar_test::LogCapture;

constexpr auto kPeerDeadline = 30s;
constexpr auto kTestLimit = 90s;
constexpr const char* kFile = "Core/VexlarIO/DataInputOutputPipe.cpp";

// Blocks until name appears in dir (or limit passes; then false), watching with inotify.
bool WaitForName(const std::string& dir, const std::string& name, std::chrono::milliseconds limit) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_CREATE) < 0) return false;
  bool found = access((dir + "/" + name).c_str(), F_OK) == 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  alignas(inotify_event) char events[4096];
  while (!found) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd entry{watch, POLLIN, 0};
    if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t length = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0 && name == event->name) found = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  close(watch);
  return found;
}

// The scheduler state of process pid ('R', 'S', 'Z', ...), or 0 when it is gone.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? 0
                                                                            : text[end_of_name + 2];
}

class DuplexPipeTest : public testing::Test {
 protected:
  DuplexPipeTest() {
    watchdog_.RemoveOnExpiry(name_);
    watchdog_.RemoveOnExpiry(dir_.path());
  }

  // An object whose connection cannot be made (there is no such directory), so that it waits for
  // no peer.
  SP<DataInputOutputPipe> Unconnected() {
    SP<DataInputOutputPipe> pipe(new DataInputOutputPipe(dir_.File("missing/duplex"), true));
    log_.Clear();
    return pipe;
  }

  vexlar_test::Watchdog watchdog_{kTestLimit};
  vexlar_test::TempDir dir_;
  const std::string name_ = dir_.File("duplex");
  LogCapture log_;
};

enum class Order { kListenerFirst, kConnectorFirst };

struct Meeting {
  const char* name;
  Order order;
  bool connector_brings_protocols;  // the factory that takes the caller's protocols
};

void PrintTo(const Meeting& meeting, std::ostream* out) { *out << meeting.name; }

class DuplexMeeting : public DuplexPipeTest, public testing::WithParamInterface<Meeting> {};

TEST_P(DuplexMeeting, TwoProcessesExchangeMessagesBothWaysOverOneName) {
  const Meeting& meeting = GetParam();
  const std::string reply = vexlar_test::Pattern(3000);
  vexlar_test::SigpipeCounter sigpipe;  // the child inherits it too
  vexlar_test::Pipe started;
  vexlar_test::ChildProcess connector([&] {
    if (meeting.order == Order::kListenerFirst) {
      CHILD_CHECK(WaitForName(dir_.path(), "duplex", kPeerDeadline / 2));
    } else {
      CHILD_CHECK(write(started.write_end(), "s", 1) == 1);
    }
    unsigned long size = 7;
    SP<IByteDataInputOutput> pipe =
        meeting.connector_brings_protocols
            ? DataInputOutputPipe::Create(name_, std::make_unique<ByteDataInputDefaultProtocol>(),
                                          std::make_unique<ByteDataOutputDefaultProtocol>(), false,
                                          size)
            : DataInputOutputPipe::Create(name_, false, size);
    CHILD_CHECK(size == 1024);
    CHILD_CHECK(vexlar_test::SigpipeHandler() == SIG_IGN);
    std::string ping(5, '\0');
    CHILD_CHECK(pipe->Read(AsBytes(ping), ping.size()) == 5);
    CHILD_CHECK(ping == "ping!");
    CHILD_CHECK(pipe->Write(AsBytes(reply), reply.size()) == reply.size());
    std::string bye(4, '\0');
    CHILD_CHECK(pipe->Read(AsBytes(bye), bye.size()) == 4);
    CHILD_CHECK(bye == "bye.");
    return 0;
  });
  started.CloseWriteEnd();
  if (meeting.order == Order::kConnectorFirst) {
    char byte;
    ASSERT_EQ(read(started.read_end(), &byte, 1), 1);
    // Asleep between its attempts to connect: it is waiting for a listener that is not there.
    char state;
    while ((state = StateOf(connector.pid())) == 'R' || state == 'D') sched_yield();
    ASSERT_EQ(state, 'S') << "the connector gave up before there was a listener";
  }
  started.CloseReadEnd();

  const std::set<int> open_before = vexlar_test::OpenDescriptors();
  unsigned long size = 7;
  SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(name_, true, size);
  EXPECT_EQ(size, 1024u);
  struct stat info {};
  EXPECT_NE(stat(name_.c_str(), &info), 0) << "the listener removes the name once connected";
  EXPECT_EQ(vexlar_test::SigpipeHandler(), SIG_IGN);
  auto* object = dynamic_cast<DataInputOutputPipe*>(duplex.get());
  ASSERT_NE(object, nullptr);
  const int connection = DescriptorFromPipeHandle(object->GetPipeHandle());
  ASSERT_EQ(fstat(connection, &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));

  std::string ping = "ping!";
  EXPECT_EQ(duplex->Write(AsBytes(ping), ping.size()), 5u);
  std::string bye = "bye.";
  EXPECT_EQ(duplex->Write(AsBytes(bye), bye.size()), 4u);
  // The peer has replied and gone: one raw read returns what came before the end.
  std::string got(reply.size() + 1000, '\0');
  EXPECT_EQ(duplex->Read(AsBytes(got), got.size()), reply.size());
  EXPECT_TRUE(got.substr(0, reply.size()) == reply) << "the bytes differ";
  EXPECT_EQ(duplex->Read(AsBytes(got), 10), 0u);
  duplex.reset();
  EXPECT_EQ(vexlar_test::OpenDescriptors(), open_before) << "the connection and both halves close";
  const vexlar_test::ChildResult result = connector.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "connector " << result.Describe();
}

INSTANTIATE_TEST_SUITE_P(Duplex, DuplexMeeting,
                         testing::Values(Meeting{"ListenerFirst", Order::kListenerFirst, false},
                                         Meeting{"ConnectorFirst", Order::kConnectorFirst, true}),
                         [](const testing::TestParamInfo<Meeting>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(DuplexPipeTest, ItsDescriptorsAreCloseOnExecAndAPeerThatHasGoneRaisesNoSigpipe) {
  vexlar_test::ChildProcess listener([&] {
    const std::set<int> before = vexlar_test::OpenDescriptors();
    unsigned long size = 0;
    SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(name_, true, size);
    // The connection and the duplicate of each half; none may reach a program started later.
    std::set<std::string> targets;
    int added = 0;
    for (const int fd : vexlar_test::OpenDescriptors()) {
      if (before.count(fd) != 0) continue;
      ++added;
      CHILD_CHECK(vexlar_test::IsCloseOnExec(fd));
      targets.insert(vexlar_test::DescriptorTarget(fd));
    }
    CHILD_CHECK(added == 3);
    CHILD_CHECK(targets.size() == 1 && targets.begin()->rfind("socket:[", 0) == 0);
    CHILD_CHECK(vexlar_test::TargetsInheritedByAProgram().count(*targets.begin()) == 0);

    // An application may give SIGPIPE its default back after the connection was made.
    signal(SIGPIPE, SIG_DFL);
    std::string buffer(10, 'b');
    CHILD_CHECK(duplex->Read(AsBytes(buffer), buffer.size()) == 0);  // the peer has gone
    LogCapture log;
    CHILD_CHECK(duplex->Write(AsBytes(buffer), buffer.size()) == 0);
    CHILD_CHECK(!log.Lines().empty());
    CHILD_CHECK(log.Lines().back().text ==
                std::string("Write failed, errno == 32, descrption:") + std::strerror(EPIPE));
    CHILD_CHECK(vexlar_test::SigpipeHandler() == SIG_DFL);
    return 0;
  });
  ASSERT_TRUE(WaitForName(dir_.path(), "duplex", kPeerDeadline / 2));
  unsigned long size = 0;
  SP<IByteDataInputOutput> peer = DataInputOutputPipe::Create(name_, false, size);
  peer.reset();
  const vexlar_test::ChildResult result = listener.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
}

TEST_F(DuplexPipeTest, WithoutAConnectionBothHalvesFailEveryTransferWithTheLoggedError) {
  unsigned long size = 7;
  SP<IByteDataInputOutput> duplex =
      DataInputOutputPipe::Create(dir_.File("missing/duplex"), true, size);
  EXPECT_EQ(size, 1024u);
  log_.Clear();
  std::string buffer(10, 'b');
  EXPECT_EQ(duplex->Read(AsBytes(buffer), buffer.size()), 0u);
  EXPECT_EQ(duplex->Write(AsBytes(buffer), buffer.size()), 0u);
  duplex.reset();
  std::vector<std::string> texts;
  for (const vexlar_test::LogLine& line : log_.Lines()) texts.push_back(line.text);
  const std::string bad = std::string("errno == 9, descrption:") + std::strerror(EBADF);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Trying to read 10 bytes from the input pipe", "Read failed, " + bad,
                       std::string("The read syscall failed, reason: ") + std::strerror(EBADF),
                       "Trying to write 10 bytes to the output pipe", "Write failed, " + bad,
                       "Closing output pipe", "Failed to close descriptor of an output pipe",
                       "Closing input pipe", "Failed to close descriptor of an input pipe"}));
}

TEST_F(DuplexPipeTest, WithoutHalvesEveryTransferLogsAnErrorAndReturnsZero) {
  SP<DataInputOutputPipe> duplex = Unconnected();
  std::string buffer = "data";
  EXPECT_EQ(duplex->Read(AsBytes(buffer), buffer.size()), 0u);
  EXPECT_EQ(duplex->Write(AsBytes(buffer), buffer.size()), 0u);
  duplex->Cancel();
  const std::vector<vexlar_test::LogLine> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Implementation IByteDataInputEx not defined");
  EXPECT_EQ(lines[1].text, "Implementation IByteDataOutputEx not defined");
  for (const vexlar_test::LogLine& line : lines) {
    EXPECT_EQ(line.severity, google::GLOG_ERROR);
    EXPECT_EQ(line.file, kFile);
  }
}

TEST_F(DuplexPipeTest, WithHalvesSetByTheCallerItIsOneDuplexStream) {
  const std::string request = "request";
  std::string answer;
  SP<Vexlar::Core::IDataInput> input = DataInputString::Create(&request);
  SP<Vexlar::Core::IDataOutput> output = DataOutputString::Create(&answer);
  SP<DataInputOutputPipe> duplex = Unconnected();
  duplex->SetInputPipe(input);
  duplex->SetOutputPipe(output);
  EXPECT_EQ(input->GetRefCount(), 2u);
  EXPECT_EQ(output->GetRefCount(), 2u);

  SP<IByteDataInputOutput> stream = duplex;
  std::string got(10, '\0');
  EXPECT_EQ(stream->Read(AsBytes(got), 4), 4u);
  EXPECT_EQ(got.substr(0, 4), "requ");
  EXPECT_EQ(stream->Write(AsBytes(std::string("answer")), 6), 6u);
  EXPECT_EQ(stream->Read(AsBytes(got), 10), 3u) << "what the input half returns";
  EXPECT_EQ(got.substr(0, 3), "est");
  EXPECT_EQ(answer, "answer");
  EXPECT_TRUE(log_.Lines().empty());

  duplex->SetInputPipe(nullptr);
  duplex->SetOutputPipe(nullptr);
  EXPECT_EQ(input->GetRefCount(), 1u);
  EXPECT_EQ(output->GetRefCount(), 1u);
  EXPECT_EQ(stream->Read(AsBytes(got), 4), 0u);
  EXPECT_EQ(stream->Write(AsBytes(got), 4), 0u);
  EXPECT_EQ(log_.Lines().size(), 2u);
}

TEST_F(DuplexPipeTest, CancelThroughEitherInterfaceReachesTheInputHalfOnly) {
  SP<DataInputOutputPipe> duplex = Unconnected();
  SP<vexlar_test::RecordingInput> input(new vexlar_test::RecordingInput(""));
  SP<vexlar_test::RecordingOutput> output(new vexlar_test::RecordingOutput);
  duplex->SetInputPipe(input);
  duplex->SetOutputPipe(output);
  SP<IByteDataInput> as_input = duplex;
  SP<IByteDataOutput> as_output = duplex;
  as_input->Cancel();
  EXPECT_EQ(input->cancels(), 1);
  as_output->Cancel();
  EXPECT_EQ(input->cancels(), 2);
  EXPECT_EQ(output->cancels(), 0);
}

TEST_F(DuplexPipeTest, ReleasingTheLastReferenceReleasesTheOutputHalfBeforeTheInputHalf) {
  std::vector<std::string> destroyed;
  SP<DataInputOutputPipe> duplex = Unconnected();
  duplex->SetInputPipe(
      SP<IByteDataInput>(new vexlar_test::RecordingInput("", &destroyed, "input")));
  duplex->SetOutputPipe(
      SP<IByteDataOutput>(new vexlar_test::RecordingOutput(&destroyed, "output")));
  EXPECT_TRUE(destroyed.empty());
  duplex.reset();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"output", "input"}));
}

}  // namespace
