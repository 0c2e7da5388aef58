// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_INHERITED_H_
#define VEXLAR_TESTS_SUPPORT_INHERITED_H_

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/ChildProcess.h"
#include "support/Descriptors.h"

namespace vexlar_test {

// What descriptor fd of this process refers to, as /proc shows it: a path ("/tmp/x/pipe"),
// "pipe:[123]", "socket:[456]"; empty when fd is not open.
inline std::string DescriptorTarget(int fd) {
  char target[PATH_MAX] = {};
  const ssize_t length =
      readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Whether fd is open and marked close-on-exec.
inline bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags != -1 && (flags & FD_CLOEXEC) != 0;
}

// What the descriptors of a program started now (fork, then exec) refer to, in the terms of
// DescriptorTarget: find(1) lists its own /proc/self/fd. Throws std::runtime_error when find
// cannot be run. Fork and exec only, so it is safe while other threads run.
inline std::set<std::string> TargetsInheritedByAProgram() {
  Pipe output;
  ChildProcess child([&] {
    if (dup2(output.write_end(), STDOUT_FILENO) != STDOUT_FILENO) return 126;
    execl("/usr/bin/find", "find", "/proc/self/fd", "-mindepth", "1", "-maxdepth", "1", "-printf",
          "%l\\n", static_cast<char*>(nullptr));
    return 127;
  });
  output.CloseWriteEnd();
  const std::string listing = ReadToEnd(output.read_end());
  const ChildResult result = child.Wait(std::chrono::seconds(30));
  if (!result.ok()) throw std::runtime_error("find " + result.Describe());
  std::set<std::string> targets;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) targets.insert(line);
  return targets;
}

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_INHERITED_H_
