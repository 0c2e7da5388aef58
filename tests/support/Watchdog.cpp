// SPDX-License-Identifier: MIT
#include "support/Watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vexlar_test {
namespace {

constexpr int kMaxPaths = 8;
constexpr size_t kMaxPathLength = 4096;

// Everything the handler touches is prepared beforehand: it may only make async-signal-safe calls.
bool armed = false;
char message[128];
size_t message_length = 0;
char paths[kMaxPaths][kMaxPathLength];
volatile sig_atomic_t path_count = 0;
struct sigaction previous_action;

void OnExpiry(int) {
  (void)!write(STDERR_FILENO, message, message_length);
  // Paths go in the order they were registered. unlink fails on a directory, and rmdir then
  // removes it if it is empty.
  for (int i = 0; i < path_count; ++i) {
    if (unlink(paths[i]) != 0) rmdir(paths[i]);
  }
  // _exit skips atexit handlers, static destructors and stdio flushing, none of which may run
  // inside a signal handler.
  _exit(kWatchdogExitCode);
}

}  // namespace

Watchdog::Watchdog(std::chrono::seconds limit) {
  if (armed) throw std::logic_error("Watchdog: one at a time");
  const int length = std::snprintf(message, sizeof message,
                                   "Watchdog: the test is still running after %lld s; ending it\n",
                                   static_cast<long long>(limit.count()));
  message_length = length > 0 ? static_cast<size_t>(length) : 0;
  path_count = 0;
  struct sigaction action {};
  action.sa_handler = OnExpiry;
  sigemptyset(&action.sa_mask);
  // The handler goes in before the alarm starts, since SIGALRM's default action would end the
  // process without the message or the cleanup.
  sigaction(SIGALRM, &action, &previous_action);
  armed = true;
  alarm(static_cast<unsigned>(limit.count()));
}

Watchdog::~Watchdog() {
  // Cancelling comes first, or a late alarm could reach the restored action.
  alarm(0);
  sigaction(SIGALRM, &previous_action, nullptr);
  armed = false;
}

void Watchdog::RemoveOnExpiry(const std::string& path) {
  if (path_count == kMaxPaths || path.size() >= kMaxPathLength) {
    throw std::length_error("Watchdog: too many or too long paths");
  }
  // The count rises only after the copy, so a handler that interrupts here never sees a
  // half-written path. The longest accepted path, 4095 bytes, fills its slot exactly with the
  // terminator.
  std::memcpy(paths[path_count], path.c_str(), path.size() + 1);
  path_count = path_count + 1;
}

}  // namespace vexlar_test
