// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/LogThreshold.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "VexlarIO/internal/Log.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fifo.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using Vexlar::Core::GetLogThreshold;
using Vexlar::Core::SetLogThreshold;
using vexlar_test::LogCapture;
using vexlar_test::LogLine;

// Sets FLAGS_minloglevel for one test and restores it afterwards.
class MinLogLevel {
 public:
  // The member initializer copies the flag before the body overwrites it, so the destructor puts
  // back the value from before this guard.
  explicit MinLogLevel(int level) : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = level; }
  ~MinLogLevel() { FLAGS_minloglevel = saved_; }

 private:
  int saved_;
};

// Sets the library's log threshold for one test and restores it afterwards.
class Threshold {
 public:
  // The current threshold is read before the new one is set. An out-of-range severity may be
  // passed, since restoring uses the value read here and not the argument.
  explicit Threshold(google::LogSeverity severity) : saved_(GetLogThreshold()) {
    SetLogThreshold(severity);
  }
  ~Threshold() { SetLogThreshold(saved_); }

 private:
  google::LogSeverity saved_;
};

// Shared by the tests of this process and only ever reset to 0 or counted up, so it is never
// negative.
int evaluations = 0;
// Returns the new count, so the logged text also shows how often the operand ran: the first call
// after a reset gives 1.
int Counted() { return ++evaluations; }

TEST(VexlarLog, ReachesSinksExactlyAsPlainGlogDoes) {
  LogCapture capture;
  // clang-format off
  LOG(WARNING) << "pipe " << 7 << " moved " << 2.5;        const int plain_line = __LINE__;
  // Each statement shares its source line with the constant that takes __LINE__, which is why
  // formatting is off here. Split over two lines, the expected number would no longer be that of
  // the log statement.
  VEXLAR_LOG(WARNING) << "pipe " << 7 << " moved " << 2.5; const int ours_line = __LINE__;
  // clang-format on
  const auto lines = capture.Lines();
  // An ASSERT, because the two elements are indexed next and a missing line must end the test
  // first.
  ASSERT_EQ(lines.size(), 2u);
  const auto& plain = lines[0];
  const auto& ours = lines[1];
  EXPECT_EQ(ours.severity, plain.severity);
  EXPECT_EQ(ours.file, plain.file);
  EXPECT_EQ(ours.base_file, plain.base_file);
  EXPECT_EQ(ours.text, plain.text);
  EXPECT_EQ(plain.line, plain_line);
  EXPECT_EQ(ours.line, ours_line);
  EXPECT_EQ(ours.text, "pipe 7 moved 2.5");
  EXPECT_EQ(ours.file, "tests/VexlarIO/LogTest.cpp") << "paths are relative to the tree";
}

TEST(VexlarLog, LogsEachSeverityAtItsLevel) {
  LogCapture capture;
  VEXLAR_LOG(INFO) << "i";
  VEXLAR_LOG(WARNING) << "w";
  VEXLAR_LOG(ERROR) << "e";
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, google::GLOG_INFO);
  EXPECT_EQ(lines[1].severity, google::GLOG_WARNING);
  EXPECT_EQ(lines[2].severity, google::GLOG_ERROR);
}

TEST(VexlarLog, BuildsNoMessageBelowTheMinimumLevel) {
  const MinLogLevel warnings_and_up(google::GLOG_WARNING);
  LogCapture capture;
  // An earlier test or a repeated run may have left a count behind.
  evaluations = 0;
  VEXLAR_LOG(INFO) << "dropped " << Counted();
  EXPECT_EQ(evaluations, 0) << "the message of a dropped line must not be built";
  // This line passes the WARNING minimum, so its operand runs once and the text becomes "kept 1".
  // Had the dropped INFO line been built, it would read "kept 2".
  VEXLAR_LOG(WARNING) << "kept " << Counted();
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, "kept 1");
}

