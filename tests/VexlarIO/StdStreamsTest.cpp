// SPDX-License-Identifier: MIT
// DataStdInput and DataStdOutput: over the real descriptors 0 and 1 of a forked child, and with
// inner streams set by the caller.

#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/DataStdInput.h>
#include <VexlarIO/DataStdOutput.h>
#include <VexlarIO/PipeHandle.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fakes.h"
#include "support/LogCapture.h"
#include "support/Sleeping.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;
using vexlar_test::AsBytes;
using vexlar_test::LogCapture;

// Longer than the two 10-second waits inside the cancel test together, so a hang there fails at
// its own check before the child runs out of time.
constexpr auto kChildDeadline = 30s;

// The checks inside a child run in another process, so its result is what carries their outcome
// back to the test.
void ExpectChildOk(const vexlar_test::ChildResult& result) {
  EXPECT_TRUE(result.ok()) << "child " << result.Describe();
}

TEST(DataStdInput, CreateReadsStandardInputWhenItIsAPipe) {
  vexlar_test::Pipe pipe;
  // Three bytes fit in the pipe's buffer, so this completes although nobody is reading yet.
  ASSERT_TRUE(vexlar_test::WriteAll(pipe.write_end(), "abc"));
  pipe.CloseWriteEnd();  // the child then meets the end of the input after "abc"
  ExpectChildOk(vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(dup2(pipe.read_end(), STDIN_FILENO) == STDIN_FILENO);
        // Descriptor 0 now refers to the pipe, so the extra copy can go.
        pipe.CloseReadEnd();
        CHILD_CHECK(DataStdInput().GetPipeHandle() == PipeHandleFromDescriptor(STDIN_FILENO));
        // Counted after the rearranging above, so the equal count at the end shows that the stream
        // left no descriptor open.
        const size_t open_before = vexlar_test::OpenDescriptors().size();
        LogCapture log;
        // A starting value other than 1024 proves that Create sets it.
        unsigned long size = 7;
        SP<IByteDataInput> in = DataStdInput::Create(size);
        CHILD_CHECK(in != nullptr);
        CHILD_CHECK(size == 1024);
        std::string got(10, '\0');
        // One raw read per Read: a short count at the end of the input, not 0.
        CHILD_CHECK(in->Read(AsBytes(got), got.size()) == 3);
        CHILD_CHECK(got.substr(0, 3) == "abc");
        CHILD_CHECK(in->Read(AsBytes(got), got.size()) == 0);
        std::vector<std::string> pipe_lines;
        for (const vexlar_test::LogLine& line : log.Lines()) {
          if (line.file == "Core/VexlarIO/DataInputPipe.cpp") pipe_lines.push_back(line.text);
        }
        CHILD_CHECK(pipe_lines.size() == 6);
        CHILD_CHECK(pipe_lines[0] == "Trying to read 10 bytes from the input pipe");
        CHILD_CHECK(pipe_lines[1] == "3 bytes have been read");
        // After 3 of 10 bytes, the same Read asks for the missing 7 and meets the end. The second
        // Read asks for 10, so this line cannot be its own.
        CHILD_CHECK(pipe_lines[2] == "Trying to read 7 bytes from the input pipe");
        // Releasing the stream must not close standard input, which belongs to the process.
        in.reset();
        CHILD_CHECK(vexlar_test::IsOpen(STDIN_FILENO));
        CHILD_CHECK(vexlar_test::OpenDescriptors().size() == open_before);
        return 0;
      },
      kChildDeadline));
}

