// Writes that cannot end the process with SIGPIPE. Internal.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace Vexlar::Core::detail {

// While it lives, a write of the calling thread to a pipe whose reader has gone fails with EPIPE
// without SIGPIPE reaching the process, whatever the process's disposition of SIGPIPE, which stays
// as it is: SIGPIPE is blocked in this thread only, and after an EPIPE the SIGPIPE that the write
// raised is taken off again before the thread's old mask comes back. A SIGPIPE that was already
// pending when the guard began is the caller's and stays pending; the thread's mask delivers it as
// it would have. errno survives the guard's end. One guard per thread at a time; not copyable.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_);
    // Once blocked, every SIGPIPE that came before is visible here and none can slip in unseen.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    pending_before_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    const int error = errno;
    if (raised_ && !pending_before_) {
      const timespec now{0, 0};
      while (sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // Records that a write failed with EPIPE, so that the SIGPIPE it raised is taken off at the end.
  void WriteFailedWithEpipe() { raised_ = true; }

 private:
  sigset_t sigpipe_;
  sigset_t previous_;
  bool pending_before_ = false;
  bool raised_ = false;
};

}  // namespace Vexlar::Core::detail
