// SPDX-License-Identifier: MIT
#include "support/Fifo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vexlar_test {

// Makes the FIFO for the object's lifetime; if mkfifo fails, the destructor never runs, so a file
// already at the path stays.
Fifo::Fifo(std::string path) : path_(std::move(path)) {
  if (mkfifo(path_.c_str(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
  }
}

// unlink's result is ignored, so a path the test already removed passes silently.
Fifo::~Fifo() { unlink(path_.c_str()); }

}  // namespace vexlar_test
