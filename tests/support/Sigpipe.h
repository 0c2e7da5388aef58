#ifndef VEXLAR_TESTS_SUPPORT_SIGPIPE_H_
#define VEXLAR_TESTS_SUPPORT_SIGPIPE_H_

#include <signal.h>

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
  static int delivered() { return delivered_; }

 private:
  static void Count(int) { delivered_ = delivered_ + 1; }

  inline static volatile sig_atomic_t delivered_ = 0;
  struct sigaction previous_ {};
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_SIGPIPE_H_
