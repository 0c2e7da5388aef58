// SPDX-License-Identifier: MIT
// Starting and stopping glog for a benchmark program, and removing its log files.
#include "support/LogFiles.h"

#include <glog/logging.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "support/Scratch.h"

namespace vexlar_bench {

LogFiles::LogFiles(const char* program) : directory_(MakeTemporaryDirectory("vexlar-bench-logs")) {
  if (directory_.empty()) return;
  FLAGS_log_dir = directory_;
  FLAGS_logtostderr = false;
  google::InitGoogleLogging(program);
}

LogFiles::~LogFiles() {
  if (directory_.empty()) return;
  google::ShutdownGoogleLogging();
  std::error_code error;
  uintmax_t bytes = 0;
  size_t files = 0;
  // glog leaves a link to each program's latest file beside the files; only files count.
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
    if (entry.is_regular_file(error) && !entry.is_symlink(error)) {
      bytes += entry.file_size(error);
      ++files;
    }
  }
  if (files != 0) {
    std::cout << "log files: " << files << ", " << bytes << " bytes, removed with " << directory_
              << "\n";
  }
  std::filesystem::remove_all(directory_, error);
}

int MainWithLogFiles(int argc, char** argv, const std::vector<Pair>& pairs) {
  signal(SIGPIPE, SIG_IGN);
  const LogFiles log_files(argv[0]);
  if (!log_files.Good()) {
    std::perror("mkdtemp for the log directory");
    return 1;
  }
  FLAGS_minloglevel = google::GLOG_WARNING;
  return Main(argc, argv, pairs);
}

}  // namespace vexlar_bench