TEST(VexlarLog, ActsAsOneStatementInsideAnIf) {
  LogCapture capture;
  bool took_else = false;
  // The condition is false, and the missing braces are the point: if the macro expanded to a bare
  // if, the else would bind to that one, nothing would run and took_else would stay false.
  if (evaluations < 0)
    VEXLAR_LOG(ERROR) << "never";
  else
    took_else = true;
  EXPECT_TRUE(took_else);
  EXPECT_TRUE(capture.Lines().empty());
}

// Notes that the message of a line of `severity` is being built, and gives its text.
const char* Built(std::vector<google::LogSeverity>& built, google::LogSeverity severity) {
  // This side effect happens only when the streamed operands are evaluated, so the vector records
  // which messages were built, in order.
  built.push_back(severity);
  return google::GetLogSeverityName(severity);
}

TEST(LogThreshold, IsInfoUntilAnApplicationChangesIt) {
  // Holds in any test order within this file, because the tests that change the threshold restore
  // it through a Threshold guard.
  EXPECT_EQ(GetLogThreshold(), google::GLOG_INFO);
}

TEST(LogThreshold, KeepsValuesWithinInfoToFatal) {
  // Present only for its destructor: the loop sets the threshold directly, and its last row would
  // otherwise leave FATAL in force for later tests.
  const Threshold restore(google::GLOG_INFO);
  const struct {
    google::LogSeverity set;
    google::LogSeverity got;
  } rows[] = {
      {google::GLOG_INFO, google::GLOG_INFO},
      {google::GLOG_WARNING, google::GLOG_WARNING},
      {google::GLOG_ERROR, google::GLOG_ERROR},
      {google::GLOG_FATAL, google::GLOG_FATAL},
      {-1, google::GLOG_INFO},
      {INT_MIN, google::GLOG_INFO},
      {4, google::GLOG_FATAL},
      {INT_MAX, google::GLOG_FATAL},
  };
  for (const auto& row : rows) {
    // Values outside the range 0 to 3 end at the nearer bound: -1 and INT_MIN read back as INFO, 4
    // and INT_MAX as FATAL.
    SetLogThreshold(row.set);
    EXPECT_EQ(GetLogThreshold(), row.got) << "set " << row.set;
  }
}

TEST(LogThreshold, LinesBelowItOrBelowTheMinimumLevelAreNotBuilt) {
  using google::GLOG_ERROR;
  using google::GLOG_INFO;
  using google::GLOG_WARNING;
  // A line is built when its severity reaches the higher of the two limits. Threshold WARNING with
  // minimum ERROR leaves only ERROR, and so does threshold ERROR with minimum WARNING. FATAL
  // leaves nothing, as the test logs no higher than ERROR.
  const struct {
    google::LogSeverity threshold;
    int minloglevel;
    std::vector<google::LogSeverity> built;
  } rows[] = {
      {GLOG_INFO, GLOG_INFO, {GLOG_INFO, GLOG_WARNING, GLOG_ERROR}},
      {GLOG_WARNING, GLOG_INFO, {GLOG_WARNING, GLOG_ERROR}},
      {GLOG_ERROR, GLOG_INFO, {GLOG_ERROR}},
      {google::GLOG_FATAL, GLOG_INFO, {}},
      {-3, GLOG_INFO, {GLOG_INFO, GLOG_WARNING, GLOG_ERROR}},  // clamped to INFO
      {17, GLOG_INFO, {}},                                     // clamped to FATAL
      {GLOG_INFO, GLOG_WARNING, {GLOG_WARNING, GLOG_ERROR}},
      {GLOG_WARNING, GLOG_ERROR, {GLOG_ERROR}},
      {GLOG_ERROR, GLOG_WARNING, {GLOG_ERROR}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "threshold " << row.threshold << ", minloglevel " << row.minloglevel);
    // Both guards live for one iteration, so each row starts from the settings that held before
    // the loop.
    const Threshold threshold(row.threshold);
    const MinLogLevel minimum(row.minloglevel);
    LogCapture capture;
    std::vector<google::LogSeverity> built;
    VEXLAR_LOG(INFO) << Built(built, google::GLOG_INFO);
    VEXLAR_LOG(WARNING) << Built(built, google::GLOG_WARNING);
    VEXLAR_LOG(ERROR) << Built(built, google::GLOG_ERROR);
    // The same expectation is checked twice, here for the messages built and below for the lines
    // that reached the sink. Together they rule out a line that is built and then dropped.
    EXPECT_EQ(built, row.built) << "only the lines that reach glog are built";
    std::vector<google::LogSeverity> logged;
    for (const LogLine& line : capture.Lines()) {
      logged.push_back(line.severity);
      EXPECT_STREQ(line.text.c_str(), google::GetLogSeverityName(line.severity));
    }
    EXPECT_EQ(logged, row.built);
  }
}

