// Writes that cannot end the process with SIGPIPE. Internal.
#pragma once

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace Vexlar::Core::detail {

// While it lives, a write of the calling thread to a pipe whose reader has gone fails with EPIPE
// without SIGPIPE reaching the process, whatever the process's disposition of SIGPIPE, which stays
// as it is. Unless SIGPIPE is ignored (SIG_IGN) when the guard begins, SIGPIPE is blocked in this
// thread only, and after an EPIPE the SIGPIPE that the write raised is taken off again before the
// thread's old mask comes back; a SIGPIPE that was already pending when the guard began is the
// caller's and stays pending, and the thread's mask delivers it as it would have. While SIGPIPE is
// ignored nothing is blocked (one system call instead of three, on every write): the kernel drops
// the signal that an EPIPE raises, except in a thread that blocks SIGPIPE, where it stays pending
// and is taken off after the EPIPE, together with any SIGPIPE pending before, which the disposition
// ignores as well. errno survives the guard's end. One guard per thread at a time; not copyable.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    struct sigaction action {};
    ignored_ = sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    if (ignored_) return;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    blocked_before_ = sigismember(&previous_, SIGPIPE) == 1;
    // Once blocked, every SIGPIPE that came before is visible here and none can slip in unseen. In
    // a thread that did not block SIGPIPE none can be pending: it would have been delivered.
    if (blocked_before_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      pending_before_ = sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SigpipeGuard() {
    const int error = errno;
    if (raised_ && !pending_before_ && (!ignored_ || ThreadBlocksSigpipe())) {
      const timespec now{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    if (!ignored_ && !blocked_before_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Records that a write failed with EPIPE, so that the SIGPIPE it raised is taken off at the end.
  void WriteFailedWithEpipe() { raised_ = true; }

 private:
  static bool ThreadBlocksSigpipe() {
    sigset_t mask;
    sigemptyset(&mask);
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
  }

  sigset_t sigpipe_{};
  sigset_t previous_{};
  bool ignored_ = false;         // SIGPIPE was ignored: nothing blocked, nothing to restore
  bool blocked_before_ = false;  // the thread blocked SIGPIPE already: nothing to restore
  bool pending_before_ = false;
  bool raised_ = false;
};

}  // namespace Vexlar::Core::detail
