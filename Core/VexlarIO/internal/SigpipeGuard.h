// SPDX-License-Identifier: MIT
// Writes to a pipe that cannot end the process with SIGPIPE. Internal.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace Vexlar::Core::detail {

// The writes of one WriteRaw to a pipe or FIFO: a write to a pipe whose reader has gone fails with
// EPIPE without SIGPIPE reaching the process, whatever the process's disposition of SIGPIPE, which
// stays as it is, and a SIGPIPE that the application sends is never taken for the write's own.
//
// While SIGPIPE is ignored (SIG_IGN) when the guard begins, writes are plain, one system call each:
// the kernel drops the signal that an EPIPE raises, except in a thread that blocks SIGPIPE, where
// it stays pending and is taken off after the EPIPE, together with any SIGPIPE pending before,
// which the disposition ignores as well.
//
// Otherwise SIGPIPE is blocked in this thread only while the guard writes what fits without
// waiting (pwritev2 with RWF_NOWAIT, which takes what the pipe has room for), and unblocked again
// before it waits in poll for room, so a SIGPIPE sent to the thread while it waits reaches the
// application's handler then. After an EPIPE the SIGPIPE that the write raised is taken off, unless
// one was pending just before that write: the two carry the same signal information and merge
// into one, which stays pending as the caller's, and the mask delivers it. Linux writes anonymous
// pipes with RWF_NOWAIT but not FIFOs: there the guard waits for room first and then writes at
// most PIPE_BUF bytes, which fit once poll reports room, a free page (unless another process
// fills the pipe in between).
//
// The thread's mask is as before once the guard ends; errno survives that. One guard per thread at
// a time; not copyable.
class SigpipeGuard {
 public:
  // nowait says whether the kernel writes this descriptor without waiting, and is cleared for good
  // when a write finds that it does not; it must outlive the guard.
  explicit SigpipeGuard(bool& nowait) : nowait_(nowait) {
    struct sigaction action {};
    ignored_ = sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
  }
  ~SigpipeGuard() {
    const int error = errno;
    Unblock();
    errno = error;
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // One write of at most size bytes at `at` to descriptor, as write returns it: the bytes taken, or
  // -1 with errno. It waits while the pipe is full; EINTR means that a signal interrupted the wait.
  ssize_t Write(int descriptor, const uint8_t* at, size_t size) {
    if (ignored_) {
      const ssize_t n = write(descriptor, at, size);
      if (n < 0 && errno == EPIPE && ThreadBlocksSigpipe()) TakeSigpipe();
      return n;
    }
    for (;;) {
      if (!nowait_ && AwaitRoom(descriptor) < 0) return -1;
      Block();
      const bool pending = !clear_ && SigpipePending();
      ssize_t n = -1;
      if (nowait_) {
        iovec part{const_cast<uint8_t*>(at), size};
        n = pwritev2(descriptor, &part, 1, -1, RWF_NOWAIT);
      } else {
        n = write(descriptor, at, std::min<size_t>(size, PIPE_BUF));
      }
      clear_ = false;
      if (n >= 0) return n;
      const int error = errno;
      if (error == EPIPE && !pending) TakeSigpipe();
      // EOPNOTSUPP, which is ENOTSUP on Linux: a FIFO, or a kernel that always waits.
      if (nowait_ && error == EOPNOTSUPP) {
        nowait_ = false;
        continue;
      }
      if (!nowait_ || error != EAGAIN) {
        errno = error;
        return -1;
      }
      if (AwaitRoom(descriptor) < 0) return -1;
    }
  }

 private:
  static bool ThreadBlocksSigpipe() {
    sigset_t mask;
    sigemptyset(&mask);
    return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 1;
  }

  bool SigpipePending() const {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }

  // Takes one pending SIGPIPE off this thread; errno is kept.
  void TakeSigpipe() const {
    const int error = errno;
    const timespec now{0, 0};
    while (sigtimedwait(&sigpipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
    errno = error;
  }

  // Blocks SIGPIPE in this thread unless it is blocked already.
  void Block() {
    if (blocking_ || threadBlocks_) return;
    sigset_t previous;
    sigemptyset(&previous);
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous);
    if (sigismember(&previous, SIGPIPE) == 1) {
      threadBlocks_ = true;
    } else {
      // A SIGPIPE that came while it was unblocked has been delivered: none is pending.
      blocking_ = true;
      clear_ = true;
    }
  }

  // Gives SIGPIPE back to the thread's mask as it was when the guard blocked it.
  void Unblock() {
    if (!blocking_) return;
    pthread_sigmask(SIG_UNBLOCK, &sigpipe_, nullptr);
    blocking_ = false;
  }

  // Waits, with SIGPIPE as the caller has it, until the pipe has room or its reader has gone: 0,
  // or -1 with errno when poll fails.
  int AwaitRoom(int descriptor) {
    Unblock();
    pollfd room{descriptor, POLLOUT, 0};
    return poll(&room, 1, -1) < 0 ? -1 : 0;
  }

  bool& nowait_;
  sigset_t sigpipe_{};
  bool ignored_ = false;       // SIGPIPE was ignored: nothing is ever blocked
  bool blocking_ = false;      // this guard blocks SIGPIPE now, and unblocks it
  bool threadBlocks_ = false;  // the thread blocked SIGPIPE itself: the guard never changes it
  bool clear_ = false;         // no SIGPIPE can be pending: the guard has just blocked it
};

}  // namespace Vexlar::Core::detail
