// SPDX-License-Identifier: MIT
// The loops that the named-pipe input and output share: opening a FIFO by name, moving a request
// in chunks, closing, and building a stream with its protocol bound. Internal.
//
// Each direction's .cpp defines a Side type for them. glog records the file of every log line, so
// a Side's log lines are written in the .cpp whose name they carry, never here. A Side provides
//
//   using Stream, Protocol;                        the stream class and its protocol interface
//   static constexpr int kOpenFlags;               O_RDONLY or O_WRONLY
//   static constexpr int kSocketBuffer;            SO_RCVBUF or SO_SNDBUF, grown toward the limit
//   static void Bind(Protocol&, Stream*);          points the protocol at the stream
//   static void OpenInterrupted();                 logs an open interrupted by a signal
//   static void OpenFailed(const std::string&);    logs a failed opening of that name
//   static void DuplicationFailed(int, int);       logs a handle's descriptor not duplicated, errno
//   static void Opened(const std::string&, int);   logs a successful one and its descriptor
//   static void Closing(), CloseFailed();          log the destructor's close
//
// and, for the chunk loop, is an object over one stream's descriptor with
//
//   using Byte;                                    uint8_t or const uint8_t
//   ssize_t Transfer(Byte* at, ioSize chunk);      the system call, or kCancelledTransfer when a
//                                                  cancel ended its wait for data
//   bool Cancelled();                              whether the stream was cancelled: no more calls
//   void EndedByCancel();                          logs a request that a cancel ended
//   void Trying(ioSize chunk);                     logs the call about to be made
//   void Moved(ssize_t n);                         logs a call that moved n >= 0 bytes
//   bool EndsAtZero();                             a call that moved nothing: logs; ends it?
//   void Failed(int error);                        logs a call that failed with error
//   void Interrupted();                            logs the retry after EINTR
//   void GaveUp(int error);                        logs the end after any other error
#pragma once

#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Interfaces.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <utility>

#include "VexlarIO/internal/PipeDescriptor.h"
#include "VexlarIO/internal/SystemError.h"

namespace Vexlar::Core::detail {

// What OpenPipe found: the open descriptor, or -1 and the errno value to report.
struct OpenedPipe {
  int descriptor;
  int error;
};

// Opens the FIFO at name with Side::kOpenFlags, close-on-exec so that programs the process starts
// never hold an end of it, and never creating or truncating anything. An open interrupted by a
// signal is retried without limit. What opens is kept only if AdmitOpenedPipe admits it. On failure
// Side::OpenFailed logs and nothing stays open; the caller throws OpenError, so that the throw
// site is its own. On success Side::Opened logs and SIGPIPE is ignored for the whole process.
template <class Side>
OpenedPipe OpenPipe(const std::string& name) {
  int descriptor = -1;
  for (;;) {
    descriptor = open(name.c_str(), Side::kOpenFlags | O_CLOEXEC);
    if (descriptor != -1 || errno != EINTR) break;
    Side::OpenInterrupted();
  }
  const int error = descriptor == -1 ? errno : AdmitOpenedPipe(descriptor);
  if (error != 0) {
    Side::OpenFailed(name);
    return {-1, error};
  }
  Side::Opened(name, descriptor);
  signal(SIGPIPE, SIG_IGN);
  return {descriptor, 0};
}

// The stream's own copy of the descriptor that handle designates (see DuplicateHandle), or -1; a
// duplication that fails is logged by Side::DuplicationFailed.
template <class Side>
int DuplicateForStream(void* handle) {
  int error = 0;
  const int descriptor = DuplicateHandle(handle, &error);
  if (error != 0) Side::DuplicationFailed(DescriptorFromPipeHandle(handle), error);
  return descriptor;
}

// The exception of a failed opening by name: its description, the error and the error's text;
// neither the name (which only the log line shows) nor a call stack.
inline SystemError<IOException> OpenError(int error, const std::string& description) {
  return SystemError<IOException>(error).Description(description).Code().Details();
}

// Closes a stream's descriptor once, without retry; a failure is logged and changes nothing else.
template <class Side>
void ClosePipe(int descriptor) {
  Side::Closing();
  if (close(descriptor) < 0) Side::CloseFailed();
}

// Builds a Side::Stream from arguments, binds protocol to it (when not null) and installs it. When
// the construction throws, protocol is destroyed with this call.
template <class Side, class... Arguments>
SP<typename Side::Stream> CreateBound(std::unique_ptr<typename Side::Protocol> protocol,
                                      Arguments&&... arguments) {
  using Stream = typename Side::Stream;
  SP<Stream> stream(new Stream(std::forward<Arguments>(arguments)...));
  if (protocol != nullptr) Side::Bind(*protocol, stream.get());
  stream->SetProtocol(std::move(protocol));
  return stream;
}

// What a Side's Transfer returns when a cancel ended its wait; no system call failed.
inline constexpr ssize_t kCancelledTransfer = -2;

// Moves at least least bytes at buffer through side, and up to most where the calls bring more, in
// calls of at most limit bytes (the stream's chunk limit: 1 to SSIZE_MAX), each one logged before
// and after. A short call is followed by one for the rest; a call interrupted by a signal is made
// again, at the same place and size, without limit. The request ends early at any other error, at
// a call that moves nothing where side.EndsAtZero() says so, and once the stream is cancelled
// (before the next call, or in a call's wait), logged once by side.EndedByCancel(). Stores through
// moved (when not null) the bytes moved, and returns whether that is least or more. A least of 0
// makes no call.
template <class Side>
bool MoveChunks(Side& side, typename Side::Byte* buffer, ioSize least, ioSize most, ioSize limit,
                ioSize* moved) {
  ioSize placed = 0;
  while (placed < least) {
    if (side.Cancelled()) {
      side.EndedByCancel();
      break;
    }
    const ioSize chunk = std::min(most - placed, limit);
    side.Trying(chunk);
    const ssize_t n = side.Transfer(buffer + placed, chunk);
    if (n == kCancelledTransfer) {
      side.EndedByCancel();
      break;
    }
    if (n < 0) {
      const int error = errno;
      side.Failed(error);
      if (error == EINTR) {
        side.Interrupted();
        continue;
      }
      side.GaveUp(error);
      break;
    }
    if (n == 0 && side.EndsAtZero()) break;
    side.Moved(n);
    placed += static_cast<ioSize>(n);
  }
  if (moved != nullptr) *moved = placed;
  return placed >= least;
}

}  // namespace Vexlar::Core::detail
