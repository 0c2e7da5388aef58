// SPDX-License-Identifier: MIT
#include "support/ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

namespace vexlar_test {
namespace {

using Clock = std::chrono::steady_clock;

void FlushStdio() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

// Returns -1 where the kernel or libc lacks pidfd_open; Wait then falls back to EndsByWaitid.
int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Blocks until the child has ended (true) or `until` has passed (false), without reaping it.
// Checks every millisecond, which is short enough not to slow the suite; only used where
// pidfds are missing. WNOWAIT leaves the child for Reap to collect.
bool EndsByWaitid(pid_t pid, Clock::time_point until) {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return true;  // Not ours to wait for any more; Reap reports that.
    }
    if (info.si_pid != 0) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The same as EndsByWaitid, but sleeps in poll until the pidfd reports the child's end.
bool EndsByPidfd(int pidfd, pid_t pid, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // POLLNVAL: a test closed our descriptor behind our back; the slow way still works.
    if ((ready > 0 && (entry.revents & POLLNVAL) != 0) || (ready < 0 && errno != EINTR)) {
      return EndsByWaitid(pid, until);
    }
    if (ready > 0) return true;
    if (ready == 0 && Clock::now() >= until) return false;
  }
}

// Runs in the child right after fork; never returns.
[[noreturn]] void RunChild(pid_t parent, const std::function<int()>& body) {
  // The kernel kills the child if the parent dies, so a crashed or killed test run leaves no
  // orphan behind. The parent may already have died before prctl took effect; the signal would
  // then never come, so check by hand.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) raise(SIGKILL);

  int code;
  try {
    code = body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ChildProcess: exception escaped the body: %s\n", e.what());
    code = kChildExceptionExitCode;
  } catch (...) {
    std::fprintf(stderr, "ChildProcess: non-standard exception escaped the body\n");
    code = kChildExceptionExitCode;
  }
  FlushStdio();
  // _exit, not exit: the parent's atexit handlers and static destructors (gtest's, glog's,
  // LeakSanitizer's) belong to the parent and must not run a second time here.
  _exit(code);
}

}  // namespace

std::string ChildResult::Describe() const {
  std::string text;
  if (timed_out) text = "timed out and was killed; ";
  if (exited) return text + "exited with code " + std::to_string(exit_code);
  if (term_signal != 0) {
    const char* name = sigabbrev_np(term_signal);
    return text + "killed by signal " + std::to_string(term_signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return text + "ended in an unknown way (was it reaped elsewhere?)";
}

ChildProcess::ChildProcess(std::function<int()> body) {
  const pid_t parent = getpid();
  FlushStdio();
  pid_ = fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) RunChild(parent, body);
  // Opened now rather than in Wait: until the child is reaped its pid cannot be reused, so the
  // descriptor is certain to refer to our child.
  pidfd_ = OpenPidfd(pid_);
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    Kill(SIGKILL);
    Reap(false);
  }
  if (pidfd_ >= 0) close(pidfd_);
}

ChildResult ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (reaped_) return result_;
  const Clock::time_point until = Clock::now() + deadline;
  const bool ended = pidfd_ >= 0 ? EndsByPidfd(pidfd_, pid_, until) : EndsByWaitid(pid_, until);
  if (!ended) Kill(SIGKILL);
  Reap(!ended);
  return result_;
}

void ChildProcess::Kill(int sig) {
  if (!reaped_) kill(pid_, sig);
}

void ChildProcess::Reap(bool timed_out) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  reaped_ = true;
  result_ = ChildResult{};
  result_.timed_out = timed_out;
  if (done != pid_) return;  // Someone else reaped it (SIGCHLD ignored, waitpid(-1)...).
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.term_signal = WTERMSIG(status);
  }
}

ChildResult RunInChild(std::function<int()> body, std::chrono::milliseconds deadline) {
  ChildProcess child(std::move(body));
  return child.Wait(deadline);
}

namespace internal {

void ReportChildCheckFailure(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: CHILD_CHECK failed: %s\n", file, line, condition);
  std::fflush(stderr);
}

}  // namespace internal
ChildResult RunUnprivileged(std::function<int()> body, std::chrono::milliseconds deadline) {
  return RunInChild(
      [&body] {
        if (getuid() == 0) {
          CHILD_CHECK(setgid(65534) == 0);
          CHILD_CHECK(setuid(65534) == 0);
        }
        return body();
      },
      deadline);
}

}  // namespace vexlar_test
