// SPDX-License-Identifier: MIT
// Tests of the test support itself: if these helpers are wrong, every suite built on them lies.

#include <fcntl.h>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Fifo.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::vexlar_test::ChildProcess;
using ::vexlar_test::ChildResult;
using ::vexlar_test::Fifo;
using ::vexlar_test::LogCapture;
using ::vexlar_test::LogLine;
using ::vexlar_test::RunInChild;
using ::vexlar_test::TempDir;
using ::vexlar_test::Watchdog;
using Clock = std::chrono::steady_clock;

// Generous enough for a loaded CI machine under sanitizers, small enough to catch a hang.
constexpr auto kSlack = 5s;

// The loop matters because pause() returns after every handled signal. As a child body this never
// yields an exit code, so the process ends only by a signal or by a handler that calls _exit.
int SleepForever() {
  for (;;) pause();
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Points fd 2 at `path` for the child that calls it, so the parent can read what it printed.
bool RedirectStderrTo(const std::string& path) {
  // O_TRUNC lets successive children share one path: each starts from an empty file, so the parent
  // reads only what the latest one printed.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return fd >= 0 && dup2(fd, STDERR_FILENO) == STDERR_FILENO && close(fd) == 0;
}

TEST(ChildProcess, ReportsTheExitCodeTheBodyReturned) {
  const ChildResult three = RunInChild([] { return 3; }, 10s);
  EXPECT_TRUE(three.exited) << three.Describe();
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_EQ(three.term_signal, 0);
  EXPECT_FALSE(three.timed_out);
  EXPECT_FALSE(three.ok());
  EXPECT_EQ(three.Describe(), "exited with code 3");

  EXPECT_TRUE(RunInChild([] { return 0; }, 10s).ok());
}

TEST(ChildProcess, ReportsTheSignalThatEndedIt) {
  ChildProcess child(SleepForever);
  // The body installs no handler for SIGTERM, so the default action ends the child and the signal
  // shows up in term_signal instead of an exit code.
  child.Kill(SIGTERM);
  const ChildResult result = child.Wait(10s);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.term_signal, SIGTERM);
  EXPECT_FALSE(result.timed_out) << "the child ended long before the deadline";
  EXPECT_THAT(result.Describe(), HasSubstr("SIGTERM"));
}

TEST(ChildProcess, HangingChildIsKilledAtTheDeadlineAndReaped) {
  const auto start = Clock::now();
  ChildProcess child(SleepForever);
  const ChildResult result = child.Wait(200ms);
  const auto elapsed = Clock::now() - start;

  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.term_signal, SIGKILL);
  EXPECT_FALSE(result.ok());
  // The lower bound proves that Wait did not give up early, and the upper one (5.2 s) that the
  // kill came at the deadline. The clock starts before the fork, so start-up time counts too.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 200ms + kSlack);

  errno = 0;
  // With WNOHANG, a child still running would give 0 and a zombie would give its pid. Only a child
  // that has already been reaped gives -1 with ECHILD.
  EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), -1) << "Wait must reap the child";
  EXPECT_EQ(errno, ECHILD);

  const auto again = Clock::now();
  // The kernel has no status left for a reaped pid, so this answer must come from what the first
  // Wait stored. The 5 s bound is below the 10 s timeout, so sitting out the full timeout again
  // would fail.
  EXPECT_TRUE(child.Wait(10s).timed_out) << "a second Wait repeats the first result";
  EXPECT_LT(Clock::now() - again, kSlack);
}

