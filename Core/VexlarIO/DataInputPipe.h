// SPDX-License-Identifier: MIT
// The reading end of a named pipe (FIFO) between two processes.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Vexlar::Core {

namespace detail {
class ReadAhead;  // the channel's reads of the library's own pipes
}  // namespace detail

// Reads a FIFO that the caller created, in system reads of at most its chunk limit (1024 bytes,
// or what the caller chose at creation), each traced in the log. Read goes through the installed
// transfer protocol; ReadRaw fills a whole request unless the writer closes the FIFO or a read
// fails, retrying reads interrupted by a signal without limit. Failures after opening are logged
// and reported as short counts, never thrown. The stream owns its descriptor (close-on-exec, so
// programs the process starts never inherit it) and closes it once, when the last reference goes.
// Not safe for concurrent use: one thread reads at a time; only Cancel may come from another.
//
// Reads block until data arrives, or until Cancel; while data keeps arriving each read is one
// system call. A FIFO that the stream opened by name is read with plain blocking reads, and Cancel
// wakes a waiting one by writing one byte into the FIFO through a descriptor of its own (opened
// at /proc/self/fd and closed at once); the stream is that FIFO's reader, and that byte, with what
// the read brought beside it, is never delivered. The byte is written only while a read is under
// way, so a Cancel between reads (or before the first, or after the end) leaves the FIFO as it
// was; a Cancel that comes just as a waiting read returns with data may leave its byte in the
// FIFO, where a later reader of the same FIFO, while its writer keeps it open, would find it.
// Where the FIFO cannot be opened so (no /proc, no write permission, no descriptor left at
// creation), it is read as a FIFO by handle; where it cannot at the moment of Cancel (no
// descriptor left then), Cancel logs one WARNING and ends later reads, and a read already waiting
// goes on until data or the end comes. Other descriptors are read without waiting first (preadv2
// with RWF_NOWAIT from a pipe by handle, recv with MSG_DONTWAIT from a socket),
// and only when nothing is there the read waits in poll for data or for an eventfd that Cancel
// signals, which the stream makes for itself (close-on-exec, closed with the stream). From
// anything else (a terminal, a character device, and a FIFO by handle, which the kernel does not
// read with RWF_NOWAIT) a read polls first. The flags of a descriptor from a handle are never
// changed: it shares its open file with the caller's (a terminal's, a parent's), which would
// change as well. Where the eventfd cannot be made (no descriptor left), the stream logs one
// WARNING and works without it, and Cancel then ends later reads but not one already waiting.
// The input half of a DataInputOutputPipe, whose connection the library made, reads with a plain
// recv, and its Cancel shuts the connection's reading side down instead (see DataInputOutputPipe).
//
// Cancel ends the stream's reading for good.
//
// Capacity. A stream made with a chunk limit grows its pipe's or FIFO's capacity (F_SETPIPE_SZ) to
// hold one chunk, and from a limit of 64 KiB on to hold 16 chunks, so that a writer and a reader of
// large chunks seldom wait for each other; never beyond /proc/sys/fs/pipe-max-size and never
// shrinking it. With the default limit the pipe stays as the kernel made it (64 KiB). Those pages
// count against the user's pipe quota (/proc/sys/fs/pipe-user-pages-soft; a process with
// CAP_SYS_RESOURCE or CAP_SYS_ADMIN is exempt): once that user's pipes hold more, the kernel grows
// none of that user's pipes and makes the user's new pipes as small as it can (a page or two),
// which every program of the user then pays for. Where the system refuses the size, the capacity
// stays as it was, silently.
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
  // (the protocol is deleted). The FIFO's capacity grows to hold one chunk, and from a limit of
  // 64 KiB on to hold 16 (see Capacity above).
  static SP<IByteDataInputEx> Create(const std::string& name,
                                     std::unique_ptr<IByteDataInputProtocol> protocol, bool flag,
                                     ioSize chunkLimit);
  // Over a duplicate of the descriptor that handle designates (see PipeHandle.h); opens nothing,
  // never throws an IOException. A duplication that fails (EMFILE when no descriptor is left)
  // leaves the stream without a descriptor (-1) and logs one ERROR naming the descriptor and errno;
  // otherwise nothing is logged unless the eventfd that Cancel needs cannot be made (then one
  // WARNING, and the stream works without it).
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
  // Ends reading for good, from any thread, any number of times, before or during a read: a ReadRaw
  // waiting for data returns at once, storing the bytes it had placed and returning false, and
  // every later ReadRaw of one byte or more places nothing and returns false at once. Each such
  // ReadRaw logs "The read was cancelled." at INFO instead of the end-of-file WARNING; Read returns
  // what its protocol makes of that (0 through the default protocol, the bytes placed through the
  // raw one). The descriptor is neither closed nor changed: the stream still owns it. (The input
  // half of a DataInputOutputPipe is the one exception: its connection is the library's own, and
  // its Cancel shuts the connection's reading side down; see there.)
  void Cancel() override;
  // Reads size bytes in chunks of at most the chunk limit. Stores the bytes placed through moved
  // (when not null) and returns whether that is all of size; end of file, read errors and Cancel
  // end it early.
  bool ReadRaw(uint8_t* buffer, ioSize size, ioSize* moved) override;
  // The chunk limit: 1024 unless chosen at creation.
  ioSize GetMaxReadSizeAtTime() override { return chunkLimit_; }

  static constexpr ioSize kChunkLimit = 1024;  // the chunk limit unless one is chosen

  // How a read waits for data; its values are the stream's own business.
  enum class Wait : unsigned char;

 private:
  friend class DataInputOutputPipe;  // checks that each half it builds got its duplicate
  friend class detail::ReadAhead;    // reads with ReadAtLeast
  // Makes the eventfd that Cancel signals and chooses how reads wait, once descriptor_ is set;
  // opened says whether the stream opened it itself (by name).
  void PrepareCancel(bool opened);
  // A new descriptor that writes the FIFO the stream reads, or -1 with errno.
  int OpenWaker() const;
  // ReadRaw of at least least bytes, taking up to most of what has arrived in the same reads.
  bool ReadAtLeast(uint8_t* buffer, ioSize least, ioSize most, ioSize* moved);
  // For the duplex pipe, whose connection is the library's own: reads wait in recv itself, the
  // cheapest wait, and Cancel ends them by shutting the connection's reading down.
  void ReadOwnConnection();

  std::unique_ptr<IByteDataInputProtocol> protocol_;
  int descriptor_ = -1;
  ioSize chunkLimit_ = kChunkLimit;  // the most that one read system call asks for
  int cancelEvent_ = -1;             // readable once cancelled; -1 when it could not be made
  std::atomic<bool> cancelled_{false};
  bool wokenByByte_ = false;          // Cancel wakes a read by writing one byte into the FIFO
  std::atomic<bool> reading_{false};  // such a read is under way, so Cancel must wake it
  bool ownConnection_ = false;        // Cancel shuts the socket's reading down
  Wait wait_{};
};

}  // namespace Vexlar::Core
