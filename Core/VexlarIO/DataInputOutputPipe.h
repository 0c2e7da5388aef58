// One duplex byte stream between two processes, from one name.
#pragma once

#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <chrono>
#include <memory>
#include <string>

namespace Vexlar::Core {

// Reads through an input half and writes through an output half, both pipe streams over one
// bidirectional connection: a Unix-domain stream socket at the given name.
//
// Roles. The two processes agree on a name (GeneratePipeName gives one) and on who listens. The
// process that passes listen = true creates the socket at the name, waits for one peer of its own
// user, and removes the name as soon as that peer is met, so a name serves one meeting. The process
// that passes false connects, waiting while nobody listens at the name yet (no file there, or a
// socket whose listener has died); it looks again every 5 ms. Either may start first.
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
// A name left behind. A listener killed while it waits leaves its socket file at the name. The next
// listener finds that a connection to it is refused and replaces it; a socket where a listener is
// alive is never replaced: the new listener fails with EADDRINUSE. Listeners of one name take
// turns: from before its bind until it listens, each holds the lock of the name, an abstract Unix
// socket "\0VexlarIO-duplex:DEV:INO:HASH" (in hexadecimal: the device and inode of the name's
// directory, and the 64-bit FNV-1a hash of its last component) that a process releases when it
// dies. So of two finding the same dead socket one takes the name and the other then finds it
// alive, and a listener between its bind and its listen, whose socket still refuses connections,
// is never taken for a dead one.
//
// Time-out. The listener's wait for its peer and the connector's wait for a listener (each
// including the handshake) end after timeout, failing with ETIMEDOUT; the listener then removes
// its name. std::chrono::milliseconds::max() waits without limit, zero or less tries once. The
// overloads without a timeout wait kDefaultTimeout.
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
//   - a live listener already waits at the name: EADDRINUSE (a second listener);
//   - a name longer than a socket address holds (107 bytes): ENAMETOOLONG; an empty name: ENOENT;
//   - the listener at the name is another user's (EACCES), or answers with other bytes than the
//     handshake's (EPROTO): the connector;
//   - the system's own errors, such as EACCES for a directory the process may not search or write.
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
class VEXLAR_IO_API DataInputOutputPipe final : public StreamObject<IByteDataInputOutput> {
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
  // DataInputPipe), while the output half writes on as before.
  void Cancel() override;

 private:
  SP<IByteDataInput> input_;
  SP<IByteDataOutput> output_;
  void* handle_ = nullptr;  // owns the connected socket; each half holds a duplicate
};

}  // namespace Vexlar::Core
