// SPDX-License-Identifier: MIT
#include "support/Scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vexlar_bench {

// Creates uniquely named temporary directories and holds one shared by the whole program. mkdtemp
// replaces the X's in place, hence the writable, null-terminated copy. An empty path marks failure
// and skips removal.
std::string MakeTemporaryDirectory(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
  pattern += "/";
  pattern += prefix;
  pattern += "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  return mkdtemp(buffer.data()) != nullptr ? std::string(buffer.data()) : std::string();
}

const ScratchDirectory& ScratchDirectory::Get() {
  static const ScratchDirectory directory;
  return directory;
}

ScratchDirectory::ScratchDirectory() : path_(MakeTemporaryDirectory("vexlar-bench")) {}

ScratchDirectory::~ScratchDirectory() {
  // rmdir removes only an empty directory, so leftover files keep it in place.
  if (Good()) rmdir(path_.c_str());
}

}  // namespace vexlar_bench
