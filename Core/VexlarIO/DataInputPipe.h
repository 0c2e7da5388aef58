// The reading end of a named pipe (FIFO) between two processes.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Vexlar::Core {

// Reads a FIFO that the caller created, in system reads of at most its chunk limit (1024 bytes,
// or what the caller chose at creation), each traced in the log. Read goes through the installed
// transfer protocol; ReadRaw fills a whole request unless the writer closes the FIFO or a read
// fails, retrying reads interrupted by a signal without limit. Failures after opening are logged
// and reported as short counts, never thrown. The stream owns its descriptor (close-on-exec, so
// programs the process starts never inherit it) and closes it once, when the last reference goes.
// Not safe for concurrent use: one thread reads at a time. Reads block until data arrives; Cancel
// does not interrupt them.
//
// Example:
//
//   // Given: const std::string& fifo
//   // The other process opens fifo for writing (DataOutputPipe::Create(fifo, false)).
//   Vexlar::SP<Vexlar::Core::IByteDataInputEx> in =
//       Vexlar::Core::DataInputPipe::Create(fifo, false);  // blocks until a writer opens it
//   uint8_t buffer[64];
//   const Vexlar::ioSize got = in->Read(buffer, sizeof buffer);  // 64, or fewer at the end
class VEXLAR_IO_API DataInputPipe final : public StreamObject<IByteDataInputEx> {
 public:
  // Opens the FIFO at name with the default protocol (which fills every request or returns 0).
  // Blocks until a writer opens the FIFO. Throws an IOException carrying DescriptionInfo "Failed to
  // open input pipe", SystemErrorCodeInfo and DetailsInfo when it cannot be opened. The flag has no
  // effect. Ignores SIGPIPE for the whole process afterwards.
  //
  // As on the output side, only a FIFO, a character device or a socket whose owner is the
  // process's effective user or root is kept, checked with fstat on the opened descriptor before
  // any byte is read. Anything else is refused with the same ERROR line and IOException, whose
  // SystemErrorCodeInfo says why: EINVAL for a regular file or a block device (which would end at
  // its last byte instead of at a peer's close), EISDIR for a directory, EACCES for an object of
  // another owner, such as a FIFO that another local user created first at a guessed name.
  static SP<IByteDataInputEx> Create(const std::string& name, bool flag);
  // The same with the caller's protocol, bound to the stream; a null one leaves it without.
  static SP<IByteDataInputEx> Create(const std::string& name,
                                     std::unique_ptr<IByteDataInputProtocol> protocol, bool flag);
  // The same with chunkLimit in place of 1024: each read system call asks for at most chunkLimit
  // bytes, and GetMaxReadSizeAtTime returns it; every call is still logged and retried as with
  // 1024. A limit of 0 or above SSIZE_MAX throws std::invalid_argument before anything is opened
  // (the protocol is deleted). A limit above the FIFO's capacity grows the capacity toward it, up
  // to /proc/sys/fs/pipe-max-size; where the system refuses (a user's pipe quota spent), the
  // capacity stays as it was, silently.
  static SP<IByteDataInputEx> Create(const std::string& name,
                                     std::unique_ptr<IByteDataInputProtocol> protocol, bool flag,
                                     ioSize chunkLimit);
  // Over a duplicate of the descriptor that handle designates (see PipeHandle.h); opens nothing,
  // never throws an IOException. A duplication that fails (EMFILE when no descriptor is left)
  // leaves the stream without a descriptor (-1) and logs one ERROR naming the descriptor and errno;
  // otherwise nothing is logged.
  static SP<IByteDataInputEx> Create(void* handle,
                                     std::unique_ptr<IByteDataInputProtocol> protocol);
  // The same with chunkLimit, checked and applied as by name; over a socket its receive buffer
  // (SO_RCVBUF) grows toward the limit, up to net.core.rmem_max.
  static SP<IByteDataInputEx> Create(void* handle, std::unique_ptr<IByteDataInputProtocol> protocol,
                                     ioSize chunkLimit);

  // Opens the FIFO at name, as Create does, but installs no protocol.
  DataInputPipe(const std::string& name, bool flag);
  // The same with chunkLimit, as Create(name, protocol, flag, chunkLimit) takes it.
  DataInputPipe(const std::string& name, bool flag, ioSize chunkLimit);
  // Takes a duplicate of the descriptor behind handle, or none (-1) when it designates none.
  explicit DataInputPipe(void* handle);
  // The same with chunkLimit, as Create(handle, protocol, chunkLimit) takes it.
  DataInputPipe(void* handle, ioSize chunkLimit);
  ~DataInputPipe() override;

  // Installs protocol in place of the current one, which is deleted, without binding it: bind it
  // to this stream first. Null leaves the stream without a protocol.
  void SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol);

  // The installed protocol's Read; without a protocol logs an ERROR and returns 0.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // Does nothing: a blocked read is not interrupted.
  void Cancel() override {}
  // Reads size bytes in chunks of at most the chunk limit. Stores the bytes placed through moved
  // (when not null) and returns whether that is all of size; end of file and read errors end it
  // early.
  bool ReadRaw(uint8_t* buffer, ioSize size, ioSize* moved) override;
  // The chunk limit: 1024 unless chosen at creation.
  ioSize GetMaxReadSizeAtTime() override { return chunkLimit_; }

  static constexpr ioSize kChunkLimit = 1024;  // the chunk limit unless one is chosen

 private:
  friend class DataInputOutputPipe;  // checks that each half it builds got its duplicate

  std::unique_ptr<IByteDataInputProtocol> protocol_;
  int descriptor_ = -1;
  ioSize chunkLimit_ = kChunkLimit;  // the most that one read system call asks for
};

}  // namespace Vexlar::Core
