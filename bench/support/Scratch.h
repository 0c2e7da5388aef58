// SPDX-License-Identifier: MIT
// Temporary directories for the benchmark programs.
#pragma once

#include <string>

namespace vexlar_bench {

// A new directory named prefix-XXXXXX under $TMPDIR (or /tmp), or "" when it cannot be made.
std::string MakeTemporaryDirectory(const char* prefix);

// One directory for every file or FIFO of the run, so both families of a pair use the same file
// system. Made on first use, so a filter that skips every such benchmark creates nothing; every
// benchmark removes its own files, and the empty directory goes when the program ends.
class ScratchDirectory {
 public:
  static const ScratchDirectory& Get();

  bool Good() const { return !path_.empty(); }
  // A path for name inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

 private:
  ScratchDirectory();
  ~ScratchDirectory();

  std::string path_;
};

}  // namespace vexlar_bench
