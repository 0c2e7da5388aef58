// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_SIGNALSTORM_H_
#define VEXLAR_TESTS_SUPPORT_SIGNALSTORM_H_

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace vexlar_test {

// SIGUSR1 from a timer of this process every `period`, to a handler installed without
// SA_RESTART, so blocking system calls fail with EINTR. (alarm belongs to the Watchdog.) One storm
// at a time per process.
class SignalStorm {
 public:
  explicit SignalStorm(std::chrono::microseconds period) {
    delivered_ = 0;
    struct sigaction action {};
    action.sa_handler = [](int) { delivered_.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      throw std::system_error(errno, std::generic_category(), "timer_create");
    }
    itimerspec every{};
    every.it_value.tv_sec = static_cast<time_t>(period.count() / 1000000);
    every.it_value.tv_nsec = static_cast<long>(period.count() % 1000000 * 1000);
    every.it_interval = every.it_value;
    timer_settime(timer_, 0, &every, nullptr);
  }
  ~SignalStorm() { Stop(); }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  // Ends the storm; a signal still pending is discarded by ignoring it first, since the restored
  // action might not survive it.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    timer_delete(timer_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, nullptr);
    sigaction(SIGUSR1, &previous_, nullptr);
  }
  // Signals delivered since the storm began.
  static int delivered() { return delivered_.load(); }

 private:
  inline static std::atomic<int> delivered_{0};
  struct sigaction previous_ {};
  timer_t timer_{};
  bool stopped_ = false;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_SIGNALSTORM_H_
