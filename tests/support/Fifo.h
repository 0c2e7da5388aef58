// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_FIFO_H_
#define VEXLAR_TESTS_SUPPORT_FIFO_H_

#include <string>

namespace vexlar_test {

// A named pipe in the file system that is unlinked when the object goes away.
//
// Opening either end blocks until the other end is opened too (unless O_NONBLOCK), so a test
// usually opens one end in a ChildProcess or a thread.
class Fifo {
 public:
  // Creates the FIFO with mode 0600 (less any umask bits) at `path`, which must not exist yet.
  // Throws std::system_error carrying mkfifo's errno on failure.
  explicit Fifo(std::string path);
  // Unlinks the path; descriptors still open on the FIFO keep working. Never throws.
  ~Fifo();

  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_FIFO_H_
