// SPDX-License-Identifier: MIT
// glog set up as an application would, for the benchmark programs whose families log.
#pragma once

#include <string>
#include <vector>

#include "support/Compare.h"

namespace vexlar_bench {

// Made once in main, before any benchmark runs: starts glog under the program's name with its
// files in a new temporary directory and nothing on stderr below ERROR. Peer processes forked
// later log into the same directory. When it goes it stops glog, says how many files and bytes
// were logged, and removes the directory with every file in it.
class LogFiles {
 public:
  explicit LogFiles(const char* program);
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Whether the directory could be made; glog is started only then.
  bool Good() const { return !directory_.empty(); }

 private:
  std::string directory_;
};

// The main of the two-process programs, once their benchmarks are registered: ignores SIGPIPE (a
// raw write to a reader that has gone fails with EPIPE instead of ending the program, and the peers
// forked later inherit this), starts glog with LogFiles, logs only warnings and errors outside the
// runs (each run sets its own level), and runs Main. Returns 1, after saying why, when the log
// directory cannot be made.
int MainWithLogFiles(int argc, char** argv, const std::vector<Pair>& pairs);

}  // namespace vexlar_bench