TEST(ChildProcess, DestructorKillsAndReapsAChildNobodyWaitedFor) {
  pid_t pid;
  {
    ChildProcess child(SleepForever);
    pid = child.pid();
    // waitpid treats 0 and -1 as "any child" of some kind, so the check after the block says
    // something about this child only if the pid is positive.
    ASSERT_GT(pid, 0);
  }
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "a zombie or a live child was left behind";
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, EscapingExceptionAndFailedCheckExitWithTheirCodesAndSayWhy) {
  TempDir dir;
  const std::string err = dir.File("stderr");

  const ChildResult thrown = RunInChild(
      [&]() -> int {
        if (!RedirectStderrTo(err)) return 1;
        throw std::runtime_error("the disk caught fire");
      },
      10s);
  EXPECT_TRUE(thrown.exited) << thrown.Describe();
  EXPECT_EQ(thrown.exit_code, vexlar_test::kChildExceptionExitCode);
  EXPECT_THAT(ReadFile(err), HasSubstr("the disk caught fire"));

  // The offset counts source lines from this declaration to the check, so adding or removing any
  // line between them, even a comment, requires a new number.
  const int failing_line = __LINE__ + 4;  // The second CHILD_CHECK below.
  const ChildResult checked = RunInChild(
      [&] {
        CHILD_CHECK(RedirectStderrTo(err));
        CHILD_CHECK(1 + 1 == 3);
        return 0;
      },
      10s);
  EXPECT_TRUE(checked.exited) << checked.Describe();
  EXPECT_EQ(checked.exit_code, vexlar_test::kChildCheckExitCode);
  EXPECT_THAT(ReadFile(err), HasSubstr(std::string(__FILE__) + ":" + std::to_string(failing_line) +
                                       ": CHILD_CHECK failed: 1 + 1 == 3"));
}

// A forked child inherits a copy of the parent's unflushed stdio buffers. If it flushed them on
// its way out, the text would reach the file once from the child and again from the parent's
// fclose.
TEST(ChildProcess, OutputBufferedBeforeTheForkIsWrittenOnlyOnce) {
  TempDir dir;
  const std::string path = dir.File("out");
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  // A file stream is fully buffered, so this is still in memory when the child is forked.
  std::fputs("before fork\n", out);
  EXPECT_TRUE(RunInChild([] { return 0; }, 10s).ok());
  // Parent and child share one file offset, so a duplicate would be appended rather than overwrite
  // the first copy, and the file would hold "before fork" twice.
  std::fclose(out);
  EXPECT_EQ(ReadFile(path), "before fork\n");
}

