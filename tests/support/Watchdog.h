// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_WATCHDOG_H_
#define VEXLAR_TESTS_SUPPORT_WATCHDOG_H_

#include <chrono>
#include <string>

namespace vexlar_test {

// Exit code of a test process that its Watchdog ended.
inline constexpr int kWatchdogExitCode = 124;

// Bounds a test whose own process blocks (an open that waits for a peer, a read that waits for
// data): when the limit passes, it prints which limit was passed to stderr, removes the paths
// registered with RemoveOnExpiry and ends the process with kWatchdogExitCode, so the hang fails
// the test instead of stalling the run. Children of ChildProcess die with the process.
//
// Uses alarm() and SIGALRM, which the test must leave alone; timers of its own go through
// timer_create. One Watchdog at a time per process. Not thread-safe.
class Watchdog {
 public:
  // Arms the alarm. Throws std::logic_error if another Watchdog is alive.
  explicit Watchdog(std::chrono::seconds limit);
  // Disarms the alarm and restores the previous SIGALRM action.
  ~Watchdog();

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // On expiry, unlinks path, or removes it if it is an empty directory: register a directory after
  // the files in it. Takes at most 8 paths of fewer than 4096 bytes; throws std::length_error
  // beyond that.
  void RemoveOnExpiry(const std::string& path);
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_WATCHDOG_H_