TEST(LogThreshold, LinesAtOrAboveItAreThoseOfPlainGlog) {
  // FATAL is not tried: it would drop the library's ERROR line too and leave no pair to compare.
  for (const google::LogSeverity threshold :
       {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    SCOPED_TRACE(threshold);
    const Threshold set(threshold);
    LogCapture capture;
    // clang-format off
    LOG(ERROR) << "pipe " << 3 << " failed";        const int plain_line = __LINE__;
    VEXLAR_LOG(ERROR) << "pipe " << 3 << " failed"; const int ours_line = __LINE__;
    // clang-format on
    if (threshold <= google::GLOG_WARNING) {
      // Plain LOG does not obey the library's threshold. At ERROR its WARNING would arrive without
      // a partner and upset the pairing below.
      LOG(WARNING) << "end of file";
      VEXLAR_LOG(WARNING) << "end of file";
    }
    const std::vector<LogLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), threshold <= google::GLOG_WARNING ? 4u : 2u);
    // Lines come in pairs, plain first: indexes 0 and 1 are the ERROR lines, 2 and 3 the WARNING
    // lines when they were logged.
    for (size_t i = 0; i < lines.size(); i += 2) {
      const LogLine& plain = lines[i];
      const LogLine& ours = lines[i + 1];
      EXPECT_EQ(ours.severity, plain.severity);
      EXPECT_EQ(ours.file, plain.file);
      EXPECT_EQ(ours.base_file, plain.base_file);
      EXPECT_EQ(ours.text, plain.text);
    }
    EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
    EXPECT_EQ(lines[1].text, "pipe 3 failed");
    EXPECT_EQ(lines[1].file, "tests/VexlarIO/LogTest.cpp");
    // Line numbers are left out of the pairwise comparison, since the two statements stand on
    // different source lines. Each is checked against its own constant.
    EXPECT_EQ(lines[0].line, plain_line);
    EXPECT_EQ(lines[1].line, ours_line);
  }
}

