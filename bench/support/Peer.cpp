// SPDX-License-Identifier: MIT
// Forking, reaping and killing the peer of a benchmark run.
#include "support/Peer.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/Machine.h"

namespace vexlar_bench {
namespace {

// Whether a status from waitpid is an exit with 0.
bool ExitedCleanly(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

PeerProcess::PeerProcess(const std::function<int()>& body) {
  const CpuSplit& split = Split();
  // The old mask is saved before pinning, and pinned_ is set only if both steps worked, so the
  // destructor never restores a mask that was not read.
  pinned_ = !split.parent.empty() && sched_getaffinity(0, sizeof saved_, &saved_) == 0 &&
            PinTo(split.parent);
  google::FlushLogFiles(google::GLOG_INFO);
  std::fflush(nullptr);
  pid_ = fork();
  // Taken by the parent and also after a failed fork, where pid_ is -1 and Started() is false.
  if (pid_ != 0) return;
  int code = 2;
  try {
    // The child inherits the parent's narrowed mask, so it must move itself to the peer's CPUs.
    code = PinTo(split.peer) ? body() : 3;
  } catch (...) {
  }
  google::FlushLogFiles(google::GLOG_INFO);
  _exit(code);
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
}

bool PeerProcess::Wait() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Forgetting the id once reaped keeps the destructor from signalling an unrelated process that
  // reuses it.
  pid_ = -1;
  return waited > 0 && ExitedCleanly(status);
}

bool PeerProcess::Wait(const std::function<void()>& nudge) {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t waited;
  for (;;) {
    // Runs before each poll, so at least once even if the peer has already ended.
    nudge();
    waited = waitpid(pid_, &status, WNOHANG);
    // Zero means the peer is still running.
    if (waited == 0) {
      usleep(1000);
    } else if (waited > 0 || errno != EINTR) {
      break;
    }
  }
  pid_ = -1;
  return waited > 0 && ExitedCleanly(status);
}

int OpenFifo(const std::string& path, int flags) {
  for (;;) {
    const int descriptor = open(path.c_str(), flags);
    if (descriptor != -1 || errno != EINTR) return descriptor;
  }
}

}  // namespace vexlar_bench
