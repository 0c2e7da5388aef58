// SPDX-License-Identifier: MIT
// The other process of a benchmark run, and the FIFO opening both processes use.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace vexlar_bench {

// The peer of one benchmark run, forked once before its iterations. The child runs body and
// leaves with _exit and body's result (2 when body throws, 3 when it cannot be pinned), so none of
// the parent's destructors, atexit handlers or benchmark code run twice; glog's and stdio's buffers
// are flushed before the fork, so the child cannot write the parent's pending lines a second time,
// and the child's own glog lines are flushed before it leaves. A peer still running when the object
// goes (an error path, where the exchange may never end) is killed and reaped, so none is left
// behind.
class PeerProcess {
 public:
  explicit PeerProcess(const std::function<int()>& body);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Whether the fork succeeded.
  bool Started() const { return pid_ > 0; }
  // The peer's process id, for signals; -1 once it has been waited for or if the fork failed.
  pid_t pid() const { return pid_; }
  // Waits for the peer to end; whether it exited with status 0. Later calls return false.
  bool Wait();
  // The same, calling nudge about once a millisecond until the peer has ended: for a peer that may
  // be blocked where only this process can release it, such as the open() of a FIFO.
  bool Wait(const std::function<void()>& nudge);

 private:
  pid_t pid_ = -1;
  cpu_set_t saved_{};  // the calling thread's CPUs before the constructor pinned it
  bool pinned_ = false;
};

// Opens path with flags, retrying an open interrupted by a signal; the descriptor, or -1 with errno
// set.
int OpenFifo(const std::string& path, int flags);

}  // namespace vexlar_bench
