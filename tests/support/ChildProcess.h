// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_CHILDPROCESS_H_
#define VEXLAR_TESTS_SUPPORT_CHILDPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace vexlar_test {

// Exit code of a child whose body let an exception escape.
inline constexpr int kChildExceptionExitCode = 125;
// Exit code of a child whose body failed a CHILD_CHECK.
inline constexpr int kChildCheckExitCode = 122;

// How a child process ended.
struct ChildResult {
  bool exited = false;     // It returned or called exit(); exit_code is then valid.
  int exit_code = -1;      // Only the low 8 bits of what the body returned survive.
  int term_signal = 0;     // The signal that killed it, or 0.
  bool timed_out = false;  // It outlived the deadline and was killed with SIGKILL.

  // True only for a child that finished in time with code 0.
  bool ok() const { return exited && exit_code == 0 && !timed_out; }
  // One line for test failure messages, e.g. "exited with code 3".
  std::string Describe() const;
};

// A forked copy of the test process that runs one function and whose end is bounded in time.
//
// The child shares nothing with the parent after the fork: gtest assertions, LogCapture lines
// and memory writes made in the child never reach the parent, so the body reports failure by
// returning nonzero (see CHILD_CHECK). The child inherits every open descriptor; a test that
// expects EOF on a pipe must close the child's copy of the write end. The child never runs
// atexit handlers or static destructors, so objects it leaks are never reported.
//
// The child is killed by the kernel when the thread that created this object exits, so a stray
// child never outlives a crashed test run; create and wait for it on a thread that lives long
// enough. Not thread-safe: use one object from one thread at a time.
//
// Under ThreadSanitizer a child forked while the parent had other threads running must not
// start threads of its own: TSan aborts it.
class ChildProcess {
 public:
  // Forks at once; the child runs body and exits with its result, or with
  // kChildExceptionExitCode after printing an escaping exception to stderr. The parent flushes
  // its stdio buffers first so that buffered output is not written twice.
  // Throws std::system_error if fork fails. The child is only as safe as fork in this process
  // allows: a lock another thread held at the fork (glog's, malloc's) stays held in the child,
  // which then hangs until Wait's deadline kills it.
  explicit ChildProcess(std::function<int()> body);
  // Kills (SIGKILL) and reaps a child that has not been waited for, so no zombie is left.
  // Blocks only for as long as the kernel takes to deliver SIGKILL.
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Blocks until the child ends or `deadline` has passed, whichever is first; at the deadline
  // it kills the child with SIGKILL and reports timed_out. Reaps the child; later calls return
  // the same result at once.
  ChildResult Wait(std::chrono::milliseconds deadline);

  // Sends `sig` to the child; does nothing once the child has been reaped.
  void Kill(int sig);

 private:
  // Reaps the child (it must have ended or be about to) and records how it ended.
  void Reap(bool timed_out);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 where pidfd_open is unavailable; Wait then checks every millisecond.
  bool reaped_ = false;
  ChildResult result_;
};

// Runs body in a ChildProcess and waits up to `deadline` for it.
ChildResult RunInChild(std::function<int()> body, std::chrono::milliseconds deadline);

// Runs body in a child that has given up root for the unprivileged user "nobody" (65534), so that
// file permissions apply to it; as any other user the child just keeps that user.
ChildResult RunUnprivileged(std::function<int()> body, std::chrono::milliseconds deadline);

namespace internal {
// Prints a failed CHILD_CHECK to stderr; used only by that macro.
void ReportChildCheckFailure(const char* condition, const char* file, int line);
}  // namespace internal

}  // namespace vexlar_test

// In a ChildProcess body: if cond is false, prints it with file:line to stderr and returns
// kChildCheckExitCode from the body. Use only directly inside a body returning int.
#define CHILD_CHECK(cond)                                                          \
  do {                                                                             \
    if (!(cond)) {                                                                 \
      ::vexlar_test::internal::ReportChildCheckFailure(#cond, __FILE__, __LINE__); \
      return ::vexlar_test::kChildCheckExitCode;                                   \
    }                                                                              \
  } while (false)

#endif  // VEXLAR_TESTS_SUPPORT_CHILDPROCESS_H_
