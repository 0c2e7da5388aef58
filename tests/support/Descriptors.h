// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_DESCRIPTORS_H_
#define VEXLAR_TESTS_SUPPORT_DESCRIPTORS_H_

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>

namespace vexlar_test {

// The descriptors open in this process, from /proc/self/fd (without the one used to list them).
inline std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return open;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) open.insert(fd);
  }
  closedir(dir);
  return open;
}

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An anonymous pipe (both ends close-on-exec); the ends still open are closed when it goes away.
class Pipe {
 public:
  // Throws std::system_error if the pipe cannot be made.
  Pipe() {
    if (pipe2(ends_, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  }
  ~Pipe() {
    CloseReadEnd();
    CloseWriteEnd();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int read_end() const { return ends_[0]; }
  int write_end() const { return ends_[1]; }
  // {read end, write end}, -1 for a closed one.
  const int* ends() const { return ends_; }
  void CloseReadEnd() { Close(0); }
  void CloseWriteEnd() { Close(1); }
  // Moves the end (0 read, 1 write) to descriptor number `to`, closing what was open there.
  bool MoveEnd(int end, int to) {
    if (dup3(ends_[end], to, O_CLOEXEC) != to) return false;
    Close(end);
    ends_[end] = to;
    return true;
  }

 private:
  void Close(int end) {
    if (ends_[end] >= 0) close(ends_[end]);
    ends_[end] = -1;
  }
  int ends_[2] = {-1, -1};
};

// Writes all of bytes to fd, retrying interrupted and partial writes; false on any other failure.
inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads from fd until end of file (or a failure other than EINTR) and returns what arrived.
inline std::string ReadToEnd(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

// Opens path with flags (retrying EINTR), runs body on the descriptor and closes it; returns what
// body returned, or 1 when the open failed. Meant for peer processes.
template <class Body>
int WithOpened(const std::string& path, int flags, Body body) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 1;
  const int result = body(fd);
  close(fd);
  return result;
}

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_DESCRIPTORS_H_