// Threads log through VEXLAR_LOG and a real pipe transfer between two more threads logs the
// library's own lines, while another thread keeps changing the threshold. Every line whose message
// was built reaches the sink whole, and no other line does; ThreadSanitizer watches the rest.
TEST(LogThreshold, ThreadsLogWhileAnotherChangesIt) {
  // Declared first and so destroyed last, it covers the whole test, including the thread joins.
  const vexlar_test::Watchdog watchdog(std::chrono::seconds(60));
  const Threshold restore(google::GLOG_INFO);
  LogCapture capture;
  constexpr int kLoggers = 4;
  constexpr int kLinesEach = 3000;
  std::atomic<int> changes{0};
  std::atomic<bool> done{false};
  // Indexed by severity, INFO 0 to ERROR 2, and atomic because all the loggers add to it.
  std::atomic<int> built[3] = {};

  std::thread changer([&] {
    for (int i = 0; !done.load(); ++i) {
      // Cycles through INFO, WARNING, ERROR and FATAL. While FATAL is set, none of the loggers'
      // lines passes.
      SetLogThreshold(i % 4);
      changes.fetch_add(1);
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&, t] {
      auto note = [&](google::LogSeverity severity) {
        built[severity].fetch_add(1);
        return t;
      };
      for (int i = 0; i < kLinesEach; ++i) {
        // Halfway, wait until the threshold has changed a few times, so that it changes while
        // every thread logs.
        if (i == kLinesEach / 2) {
          while (changes.load() < 8) std::this_thread::yield();
        }
        VEXLAR_LOG(INFO) << "thread " << note(google::GLOG_INFO) << " line " << i;
        VEXLAR_LOG(WARNING) << "thread " << note(google::GLOG_WARNING) << " line " << i;
        VEXLAR_LOG(ERROR) << "thread " << note(google::GLOG_ERROR) << " line " << i;
      }
    });
  }
  // At the default chunk limit of 1024 bytes this takes at least 64 writes, so the library logs
  // many lines during the transfer.
  const std::string payload(64 * 1024, 'p');
  std::string received(payload.size(), '\0');
  {
    // The streams end with this block, before the changer is stopped, so their closing lines are
    // also logged under a changing threshold.
    vexlar_test::Pipe pipe;
    Vexlar::SP<Vexlar::Core::IByteDataOutputEx> out = Vexlar::Core::DataOutputPipe::Create(
        Vexlar::Core::PipeHandleFromDescriptor(pipe.write_end()),
        std::make_unique<Vexlar::Core::ByteDataOutputDefaultProtocol>());
    Vexlar::SP<Vexlar::Core::IByteDataInputEx> in = Vexlar::Core::DataInputPipe::Create(
        Vexlar::Core::PipeHandleFromDescriptor(pipe.read_end()),
        std::make_unique<Vexlar::Core::ByteDataInputDefaultProtocol>());
    // Writing needs its own thread: a full pipe blocks the writer until this thread reads.
    std::thread writer(
        [&] { out->Write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()); });
    in->Read(reinterpret_cast<uint8_t*>(received.data()), received.size());
    writer.join();
  }
  // The loggers must be joined before done is set. They wait halfway for eight changes, and
  // stopping the changer earlier could leave them waiting for good.
  for (std::thread& logger : loggers) logger.join();
  done = true;
  // Joined before the guard restores the threshold, which a running changer could overwrite.
  changer.join();

  EXPECT_EQ(received, payload);
  const std::regex kPipeInfo(
      "Trying to write [0-9]+ bytes to the output pipe|[0-9]+ bytes have been written|"
      "Trying to read [0-9]+ bytes from the input pipe|[0-9]+ bytes have been read|"
      "Closing (input|output) pipe");
  int logged[3] = {};
  for (const LogLine& line : capture.Lines()) {
    // These are ASSERTs because the severity indexes a three-element array below.
    ASSERT_GE(line.severity, google::GLOG_INFO);
    ASSERT_LE(line.severity, google::GLOG_ERROR);
    if (line.file == "tests/VexlarIO/LogTest.cpp") {
      ++logged[line.severity];
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(line.text.rfind("thread ", 0), 0u) << line.text;
    } else {
      EXPECT_EQ(line.severity, google::GLOG_INFO) << line.file << ": " << line.text;
      EXPECT_TRUE(std::regex_match(line.text, kPipeInfo)) << line.file << ": " << line.text;
    }
  }
  for (int severity = 0; severity < 3; ++severity) {
    // The number that pass varies from run to run, so the count of built messages is the only
    // expected value.
    EXPECT_EQ(logged[severity], built[severity].load()) << "severity " << severity;
  }
}