TEST(DataStdInput, CancelEndsAReadOfStandardInputWhileTheParentIsSilent) {
  vexlar_test::Pipe pipe;  // this process holds the write end and writes nothing
  ExpectChildOk(vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(dup2(pipe.read_end(), STDIN_FILENO) == STDIN_FILENO);
        pipe.CloseReadEnd();
        // The child drops its copy, but the parent still holds a write end. The pipe therefore
        // neither delivers data nor reports its end, and Cancel is left to end the read.
        pipe.CloseWriteEnd();
        // Kept to show at the end that waiting in a cancellable way did not change the mode of a
        // descriptor shared with other processes.
        const int flags = fcntl(STDIN_FILENO, F_GETFL);
        LogCapture log;
        unsigned long size = 0;
        SP<IByteDataInput> in = DataStdInput::Create(size);
        CHILD_CHECK(in != nullptr);
        // Set by the reading thread to its kernel thread id; 0 means that it has not started.
        std::atomic<pid_t> reader{0};
        std::string got(10, '\0');
        // The async policy forces a second thread. A deferred call would run inside get and never
        // be waiting when Cancel comes.
        std::future<ioSize> reading = std::async(std::launch::async, [&] {
          reader = gettid();
          return in->Read(AsBytes(got), got.size());
        });
        while (reader == 0) sched_yield();
        // Cancelling before the reader sleeps would test a read that starts cancelled, not the
        // waking of one that is blocked.
        CHILD_CHECK(vexlar_test::AwaitSleepInSystemCall(reader, vexlar_test::kInputWaits, 10s));
        in->Cancel();
        CHILD_CHECK(reading.wait_for(10s) == std::future_status::ready);
        CHILD_CHECK(reading.get() == 0);
        // Cancellation lasts: a later Read returns 0 at once instead of waiting for the silent
        // parent.
        CHILD_CHECK(in->Read(AsBytes(got), got.size()) == 0);
        int cancels = 0;
        for (const vexlar_test::LogLine& line : log.Lines()) {
          CHILD_CHECK(line.severity == google::GLOG_INFO);
          if (line.text == "The read was cancelled.") ++cancels;
        }
        // One line comes from the interrupted Read and one from the Read after it.
        CHILD_CHECK(cancels == 2);
        in.reset();
        CHILD_CHECK(vexlar_test::IsOpen(STDIN_FILENO));
        CHILD_CHECK(fcntl(STDIN_FILENO, F_GETFL) == flags);
        return 0;
      },
      kChildDeadline));
}

