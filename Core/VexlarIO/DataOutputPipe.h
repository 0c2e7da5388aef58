// SPDX-License-Identifier: MIT
// The writing end of a named pipe (FIFO) between two processes.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vexlar::Core {

// Writes a FIFO that the caller created, in system writes of at most its chunk limit (1024 bytes,
// or what the caller chose at creation), each traced in the log. Write goes through the installed
// transfer protocol; WriteRaw writes a whole request unless a write fails (EPIPE once the reader
// has gone), retrying writes interrupted by a signal without limit. Failures after opening are
// logged and reported as short counts, never thrown. The stream owns its descriptor (close-on-exec,
// so programs the process starts never inherit it) and closes it once, when the last reference
// goes. Not safe for concurrent use: one thread writes at a time. Writes block while the pipe is
// full; Cancel does nothing and does not interrupt them (unlike DataInputPipe's).
//
// A write to a reader that has gone never ends the process, whatever its disposition of SIGPIPE
// and however the stream was made: it fails with EPIPE, logged, and WriteRaw reports the bytes
// taken before it. To a socket the stream writes with MSG_NOSIGNAL. To a pipe or FIFO, while the
// process ignores SIGPIPE (as an opening by name makes it), it writes plainly; otherwise SIGPIPE
// is blocked in the writing thread only while the stream writes what fits without waiting
// (pwritev2 with RWF_NOWAIT to a pipe; to a FIFO, which the kernel does not write so, at most
// PIPE_BUF bytes once poll reports room), with one more system call a write to ask what is
// pending, and never while it waits in poll for room, so that a SIGPIPE that the application sends
// to the thread meanwhile reaches its handler. The SIGPIPE that an EPIPE raised is taken off unless
// one was pending just before that write (that one stays pending, the caller's, and is delivered as
// the mask allows). The thread's signal mask, the process's disposition and the descriptor's flags
// are as before afterwards. Anything else raises no SIGPIPE and is written plainly.
//
// Example:
//
//   // Given: const std::string& fifo
//   // The caller made fifo (mkfifo(fifo.c_str(), 0600)); another process opens it for reading.
//   Vexlar::SP<Vexlar::Core::IByteDataOutputEx> out =
//       Vexlar::Core::DataOutputPipe::Create(fifo, false);  // blocks until a reader opens it
//   static const uint8_t kBytes[] = {1, 2, 3};
//   out->Write(kBytes, sizeof kBytes);  // 3, or fewer once the reader has gone
class VEXLAR_IO_API DataOutputPipe final : public StreamObject<IByteDataOutputEx> {
 public:
  // Opens the FIFO at name with the default protocol (which writes every request or returns 0).
  // Blocks until a reader opens the FIFO. Throws an IOException carrying DescriptionInfo "Failed to
  // open output pipe", SystemErrorCodeInfo and DetailsInfo when it cannot be opened. The flag has
  // no effect. Ignores SIGPIPE for the whole process afterwards, so a write after the reader has
  // gone fails with EPIPE instead of ending the process.
  //
  // Only a FIFO, a character device or a socket whose owner is the process's effective user or
  // root is kept; the check is made with fstat on the opened descriptor, before any byte is
  // written, and the opening never truncates. Anything else is refused with the same ERROR line
  // and IOException, whose SystemErrorCodeInfo says why: EINVAL for a regular file or a block
  // device (the file's content and size stay as they were), EISDIR for a directory (the kernel's
  // own answer to opening one for writing), EACCES for an object of another owner, such as a FIFO
  // that another local user created first at a guessed name.
  static SP<IByteDataOutputEx> Create(const std::string& name, bool flag);
  // The same with the caller's protocol, bound to the stream; a null one leaves it without.
  static SP<IByteDataOutputEx> Create(const std::string& name,
                                      std::unique_ptr<IByteDataOutputProtocol> protocol, bool flag);
  // The same with chunkLimit in place of 1024: each write system call is handed at most
  // chunkLimit bytes, and GetMaxWriteSizeAtTime returns it; every call is still logged and retried
  // as with 1024. A limit of 0 or above SSIZE_MAX throws std::invalid_argument before anything is
  // opened (the protocol is deleted). The FIFO's capacity grows as DataInputPipe's Capacity says:
  // to hold one chunk, and from a limit of 64 KiB on to hold 16, against the user's pipe quota.
  static SP<IByteDataOutputEx> Create(const std::string& name,
                                      std::unique_ptr<IByteDataOutputProtocol> protocol, bool flag,
                                      ioSize chunkLimit);
  // Over a duplicate of the descriptor that handle designates (see PipeHandle.h); opens nothing,
  // never throws an IOException. A duplication that fails (EMFILE when no descriptor is left)
  // leaves the stream without a descriptor (-1) and logs one ERROR naming the descriptor and errno;
  // otherwise nothing is logged.
  static SP<IByteDataOutputEx> Create(void* handle,
                                      std::unique_ptr<IByteDataOutputProtocol> protocol);
  // The same with chunkLimit, checked and applied as by name; over a socket its send buffer
  // (SO_SNDBUF) grows toward the limit, up to net.core.wmem_max.
  static SP<IByteDataOutputEx> Create(void* handle,
                                      std::unique_ptr<IByteDataOutputProtocol> protocol,
                                      ioSize chunkLimit);

  // Opens the FIFO at name, as Create does, but installs no protocol.
  DataOutputPipe(const std::string& name, bool flag);
  // The same with chunkLimit, as Create(name, protocol, flag, chunkLimit) takes it.
  DataOutputPipe(const std::string& name, bool flag, ioSize chunkLimit);
  // Takes a duplicate of the descriptor behind handle, or none (-1) when it designates none.
  explicit DataOutputPipe(void* handle);
  // The same with chunkLimit, as Create(handle, protocol, chunkLimit) takes it.
  DataOutputPipe(void* handle, ioSize chunkLimit);
  ~DataOutputPipe() override;

  // Installs protocol in place of the current one, which is deleted, without binding it: bind it
  // to this stream first. Null leaves the stream without a protocol.
  void SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol);

  // The installed protocol's Write; without a protocol logs an ERROR and returns 0.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // Does nothing, as before: a blocked write is not interrupted and later writes go on.
  void Cancel() override {}
  // Writes size bytes in chunks of at most the chunk limit. Stores the bytes taken through moved
  // (when not null) and returns whether that is all of size; a failed write ends it early.
  bool WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) override;
  // The chunk limit: 1024 unless chosen at creation.
  ioSize GetMaxWriteSizeAtTime() override { return chunkLimit_; }

  static constexpr ioSize kChunkLimit = 1024;  // the chunk limit unless one is chosen

 private:
  friend class DataInputOutputPipe;  // checks that each half it builds got its duplicate

  std::unique_ptr<IByteDataOutputProtocol> protocol_;
  int descriptor_ = -1;
  bool socket_ = false;              // descriptor_ is a socket: written with send and MSG_NOSIGNAL
  bool pipe_ = false;                // descriptor_ is a pipe or FIFO, which raises SIGPIPE
  bool nowait_ = true;               // the kernel writes it without waiting (RWF_NOWAIT)
  ioSize chunkLimit_ = kChunkLimit;  // the most that one write system call is handed
};

}  // namespace Vexlar::Core