// The application's own INFO lines with the library's below WARNING: a real transfer from a child
// process over a FIFO, logged in both processes. With the threshold at INFO the library's INFO
// lines are there too, which shows that the check can see them.
TEST(LogThreshold, AnApplicationKeepsItsInfoLinesWithoutTheLibrarys) {
  const std::string eof = "The read syscall returned EOF. The other process probably has crashed.";
  const std::string payload(3000, 'x');
  // The library's lines are told from the application's by their source path, which starts with
  // "Core/" and not "tests/".
  auto is_library_info = [](const LogLine& line) {
    return line.severity == google::GLOG_INFO && line.file.rfind("Core/", 0) == 0;
  };
  auto has = [](const std::vector<LogLine>& lines, google::LogSeverity severity,
                const std::string& file, const std::string& text) {
    for (const LogLine& line : lines) {
      if (line.severity == severity && line.file == file && line.text == text) return true;
    }
    return false;
  };
  for (const google::LogSeverity threshold : {google::GLOG_INFO, google::GLOG_WARNING}) {
    SCOPED_TRACE(threshold);
    // Compared with the result of each search below, so the INFO run demands the library's lines
    // and the WARNING run demands their absence.
    const bool library_info = threshold == google::GLOG_INFO;
    vexlar_test::Watchdog watchdog(std::chrono::seconds(30));
    const vexlar_test::TempDir dir;
    const vexlar_test::Fifo fifo(dir.File("fifo"));
    watchdog.RemoveOnExpiry(fifo.path());
    watchdog.RemoveOnExpiry(dir.path());
    // Before the fork, so both processes run with it.
    const Threshold set(threshold);
    LogCapture capture;

    vexlar_test::ChildProcess writer([&] {
      // The child's lines never reach the parent's capture, so it captures and checks its own and
      // reports through its result.
      LogCapture child_log;
      LOG(INFO) << "application: sending " << payload.size() << " bytes";
      {
        // Opening the FIFO for writing waits for the parent's reading end. The inner block closes
        // the stream before the lines are collected, so its closing line is checked too.
        auto out = Vexlar::Core::DataOutputPipe::Create(fifo.path(), false);
        CHILD_CHECK(out->Write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()) ==
                    payload.size());
      }
      const std::vector<LogLine> lines = child_log.Lines();
      CHILD_CHECK(has(lines, google::GLOG_INFO, "tests/VexlarIO/LogTest.cpp",
                      "application: sending 3000 bytes"));
      // The 3000 bytes go out as 1024, 1024 and 952, so the first attempt names 1024.
      CHILD_CHECK(has(lines, google::GLOG_INFO, "Core/VexlarIO/DataOutputPipe.cpp",
                      "Trying to write 1024 bytes to the output pipe") == library_info);
      for (const LogLine& line : lines) CHILD_CHECK(library_info || !is_library_info(line));
      return 0;
    });
    std::string received(payload.size(), '\0');
    {
      auto in = Vexlar::Core::DataInputPipe::Create(fifo.path(), false);
      const Vexlar::ioSize got =
          in->Read(reinterpret_cast<uint8_t*>(received.data()), received.size());
      LOG(INFO) << "application: received " << got << " bytes";
      // Waiting for the child first means its writing end is closed, so the extra read below
      // returns 0 and logs the end-of-file WARNING that is looked for later.
      const vexlar_test::ChildResult result = writer.Wait(std::chrono::seconds(20));
      EXPECT_TRUE(result.ok()) << result.Describe();
      uint8_t more = 0;
      EXPECT_EQ(in->Read(&more, 1), 0u) << "the writer has closed its end";
    }
    EXPECT_EQ(received, payload);

    // Taken after the input stream is gone, so that its closing line is included.
    const std::vector<LogLine> lines = capture.Lines();
    EXPECT_TRUE(has(lines, google::GLOG_INFO, "tests/VexlarIO/LogTest.cpp",
                    "application: received 3000 bytes"));
    EXPECT_TRUE(has(lines, google::GLOG_WARNING, "Core/VexlarIO/DataInputPipe.cpp", eof))
        << "the library's lines at or above the threshold stay";
    EXPECT_EQ(has(lines, google::GLOG_INFO, "Core/VexlarIO/DataInputPipe.cpp",
                  "Trying to read 1024 bytes from the input pipe"),
              library_info);
    EXPECT_EQ(
        has(lines, google::GLOG_INFO, "Core/VexlarIO/DataInputPipe.cpp", "Closing input pipe"),
        library_info);
    // Searches every line for library INFO output, which also catches texts that the checks above
    // do not name.
    if (!library_info) {
      for (const LogLine& line : lines) {
        EXPECT_FALSE(is_library_info(line)) << line.file << ": " << line.text;
      }
    }
  }
}

}  // namespace