// Four processes take part: the test, the outer child that observes, the parent that exits, and
// the grandchild that should die with it. The pipe orders the last two: the parent may not exit
// until the grandchild has written its byte.
TEST(ChildProcess, ChildIsKilledWhenItsParentDies) {
  // The outer child adopts orphans (subreaper), so it can see how the grandchild ended.
  const ChildResult result = RunInChild(
      [] {
        // This must come before the forks below so that the orphan is handed to this process
        // rather than to init, since waitpid can only report on a process's own children.
        CHILD_CHECK(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
        int ready[2];
        CHILD_CHECK(pipe(ready) == 0);
        ChildProcess parent([&] {
          // Leaked on purpose: its destructor would kill the grandchild itself and hide whether
          // the kernel does it when this process exits.
          static_cast<void>(new ChildProcess([&]() -> int {
            // If the kernel never kills it, SIGALRM does, so a failure leaves no stray process.
            alarm(10);
            // Only now is the grandchild past its start-up checks, so only the death of its
            // parent can end it early.
            CHILD_CHECK(write(ready[1], "x", 1) == 1);
            return SleepForever();
          }));
          char byte;
          CHILD_CHECK(read(ready[0], &byte, 1) == 1);
          return 0;
        });
        // Reaping the parent first leaves the grandchild as the only child that waitpid(-1) can
        // return.
        CHILD_CHECK(parent.Wait(10s).ok());
        int status = 0;
        // This wait needs no timeout of its own, because the grandchild's alarm ends it after 10 s
        // at the latest. Together with the 10 s allowed for the parent, that stays below the outer
        // limit of 30 s.
        CHILD_CHECK(waitpid(-1, &status, 0) > 0);
        // The signal number tells the two endings apart: SIGKILL means the parent's death ended
        // the grandchild, SIGALRM that only the fallback did.
        CHILD_CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        return 0;
      },
      30s);
  EXPECT_TRUE(result.ok()) << result.Describe();
}

TEST(LogCapture, RecordsSeverityTextFileAndLineOfEveryLevel) {
  LogCapture capture;
  LOG(WARNING) << "disk " << 42 << " full";
  const int warning_line = __LINE__ - 1;
  LOG(INFO) << "info is not filtered";
  LOG(ERROR) << "error";

  const std::vector<LogLine> lines = capture.Lines();
  // This has to be an ASSERT, since the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, google::GLOG_WARNING);
  EXPECT_EQ(lines[0].text, "disk 42 full");
  EXPECT_EQ(lines[0].file, __FILE__);
  EXPECT_EQ(lines[0].base_file, "SupportTest.cpp");
  EXPECT_EQ(lines[0].line, warning_line);
  EXPECT_EQ(lines[1].severity, google::GLOG_INFO);
  EXPECT_EQ(lines[2].severity, google::GLOG_ERROR);
  EXPECT_THAT(capture.Texts(), ElementsAre("disk 42 full", "info is not filtered", "error"));

  capture.Clear();
  EXPECT_THAT(capture.Lines(), testing::IsEmpty());
}

TEST(LogCapture, StopsReceivingWhenDestroyed) {
  LogCapture outer;
  {
    // Both captures are registered at once, and each must receive the line: a new sink adds to the
    // older one instead of replacing it.
    LogCapture inner;
    LOG(INFO) << "both";
    EXPECT_THAT(inner.Texts(), ElementsAre("both"));
  }
  // A sink left registered would now be written through a dangling pointer (ASan reports it).
  LOG(INFO) << "outer only";
  EXPECT_THAT(outer.Texts(), ElementsAre("both", "outer only"));
}

TEST(LogCapture, TestMainKeepsLogLinesOffStderr) {
  TempDir dir;
  const std::string err = dir.File("stderr");
  std::fflush(stderr);
  // The duplicate keeps the real stderr open while fd 2 points at the file, so it can be put back
  // before the result is checked.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_TRUE(RedirectStderrTo(err));
  {
    LogCapture capture;
    // ERROR is the highest severity below FATAL, the threshold that main() sets for stderr, and
    // FATAL itself would end the process.
    LOG(ERROR) << "must reach the sink only";
    EXPECT_THAT(capture.Texts(), ElementsAre("must reach the sink only"));
  }
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  EXPECT_EQ(ReadFile(err), "");
}

TEST(LogCapture, WaitForSeesLinesLoggedByAnotherThread) {
  LogCapture capture;
  LOG(INFO) << "already there";
  const auto has_early = [](const std::vector<LogLine>& lines) {
    return !lines.empty() && lines.front().text == "already there";
  };
  // With a timeout of zero this succeeds only if the predicate is tried on the lines already
  // captured before the deadline is considered.
  EXPECT_TRUE(capture.WaitFor(has_early, 0ms)) << "lines logged before the wait count";

  constexpr int kCount = 200;
  std::thread logger([] {
    for (int i = 0; i < kCount; ++i) LOG(INFO) << "worker " << i;
  });
  const bool all = capture.WaitFor(
      [](const std::vector<LogLine>& lines) {
        // The expected size is 201: the early line plus workers 0 to 199.
        return lines.size() == static_cast<size_t>(kCount) + 1 && lines.back().text == "worker 199";
      },
      10s);
  // The join comes before any check, because destroying a std::thread that is still joinable
  // terminates the program.
  logger.join();
  EXPECT_TRUE(all) << capture.Lines().size() << " lines captured";

  const auto start = Clock::now();
  EXPECT_FALSE(capture.WaitFor([](const std::vector<LogLine>&) { return false; }, 100ms));
  const auto elapsed = Clock::now() - start;
  EXPECT_GE(elapsed, 100ms);
  EXPECT_LT(elapsed, 100ms + kSlack);
}

TEST(Fifo, CreatesAFifoAndUnlinksItWhenDestroyed) {
  TempDir dir;
  const std::string path = dir.File("pipe");
  struct stat st {};
  {
    Fifo fifo(path);
    EXPECT_EQ(fifo.path(), path);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::optional<std::error_code> error;
    try {
      Fifo again(path);
    } catch (const std::system_error& e) {
      error = e.code();
    }
    // Recording the code in an optional separates "nothing was thrown" from "the wrong error was
    // thrown", which the next check covers.
    ASSERT_TRUE(error.has_value()) << "a second FIFO at the same path must fail";
    EXPECT_EQ(*error, std::errc::file_exists);
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << "the failed attempt must leave the first alone";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  errno = 0;
  EXPECT_NE(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(TempDir, RemovesItsWholeTreeButNothingALinkPointsTo) {
  TempDir outside;
  const std::string kept = outside.File("kept");
  std::ofstream(kept) << "not ours";

  std::string path;
  {
    TempDir dir;
    path = dir.path();
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(dir.File("a/b"), path + "/a/b");
    // The temporary lives until the end of this statement, so two directories exist at the same
    // time and must have different names.
    EXPECT_NE(TempDir().path(), path);

    std::filesystem::create_directories(dir.File("a/b"));
    std::ofstream(dir.File("a/b/c")) << "data";
    // The link sits inside the tree that is about to be removed. Following it during removal would
    // delete the file in the outside directory.
    ASSERT_EQ(symlink(outside.path().c_str(), dir.File("a/link").c_str()), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_EQ(ReadFile(kept), "not ours");
}

TEST(TempDir, HonoursTmpdir) {
  TempDir base;
  const char* old = getenv("TMPDIR");
  // The value is copied because the setenv below may invalidate the pointer from getenv. An empty
  // optional means the variable was unset, which differs from set but empty.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // The trailing '/' must not leak into paths as "//".
  ASSERT_EQ(setenv("TMPDIR", (base.path() + "/").c_str(), 1), 0);
  std::string inner_path;
  {
    TempDir inner;
    inner_path = inner.path();
  }
  // The variable is restored before the expectations run, so nothing after this point sees the
  // altered environment.
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(std::filesystem::path(inner_path).parent_path().string(), base.path());
  EXPECT_EQ(inner_path.find("//"), std::string::npos) << inner_path;
}

TEST(Watchdog, EndsAProcessThatOutlivesItsLimitAndRemovesTheRegisteredPaths) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  const std::string sub = dir.File("sub");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  const ChildResult result = RunInChild(
      [&] {
        // The watchdog is created inside the child, so its _exit ends that process and not the
        // test program. The two paths cover both kinds of removal: a FIFO by unlink and an empty
        // directory by rmdir.
        Watchdog watchdog(1s);
        watchdog.RemoveOnExpiry(fifo);
        watchdog.RemoveOnExpiry(sub);
        return SleepForever();
      },
      1s + kSlack);
  EXPECT_TRUE(result.exited && result.exit_code == vexlar_test::kWatchdogExitCode)
      << result.Describe();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fifo)));
  EXPECT_FALSE(std::filesystem::exists(sub));
}

TEST(Watchdog, DisarmsAndRestoresTheSignalActionWhenDestroyed) {
  struct sigaction before {};
  sigaction(SIGALRM, nullptr, &before);
  { Watchdog watchdog(100s); }
  // alarm(0) returns the seconds left on a pending alarm, so a watchdog that was not disarmed
  // would show up here as roughly 100.
  EXPECT_EQ(alarm(0), 0u) << "no alarm is left pending";
  struct sigaction after {};
  sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  Watchdog again(100s);
  // The constructor throws before it changes any shared state, so the first watchdog stays armed
  // until its own destructor runs.
  EXPECT_THROW(Watchdog(1s), std::logic_error) << "one at a time";
}

}  // namespace