TEST(DataStdOutput, CreateWritesStandardOutputWhenItIsAPipe) {
  vexlar_test::Watchdog watchdog(60s);  // this process reads what the child writes
  vexlar_test::Pipe pipe;
  // Far more than the pipe holds: the request cannot be complete when the reader goes.
  const std::string large = vexlar_test::Pattern(1 << 20);
  // The parent has to read while the child writes, so the child is started here and waited for
  // separately.
  vexlar_test::ChildProcess child([&] {
    CHILD_CHECK(dup2(pipe.write_end(), STDOUT_FILENO) == STDOUT_FILENO);
    pipe.CloseReadEnd();
    pipe.CloseWriteEnd();
    // The default disposition, as in a process that has opened no pipe by name: a reader that
    // goes must not end this one, nor change how it treats SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    CHILD_CHECK(DataStdOutput().GetPipeHandle() == PipeHandleFromDescriptor(STDOUT_FILENO));
    const size_t open_before = vexlar_test::OpenDescriptors().size();
    // As for input, any start value but 1024 shows that Create fills it in.
    unsigned long size = 7;
    SP<IByteDataOutput> out = DataStdOutput::Create(size);
    CHILD_CHECK(out != nullptr);
    CHILD_CHECK(size == 1024);
    const std::string hello = "hello, parent";
    CHILD_CHECK(out->Write(AsBytes(hello), hello.size()) == hello.size());
    // One raw write per Write: the count taken before the reader went, not 0.
    LogCapture log;
    const ioSize taken = out->Write(AsBytes(large), large.size());
    // The parent takes 1024 bytes of this text before it goes, so at least that much was written,
    // and the closed reader keeps it below the full size. The count is a whole number of 1024-byte
    // blocks, the size Create reported.
    CHILD_CHECK(taken >= 1024 && taken < large.size() && taken % 1024 == 0);
    CHILD_CHECK(!log.Lines().empty());
    CHILD_CHECK(log.Lines().back().file == "Core/VexlarIO/DataOutputPipe.cpp");
    // 32 is EPIPE on Linux. A process sees it only if SIGPIPE did not end it first.
    CHILD_CHECK(log.Lines().back().text == "Write failed, errno == 32, descrption:Broken pipe");
    struct sigaction action {};
    CHILD_CHECK(sigaction(SIGPIPE, nullptr, &action) == 0);
    CHILD_CHECK(action.sa_handler == SIG_DFL);
    // Blocking the signal for the write would also keep the process alive, so the mask is checked
    // too: nothing may stay blocked afterwards.
    sigset_t blocked;
    CHILD_CHECK(pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0);
    CHILD_CHECK(sigismember(&blocked, SIGPIPE) == 0);
    out.reset();
    CHILD_CHECK(vexlar_test::IsOpen(STDOUT_FILENO));
    CHILD_CHECK(vexlar_test::OpenDescriptors().size() == open_before);
    return 0;
  });
  // While the parent held a write end, its own read could not see the end of the pipe if the child
  // stopped early.
  pipe.CloseWriteEnd();
  // Room for the 13 characters of "hello, parent" and the first 1024 bytes of the large text.
  std::string got(13 + 1024, '\0');
  size_t done = 0;
  // A pipe may deliver less than asked, so the loop goes on until the buffer is full. On an end or
  // error the rest stays zero and the comparisons below fail.
  while (done < got.size()) {
    const ssize_t n = read(pipe.read_end(), &got[done], got.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  pipe.CloseReadEnd();  // the reader goes while the child's large write is under way
  ExpectChildOk(child.Wait(kChildDeadline));
  EXPECT_EQ(got.substr(0, 13), "hello, parent");
  EXPECT_TRUE(got.substr(13) == large.substr(0, 1024)) << "the bytes differ";
}

TEST(StdStreams, CreateReturnsNullAndLeavesTheSizeWhenTheDescriptorIsClosed) {
  struct Row {
    const char* name;
    int descriptor;
    // Takes the size by reference, so the test can see whether a failed Create changed it.
    std::function<bool(unsigned long&)> create_gives_null;
    std::function<bool()> handle_is_null;
  };
  const Row rows[] = {
      {"input", STDIN_FILENO, [](unsigned long& size) { return !DataStdInput::Create(size); },
       [] { return DataStdInput().GetPipeHandle() == nullptr; }},
      {"output", STDOUT_FILENO, [](unsigned long& size) { return !DataStdOutput::Create(size); },
       [] { return DataStdOutput().GetPipeHandle() == nullptr; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ExpectChildOk(vexlar_test::RunInChild(
        [&] {
          // Closed in the child, so the test process keeps its own standard streams.
          close(row.descriptor);
          LogCapture log;
          unsigned long size = 77;
          CHILD_CHECK(row.create_gives_null(size));
          CHILD_CHECK(size == 77);
          CHILD_CHECK(row.handle_is_null());
          // A closed descriptor is reported through the null results alone, not through the log.
          CHILD_CHECK(log.Lines().empty());
          return 0;
        },
        kChildDeadline));
  }
}

TEST(StdStreams, WithoutAnInnerStreamEveryTransferLogsAnErrorAndReturnsZero) {
  struct Row {
    const char* file;
    const char* text;
    std::function<ioSize()> transfer;
  };
  // Built by the constructor instead of Create, so neither stream has an inner one.
  SP<DataStdInput> in(new DataStdInput);
  SP<DataStdOutput> out(new DataStdOutput);
  std::string buffer = "data";
  const Row rows[] = {
      {"Core/VexlarIO/DataStdInput.cpp", "Implementation IByteDataInputEx not defined",
       [&] { return in->Read(AsBytes(buffer), buffer.size()); }},
      {"Core/VexlarIO/DataStdOutput.cpp", "Implementation IByteDataOutputEx not defined",
       [&] { return out->Write(AsBytes(buffer), buffer.size()); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // A new capture for each row keeps the other stream's lines out of the count.
    LogCapture log;
    EXPECT_EQ(row.transfer(), 0u);
    EXPECT_EQ(row.transfer(), 0u);
    const std::vector<vexlar_test::LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << "one line for each transfer";
    for (const vexlar_test::LogLine& line : lines) {
      EXPECT_EQ(line.severity, google::GLOG_ERROR);
      EXPECT_EQ(line.file, row.file);
      EXPECT_EQ(line.text, row.text);
    }
  }
}

TEST(DataStdInput, ReadsGoToTheInnerInputAndReplacingItReleasesTheOldOne) {
  static const uint8_t kHello[] = {'h', 'e', 'l', 'l', 'o'};
  SP<IDataInput> memory = DataInputMemory::Create(kHello, sizeof kHello);
  const std::string text = "xyz";
  SP<IDataInput> string = DataInputString::Create(&text);
  SP<DataStdInput> in(new DataStdInput);
  std::string got(10, '\0');

  in->SetInputPipe(memory);
  // One reference is the test's own and the other is the stream's.
  EXPECT_EQ(memory->GetRefCount(), 2u);
  EXPECT_EQ(in->Read(AsBytes(got), 3), 3u);
  EXPECT_EQ(got.substr(0, 3), "hel");
  EXPECT_EQ(in->Read(AsBytes(got), 10), 2u) << "what the memory stream returns, short at its end";
  EXPECT_EQ(got.substr(0, 2), "lo");

  // Replacing the input must drop the old reference and take a new one. Nothing of "hello" remains
  // by now, so the next bytes can only be those of the new input.
  in->SetInputPipe(string);
  EXPECT_EQ(memory->GetRefCount(), 1u);
  EXPECT_EQ(string->GetRefCount(), 2u);
  EXPECT_EQ(in->Read(AsBytes(got), 10), 3u);
  EXPECT_EQ(got.substr(0, 3), "xyz");

  // Null releases the inner input as well and brings back the unbound state, in which a Read logs
  // one error and returns 0.
  in->SetInputPipe(nullptr);
  EXPECT_EQ(string->GetRefCount(), 1u);
  LogCapture log;
  EXPECT_EQ(in->Read(AsBytes(got), 10), 0u);
  EXPECT_EQ(log.Lines().size(), 1u);

  in->SetInputPipe(string);
  in.reset();
  EXPECT_EQ(string->GetRefCount(), 1u) << "the stream's reference goes with it";
}

TEST(DataStdOutput, WritesGoToTheInnerOutputAndReplacingItReleasesTheOldOne) {
  std::string first_text, second_text;
  SP<IDataOutput> first = DataOutputString::Create(&first_text);
  SP<IDataOutput> second = DataOutputString::Create(&second_text);
  SP<DataStdOutput> out(new DataStdOutput);

  out->SetOutputPipe(first);
  EXPECT_EQ(first->GetRefCount(), 2u);
  EXPECT_EQ(out->Write(AsBytes(std::string("abc")), 3), 3u);
  EXPECT_EQ(first_text, "abc");

  // From here on text must go to the second string alone, which is why the first is compared again
  // after the next write.
  out->SetOutputPipe(second);
  EXPECT_EQ(first->GetRefCount(), 1u);
  EXPECT_EQ(out->Write(AsBytes(std::string("de")), 2), 2u);
  EXPECT_EQ(first_text, "abc");
  EXPECT_EQ(second_text, "de");

  out.reset();
  EXPECT_EQ(second->GetRefCount(), 1u);
}

// Sets stream's inner stream to the one it already holds, through a pointer that shares the
// stream's own reference, so nothing else keeps the inner stream alive meanwhile.
template <class Outer, class Inner, class Set>
void SetToTheCurrentInner(Outer& stream, Inner* inner, Set set) {
  // With false, alias takes over the pointer without adding a reference, so the count stays at 1
  // when the setter is entered.
  SP<Inner> alias(inner, false);
  (stream.*set)(alias);
  // Lets go of the pointer without releasing it; otherwise alias's destructor would drop a
  // reference that belongs to the stream.
  alias.detach();
}

// A setter that released the old stream before taking the new one would bring the count from 1 to
// 0 and keep a destroyed object.
TEST(StdStreams, SettingTheCurrentInnerStreamAgainKeepsItAlive) {
  std::vector<std::string> destroyed;
  SP<DataStdInput> in(new DataStdInput);
  SP<DataStdOutput> out(new DataStdOutput);
  // The plain pointers let the test look at the inner streams without holding them. The temporary
  // SPs passed to the setters end with their statements, leaving each outer stream as sole owner.
  IByteDataInput* inner_input = new vexlar_test::RecordingInput("data", &destroyed, "input");
  IByteDataOutput* inner_output = new vexlar_test::RecordingOutput(&destroyed, "output");
  in->SetInputPipe(SP<IByteDataInput>(inner_input));
  out->SetOutputPipe(SP<IByteDataOutput>(inner_output));

  SetToTheCurrentInner(*in, inner_input, &DataStdInput::SetInputPipe);
  SetToTheCurrentInner(*out, inner_output, &DataStdOutput::SetOutputPipe);
  EXPECT_TRUE(destroyed.empty());
  EXPECT_EQ(inner_input->GetRefCount(), 1u);
  EXPECT_EQ(inner_output->GetRefCount(), 1u);
  std::string buffer(4, '\0');
  EXPECT_EQ(in->Read(AsBytes(buffer), 4), 4u);
  EXPECT_EQ(out->Write(AsBytes(buffer), 4), 4u);

  // The inner streams are destroyed with their outer ones, in this order, which is the order the
  // recorded names must show.
  in.reset();
  out.reset();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"input", "output"}));
}

TEST(StdStreams, CancelReachesTheInnerInputButNotTheInnerOutput) {
  SP<DataStdInput> in(new DataStdInput);
  SP<DataStdOutput> out(new DataStdOutput);
  LogCapture log;
  in->Cancel();  // without an inner input: nothing to reach
  SP<vexlar_test::RecordingInput> inner_input(new vexlar_test::RecordingInput("data"));
  SP<vexlar_test::RecordingOutput> inner_output(new vexlar_test::RecordingOutput);
  in->SetInputPipe(inner_input);
  out->SetOutputPipe(inner_output);
  // Each call is passed on, so two calls are counted as 2 and not merged into one.
  in->Cancel();
  in->Cancel();
  // Ends at the outer stream: the inner output counts no cancel and still accepts the 4 bytes
  // written below.
  out->Cancel();
  EXPECT_EQ(inner_input->cancels(), 2);
  EXPECT_EQ(inner_output->cancels(), 0);
  EXPECT_TRUE(log.Lines().empty());
  std::string buffer(4, '\0');
  EXPECT_EQ(out->Write(AsBytes(buffer), 4), 4u) << "the output goes on as before";
}

}  // namespace
