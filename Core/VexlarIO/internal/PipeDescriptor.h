// Descriptor plumbing shared by the pipe streams. Internal.
#pragma once

#include <VexlarIO/PipeHandle.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Vexlar::Core::detail {

// A close-on-exec duplicate of the descriptor that handle designates, or -1 when it designates
// none: the stream closes only its own copy.
inline int DuplicateHandle(void* handle) {
  const int descriptor = DescriptorFromPipeHandle(handle);
  return descriptor < 0 ? -1 : fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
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

// Whether descriptor is a socket, to which a stream writes with send and MSG_NOSIGNAL.
inline bool IsSocket(int descriptor) {
  struct stat status {};
  return descriptor >= 0 && fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace Vexlar::Core::detail
