// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_SIGPIPE_H_
#define VEXLAR_TESTS_SUPPORT_SIGPIPE_H_

#include <signal.h>

#include <atomic>

namespace vexlar_test {

// The current handler of SIGPIPE (SIG_DFL, SIG_IGN or a function).
inline sighandler_t SigpipeHandler() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  return current.sa_handler;
}

// While it lives, SIGPIPE goes to a handler that counts deliveries; afterwards the previous action
// is back. Code that ignores SIGPIPE shows by replacing the handler, and a SIGPIPE that should
// not have come fails the test with a count instead of ending the process. One at a time.
class SigpipeCounter {
 public:
  SigpipeCounter() {
    delivered_ = 0;
    struct sigaction action {};
    action.sa_handler = Count;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &previous_);
  }
  ~SigpipeCounter() { sigaction(SIGPIPE, &previous_, nullptr); }

  SigpipeCounter(const SigpipeCounter&) = delete;
  SigpipeCounter& operator=(const SigpipeCounter&) = delete;

  // Whether the counting handler is still the one installed.
  static bool Installed() { return SigpipeHandler() == Count; }
  // Another thread may read it while the handler counts on its own thread.
  static int delivered() { return delivered_.load(); }

 private:
  static void Count(int) { delivered_.fetch_add(1); }

  inline static std::atomic<int> delivered_{0};  // lock-free, so safe in a handler
  struct sigaction previous_ {};
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_SIGPIPE_H_
