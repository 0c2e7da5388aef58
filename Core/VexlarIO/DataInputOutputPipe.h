// SPDX-License-Identifier: MIT
// One duplex byte stream between two processes, from one name.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Vexlar::Core {

namespace detail {
class ReadAhead;  // the channel's reads of the library's own pipes
}  // namespace detail

// Reads through an input half and writes through an output half, both pipe streams over one
// bidirectional connection: a Unix-domain stream socket at the given name.
//
// Roles. The two processes agree on a name (GeneratePipeName gives one) and on who listens. The
// process that passes listen = true creates the socket at the name, waits for one peer of its own
// user, and removes the name as soon as that peer is met, so a name serves one meeting. While it
// waits it also holds the file NAME.lock beside the name (see below), which is then no name for
// another duplex pipe. The process that passes false connects, waiting while nobody listens at the
// name yet (no file there, or a socket whose listener has died); it looks again every 5 ms. Either
// may start first.
//
// Handshake. Both ends are this library, so a connection counts only once it has greeted: the
// connector sends the 22 bytes "VexlarIO duplex hello\n"; the listener answers the one connection
// it keeps with the 22 bytes "VexlarIO duplex ready\n", closes the others and stops listening. The
// stream's own bytes follow the answer. A connection that closes, or sends anything else, before
// its greeting is complete (a liveness check, a stranger, a connector that crashed) is dropped and
// the listener goes on waiting; so is one from another user. A connector whose connection is
// dropped without the answer was not chosen (another connector met the listener first, or the
// listener died): it goes on waiting for a later listener. So of several connectors racing for
// one listener exactly one meets it, and none is left holding a connection that nobody serves.
//
// The name's lock. From before its bind until it has left, a listener holds an exclusive flock on
// the regular file NAME.lock in the name's directory, which it creates private (mode 0600) and
// removes when it leaves; a process that dies releases it. The lock is refused (EACCES) unless it
// is a regular file of this process's user that no one else may open, and a symbolic link there
// is never followed (ELOOP, or EACCES in a sticky directory). A listener that finds the lock held
// fails at once with EADDRINUSE: a listener of the name is alive. Two different names have two
// different lock files, and the lock holds across network namespaces, since it is the file that is
// locked, not an address.
//
// A name left behind. A listener killed while it waits leaves its socket file and its lock file.
// The next listener takes the lock, finds that a connection to the socket is refused, replaces it
// and in the end removes both; a socket where something is alive is never replaced: the new
// listener fails with EADDRINUSE. So of listeners finding the same dead socket one takes the name
// and the others fail at once, and a listener between its bind and its listen, whose socket still
// refuses connections, is never taken for a dead one.
//
// Removal. A listener removes only what it made: it opens the name's directory before it takes the
// lock; since Linux has no bindat it binds by the name as given, then at once records the device
// and inode found at the name in that directory, and when its wait ends it removes the name with
// unlinkat on that directory only while fstatat still finds the same device and inode there (the
// lock file likewise). So a later change of the working directory, a file put in place of the
// socket, or a newer listener's socket there is left untouched. What remains: a directory that is
// renamed, or a working directory that another thread changes, between the opening of the
// directory and the bind makes the listener fail with EAGAIN and may leave its socket behind (dead,
// so the next listener replaces it); and a process that replaces the socket in the instant between
// that fstatat and the unlinkat, which only the directory's writers can do, has its object removed.
//
// Other users. A process of another user that may not write to the name's directory can neither
// delay nor fail a listener: it can create nothing there, cannot open the private lock file, and
// its connections are dropped. Where another user may write to the directory, it can take the
// name or NAME.lock first; the listener then fails at once (EADDRINUSE, ENOTSOCK, EACCES, ELOOP,
// or EPERM for its dead socket in a sticky directory) and never waits, and a connector there may
// be kept waiting by the stranger's socket until its time-out, as by an absent listener.
//
// Time-out. The listener's wait for its peer and the connector's wait for a listener (each
// including the handshake) end after timeout, failing with ETIMEDOUT; the listener then removes
// its name. std::chrono::milliseconds::max() waits without limit, zero or less tries once. The
// handshake itself is never cut shorter than 100 ms: a connector that has sent its greeting waits
// at least that long for the answer, so a try of zero meets a listener that is there and ETIMEDOUT
// means that nobody answered; a listener takes the connections already pending even with a
// time-out of zero or less, and waits at least 100 ms for their greetings. The overloads without a
// timeout wait kDefaultTimeout.
//
// Failures. A connection that cannot be made throws IOException (the factories and the
// constructors alike) carrying DescriptionInfo "Failed to open the duplex pipe",
// SystemErrorCodeInfo with the error, DetailsInfo with its strerror text and FilenameInfo with the
// name, after logging "Failed to open the duplex pipe NAME: TEXT" at ERROR. Where no peer can come
// the failure is at once, without waiting:
//   - the name's directory does not exist: ENOENT (either role; a missing name in an existing
//     directory only means the listener has not come yet);
//   - something other than a socket holds the name (a file, a FIFO, a directory, a symbolic link
//     for the listener): ENOTSOCK (either role), and it is left untouched;
//   - a live listener already waits at the name (it holds the lock), or something else listens on
//     a socket there: EADDRINUSE (a second listener);
//   - the lock file NAME.lock is not this user's private regular file: EACCES (the listener);
//   - a name longer than a socket address holds (107 bytes): ENAMETOOLONG; an empty name: ENOENT;
//   - the listener at the name is another user's (EACCES), or answers with other bytes than the
//     handshake's (EPROTO): the connector;
//   - the system's own errors, such as EACCES for a directory the process may not search or write.
// The factories also fail, with EMFILE, when the process has no descriptor left for a half's
// duplicate of the connection; the connection is then closed again, nothing stays open and
// max_transfer_size is unchanged.
// A connector that gives up at the very moment it is chosen leaves the listener a stream whose peer
// has gone, as if the peer had exited at once.
//
// Once connected, the process ignores SIGPIPE, so a write after the peer has gone fails with EPIPE;
// the output half writes with MSG_NOSIGNAL, so that holds even once the application gives SIGPIPE
// its default back. The connection and both halves' duplicates are close-on-exec.
//
// Connecting blocks the calling thread; any thread may do it. The two directions are independent:
// one thread may read while another writes, and any thread may Cancel. Within one direction one
// thread at a time; SetInputPipe and SetOutputPipe must not race a transfer or a Cancel.
//
// It is also an IByteDataOutputEx, whose raw side is its output half's, so that a writer asking
// for a transfer size (CommunicationChannel sends a small frame in one Write) finds the half's
// chunk limit.
//
// Example:
//
//   // Given: const std::string& name, bool listen
//   // Both processes pass the same name (GeneratePipeName); one listens, the other connects.
//   unsigned long chunk = 0;
//   Vexlar::SP<Vexlar::Core::IByteDataInputOutput> duplex =
//       Vexlar::Core::DataInputOutputPipe::Create(name, listen, chunk);  // IOException on time-out
//   static const uint8_t kPing[] = {'p'};
//   duplex->Write(kPing, 1);
//   uint8_t answer;
//   duplex->Read(&answer, 1);  // the peer's byte
class VEXLAR_IO_API DataInputOutputPipe final : public StreamObject<IByteDataInputOutput>,
                                                public virtual IByteDataOutputEx {
 public:
  // How long the overloads without a timeout wait for the peer.
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  // Connects at name and builds both halves with the raw protocols (each Read one ReadRaw, each
  // Write one WriteRaw), storing the largest transfer per call (1024) into max_transfer_size.
  // Throws IOException when the connection cannot be made; max_transfer_size is then unchanged.
  static SP<IByteDataInputOutput> Create(const std::string& name, bool listen,
                                         unsigned long& max_transfer_size,
                                         std::chrono::milliseconds timeout);
  // The same, waiting kDefaultTimeout.
  static SP<IByteDataInputOutput> Create(const std::string& name, bool listen,
                                         unsigned long& max_transfer_size);
  // The same with the caller's protocols, which must not be null.
  static SP<IByteDataInputOutput> Create(const std::string& name,
                                         std::unique_ptr<IByteDataInputProtocol> input_protocol,
                                         std::unique_ptr<IByteDataOutputProtocol> output_protocol,
                                         bool listen, unsigned long& max_transfer_size,
                                         std::chrono::milliseconds timeout);
  // The same, waiting kDefaultTimeout.
  static SP<IByteDataInputOutput> Create(const std::string& name,
                                         std::unique_ptr<IByteDataInputProtocol> input_protocol,
                                         std::unique_ptr<IByteDataOutputProtocol> output_protocol,
                                         bool listen, unsigned long& max_transfer_size);
  // The same with chunkLimit in place of 1024 for both halves (see DataInputPipe and
  // DataOutputPipe): each system call moves at most chunkLimit bytes, max_transfer_size receives
  // it, and the socket's receive and send buffers grow toward it where the system allows. A limit
  // of 0 or above SSIZE_MAX throws std::invalid_argument before anything is connected.
  static SP<IByteDataInputOutput> Create(const std::string& name, bool listen,
                                         unsigned long& max_transfer_size,
                                         std::chrono::milliseconds timeout, ioSize chunkLimit);
  // The same with the caller's protocols, which must not be null.
  static SP<IByteDataInputOutput> Create(const std::string& name,
                                         std::unique_ptr<IByteDataInputProtocol> input_protocol,
                                         std::unique_ptr<IByteDataOutputProtocol> output_protocol,
                                         bool listen, unsigned long& max_transfer_size,
                                         std::chrono::milliseconds timeout, ioSize chunkLimit);

  // Connects at name (listening when listen is true) but installs no halves: Read and Write log an
  // ERROR and return 0 until the caller sets them. Throws IOException, as the factories do, when
  // the connection cannot be made.
  DataInputOutputPipe(const std::string& name, bool listen, std::chrono::milliseconds timeout);
  // The same, waiting kDefaultTimeout.
  DataInputOutputPipe(const std::string& name, bool listen);
  ~DataInputOutputPipe() override;

  // The handle of the connection (see PipeHandle.h); never null.
  void* GetPipeHandle() const { return handle_; }
  // Holds input (or none, for null) in place of the current input half.
  void SetInputPipe(const SP<IByteDataInput>& input) { input_ = input; }
  // Holds output (or none, for null) in place of the current output half.
  void SetOutputPipe(const SP<IByteDataOutput>& output) { output_ = output; }

  // The input half's Read; without one logs an ERROR and returns 0.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The output half's Write; without one logs an ERROR and returns 0.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // Cancels the input half only, through either interface: over the factories' halves that ends
  // reading for good (a Read waiting for the peer returns at once, later ones return 0; see
  // DataInputPipe), while the output half writes on as before. The factories' input half waits in
  // recv itself, the cheapest wait, and its Cancel shuts the connection's reading side down
  // (shutdown with SHUT_RD): from then on the peer's writes fail with EPIPE, as once this process
  // has closed the pipe, instead of filling a buffer that nobody reads.
  void Cancel() override;
  // The output half's WriteRaw when that half is an IByteDataOutputEx (the factories' halves are);
  // over another half one Write of it, moved receiving its count; without one logs the ERROR of
  // Write, moves nothing and returns false (moved receiving 0).
  bool WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) override;
  // The output half's GetMaxWriteSizeAtTime when it is an IByteDataOutputEx (the chunk limit of
  // the factories' halves); 0 for another half or none, which tells no transfer size. A channel
  // asks once, when it is created: set the output half before.
  ioSize GetMaxWriteSizeAtTime() override;

 private:
  friend class detail::ReadAhead;  // reads the input half itself
  SP<IByteDataInput> input_;
  SP<IByteDataOutput> output_;
  void* handle_ = nullptr;  // owns the connected socket; each half holds a duplicate
};

}  // namespace Vexlar::Core
