// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_SLEEPING_H_
#define VEXLAR_TESTS_SUPPORT_SLEEPING_H_

#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vexlar_test {

// The system calls in which a thread waits for data to read, and for room to write.
inline const std::vector<long> kInputWaits = {SYS_read,    SYS_readv, SYS_recvfrom,
                                              SYS_preadv2, SYS_poll,  SYS_ppoll};
inline const std::vector<long> kOutputWaits = {SYS_write,    SYS_writev, SYS_sendto,
                                               SYS_pwritev2, SYS_poll,   SYS_ppoll};

// Whether thread tid of this process sleeps inside one of the system calls numbered calls
// (SYS_read, SYS_poll, ...) right now, as the kernel reports it: state S in
// /proc/self/task/TID/stat and the call's number in /proc/self/task/TID/syscall.
inline bool SleepsInSystemCall(pid_t tid, const std::vector<long>& calls) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat_file(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // "TID (COMM) STATE ...", where COMM may itself hold blanks and parentheses.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
  std::ifstream syscall_file(task + "/syscall");
  long number = -1;
  if (!(syscall_file >> number)) return false;
  for (const long call : calls) {
    if (call == number) return true;
  }
  return false;
}

// Waits up to limit until thread tid sleeps inside one of calls; false when it never did. Asks the
// kernel again and again, yielding the processor in between.
inline bool AwaitSleepInSystemCall(pid_t tid, const std::vector<long>& calls,
                                   std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!SleepsInSystemCall(tid, calls)) {
    if (std::chrono::steady_clock::now() > until) return false;
    sched_yield();
  }
  return true;
}

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_SLEEPING_H_
