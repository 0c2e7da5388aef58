// SPDX-License-Identifier: MIT
// Descriptor plumbing shared by the pipe streams. Internal.
#pragma once

#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/PipeHandle.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace Vexlar::Core::detail {

// A close-on-exec duplicate of the descriptor that handle designates, or -1 when it designates
// none or the duplication fails: the stream closes only its own copy. Stores into error the errno
// of a failed duplication (EMFILE when the process has no descriptor left, EBADF for a descriptor
// that is not open), or 0.
inline int DuplicateHandle(void* handle, int* error) {
  *error = 0;
  const int descriptor = DescriptorFromPipeHandle(handle);
  if (descriptor < 0) return -1;
  const int duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) *error = errno;
  return duplicate;
}

// Whether a pipe stream opened by name may use what it opened: 0 for a FIFO, a character device or
// a socket whose owner is this process's effective user or root; otherwise the error to report,
// having closed descriptor: EISDIR for a directory, EINVAL for any other kind of object (a regular
// file, a block device), EACCES for an object of another owner, or fstat's own error. The check is
// made on the opened descriptor, so the name cannot be swapped in between.
inline int AdmitOpenedPipe(int descriptor) {
  struct stat status {};
  int error = 0;
  if (fstat(descriptor, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode) && !S_ISSOCK(status.st_mode)) {
    error = EINVAL;
  } else if (status.st_uid != geteuid() && status.st_uid != 0) {
    error = EACCES;
  }
  if (error != 0) close(descriptor);
  return error;
}

// What kind of object a stream's descriptor is open on, which decides how it reads and writes.
enum class Medium {
  kNone,    // no descriptor (-1), or one that fstat cannot describe
  kPipe,    // a pipe or FIFO
  kSocket,  // a socket
  kOther,   // anything else: a terminal, a character device, a file
};

inline Medium MediumOf(int descriptor) {
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) return Medium::kNone;
  if (S_ISFIFO(status.st_mode)) return Medium::kPipe;
  if (S_ISSOCK(status.st_mode)) return Medium::kSocket;
  return Medium::kOther;
}

// Whether limit may be a stream's chunk limit: from 1 to SSIZE_MAX, the most that one read or
// write may be asked for.
inline bool IsChunkLimit(ioSize limit) {
  return limit != 0 && limit <= static_cast<ioSize>(SSIZE_MAX);
}

// limit when it may be a stream's chunk limit; otherwise throws std::invalid_argument naming owner
// (the class whose stream was being made), before anything is opened.
inline ioSize CheckedChunkLimit(ioSize limit, const char* owner) {
  if (!IsChunkLimit(limit)) {
    BOOST_THROW_EXCEPTION(
        AddStack(std::invalid_argument(std::string(owner) + ": chunk limit " +
                                       std::to_string(limit) + " is not from 1 to SSIZE_MAX")));
  }
  return limit;
}

// The number in a /proc/sys file such as /proc/sys/fs/pipe-max-size, or -1 when it cannot be read.
inline long long ReadSystemLimit(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return -1;
  long long value = -1;
  if (std::fscanf(file, "%lld", &value) != 1) value = -1;
  std::fclose(file);
  return value;
}

// From this chunk limit on, a pipe or FIFO is grown to hold kChunksInPipe chunks, so that a writer
// and a reader of large chunks seldom wait for each other; below it, to hold one chunk.
inline constexpr ioSize kRoomyChunkLimit = ioSize{64} << 10;
inline constexpr ioSize kChunksInPipe = 16;

// Grows the kernel's buffer behind descriptor for a stream of chunk limit limit, never shrinking
// it: a pipe's or FIFO's capacity toward limit, or toward kChunksInPipe times limit from
// kRoomyChunkLimit on, up to /proc/sys/fs/pipe-max-size; a socket's buffer `option` (SO_RCVBUF or
// SO_SNDBUF) toward limit, up to net.core.rmem_max or wmem_max. A refusal (the user's pipe quota
// spent, a limit that cannot be read) keeps the buffer as it was, silently, and so does any other
// kind of descriptor. errno is kept.
inline void GrowBufferToward(int descriptor, ioSize limit, int option) {
  if (descriptor < 0) return;
  const int error = errno;
#ifdef F_GETPIPE_SZ
  const int capacity = fcntl(descriptor, F_GETPIPE_SZ);
  if (capacity >= 0) {
    const ioSize wanted = limit < kRoomyChunkLimit          ? limit
                          : limit > INT_MAX / kChunksInPipe ? INT_MAX
                                                            : limit * kChunksInPipe;
    if (wanted > static_cast<ioSize>(capacity)) {
      const long long target = std::min(static_cast<long long>(std::min<ioSize>(wanted, INT_MAX)),
                                        ReadSystemLimit("/proc/sys/fs/pipe-max-size"));
      if (target > capacity) fcntl(descriptor, F_SETPIPE_SZ, static_cast<int>(target));
    }
    errno = error;
    return;
  }
#endif
  // The kernel counts its bookkeeping in a socket's buffer and doubles the size it is given, so a
  // buffer of size 2 * limit holds limit bytes of data.
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(descriptor, SOL_SOCKET, option, &size, &length) == 0 &&
      limit > static_cast<ioSize>(size / 2)) {
    const long long target =
        std::min(static_cast<long long>(std::min<ioSize>(limit, INT_MAX / 2)),
                 ReadSystemLimit(option == SO_RCVBUF ? "/proc/sys/net/core/rmem_max"
                                                     : "/proc/sys/net/core/wmem_max"));
    if (2 * target > size) {
      const int value = static_cast<int>(target);
      setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof value);
    }
  }
  errno = error;
}

}  // namespace Vexlar::Core::detail
