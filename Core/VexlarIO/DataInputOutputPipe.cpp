#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/PipeDescriptor.h"
#include "VexlarIO/internal/SystemError.h"

namespace Vexlar::Core {
namespace {

using Clock = std::chrono::steady_clock;

// How often a connector looks again for a listener that is not there yet.
constexpr std::chrono::milliseconds kConnectRetry(5);
// How often a listener tries again for the name's lock, which others hold only for a moment.
constexpr std::chrono::milliseconds kLockRetry(1);

// The handshake (see the header): without their terminating NULs.
constexpr char kGreeting[] = "VexlarIO duplex hello\n";
constexpr char kAnswer[] = "VexlarIO duplex ready\n";
constexpr size_t kHandshakeSize = sizeof kGreeting - 1;
static_assert(sizeof kAnswer == sizeof kGreeting);

// A descriptor with one owner, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Reset(other.Release());
    return *this;
  }

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// When a wait ends: a point on the steady clock, or never.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout) {
    const Clock::time_point now = Clock::now();
    // Beyond what the clock can hold (max() among them) is no limit at all.
    if (timeout <
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
      limited_ = true;
      at_ = now + std::max(timeout, std::chrono::milliseconds::zero());
    }
  }

  bool Passed() const { return limited_ && Clock::now() >= at_; }
  // The time left for poll, in milliseconds rounded up (so poll never wakes just before the end);
  // -1 without a limit.
  int PollTimeout() const {
    if (!limited_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
  }
  // Sleeps for pause, or until the end when that comes first.
  void Sleep(std::chrono::milliseconds pause) const {
    if (limited_) {
      pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()));
    }
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }

 private:
  bool limited_ = false;
  Clock::time_point at_;
};

// A socket address and the length that bind and connect take with it.
struct Address {
  sockaddr_un un{};
  socklen_t length = sizeof(sockaddr_un);

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&un); }
};

// The address of the file-system socket at name, which must fit (shorter than sun_path).
Address PathAddress(const std::string& name) {
  Address address;
  address.un.sun_family = AF_UNIX;
  std::copy(name.begin(), name.end(), address.un.sun_path);
  return address;
}

// The directory that holds name: what precedes its last '/', or "." without one.
std::string DirectoryOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// 0 when the directory that holds name exists, otherwise stat's error for it (ENOENT, ENOTDIR,
// EACCES...), into which no listener can ever come.
int DirectoryError(const std::string& name, struct stat* directory = nullptr) {
  struct stat status {};
  if (stat(DirectoryOf(name).c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  if (directory != nullptr) *directory = status;
  return 0;
}

// Only a peer of this process's own user may use the connection.
bool PeerIsOurUser(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

// A new close-on-exec, non-blocking stream socket in out: 0, or socket's error.
int NewSocket(Descriptor* out) {
  out->Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return out->get() < 0 ? errno : 0;
}

// One attempt to connect to address, without blocking: 0 with the socket in out, or the error
// (ECONNREFUSED when nothing listens there, EAGAIN when the listener's backlog is full).
int ConnectOnce(const Address& address, Descriptor* out) {
  if (const int error = NewSocket(out); error != 0) return error;
  if (connect(out->get(), address.get(), address.length) == 0) return 0;
  const int error = errno;
  out->Reset();
  return error;
}

// Makes descriptor block again, as the pipe halves expect; 0 or fcntl's error.
int MakeBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

// --- The connector ------------------------------------------------------------------------------

// What became of a connection after the greeting.
enum class Greeting { kMet, kDropped, kFailed };

// Sends the greeting on a fresh connection and waits for the listener's answer: kMet when this
// connection is the listener's peer; kDropped when the listener closed it without answering (it
// chose another connector, or died); kFailed with *error set otherwise (ETIMEDOUT, or EPROTO when
// what listens there answers something else).
Greeting Greet(int connection, const Deadline& deadline, int* error) {
  if (send(connection, kGreeting, kHandshakeSize, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kHandshakeSize)) {
    // Refused or cut short: the listener has gone or does not take this connection.
    return Greeting::kDropped;
  }
  char answer[kHandshakeSize];
  size_t got = 0;
  while (got < kHandshakeSize) {
    pollfd entry{connection, POLLIN, 0};
    const int ready = poll(&entry, 1, deadline.PollTimeout());
    if (ready < 0 && errno != EINTR) {
      *error = errno;
      return Greeting::kFailed;
    }
    if (ready == 0) {
      *error = ETIMEDOUT;
      return Greeting::kFailed;
    }
    if (ready < 0) continue;
    const ssize_t n = recv(connection, answer + got, kHandshakeSize - got, MSG_DONTWAIT);
    if (n > 0) {
      if (std::memcmp(answer + got, kAnswer + got, static_cast<size_t>(n)) != 0) {
        *error = EPROTO;
        return Greeting::kFailed;
      }
      got += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return Greeting::kDropped;
    }
  }
  return Greeting::kMet;
}

// Connects to the listener at address and completes the handshake, waiting while there is no
// listener yet. 0 with the connection in out, or the error.
int Connect(const std::string& name, const Address& address, const Deadline& deadline,
            Descriptor* out) {
  for (;;) {
    Descriptor connection;
    const int error = ConnectOnce(address, &connection);
    if (error == 0) {
      if (!PeerIsOurUser(connection.get())) return EACCES;
      int failure = 0;
      switch (Greet(connection.get(), deadline, &failure)) {
        case Greeting::kMet:
          *out = std::move(connection);
          return 0;
        case Greeting::kFailed:
          return failure;
        case Greeting::kDropped:
          break;
      }
    } else if (error == ENOENT) {
      // No name yet is a listener still to come, unless its directory is missing as well.
      const int directory = DirectoryError(name);
      if (directory != 0) return directory;
    } else if (error == ECONNREFUSED) {
      // A dead listener's socket, which the next listener replaces; but Linux refuses a connection
      // to anything other than a socket in the same way, and that no listener can replace.
      struct stat status {};
      if (stat(name.c_str(), &status) == 0 && !S_ISSOCK(status.st_mode)) return ENOTSOCK;
    } else if (error != EAGAIN && error != EINTR) {
      return error;
    }
    if (deadline.Passed()) return ETIMEDOUT;
    deadline.Sleep(kConnectRetry);
  }
}

// --- The listener -------------------------------------------------------------------------------

// FNV-1a, a hash that every build of the library computes alike.
uint64_t StableHash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash;
}

// Takes the lock that listeners at name hold while they look at the name and bind there: an
// abstract-namespace socket named after the name's directory (device and inode) and file name, so
// that no file is left and a holder that dies releases it. 0 with the lock in out (closing it
// releases it), or the error: the directory's (ENOENT when it does not exist), or ETIMEDOUT.
int LockName(const std::string& name, const Deadline& deadline, Descriptor* out) {
  struct stat directory {};
  if (const int error = DirectoryError(name, &directory); error != 0) return error;
  Address lock;
  lock.un.sun_family = AF_UNIX;
  // sun_path[0] stays 0: the abstract namespace, where the name is the bytes that follow.
  const int key = std::snprintf(
      lock.un.sun_path + 1, sizeof lock.un.sun_path - 1, "VexlarIO-duplex:%llx:%llx:%llx",
      static_cast<unsigned long long>(directory.st_dev),
      static_cast<unsigned long long>(directory.st_ino),
      static_cast<unsigned long long>(StableHash(name.substr(name.rfind('/') + 1))));
  lock.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + key);
  for (;;) {
    if (const int error = NewSocket(out); error != 0) return error;
    if (bind(out->get(), lock.get(), lock.length) == 0) return 0;
    const int error = errno;
    out->Reset();
    if (error != EADDRINUSE) return error;
    if (deadline.Passed()) return ETIMEDOUT;
    deadline.Sleep(kLockRetry);
  }
}

// Creates the listening socket at name in out, replacing a socket there that nobody listens on:
// 0, or the error (EADDRINUSE when a listener is alive there, ENOTSOCK when something other than a
// socket holds the name). Holds the name's lock throughout, so that a listener between its bind
// and its listen, whose socket still refuses connections, is never taken for a dead one.
int BindAtName(const std::string& name, const Address& address, const Deadline& deadline,
               Descriptor* out) {
  Descriptor lock;
  if (const int error = LockName(name, deadline, &lock); error != 0) return error;
  for (;;) {
    if (const int error = NewSocket(out); error != 0) return error;
    if (bind(out->get(), address.get(), address.length) == 0) {
      if (listen(out->get(), SOMAXCONN) == 0) return 0;
      const int error = errno;
      unlink(name.c_str());
      out->Reset();
      return error;
    }
    const int error = errno;
    out->Reset();
    if (error != EADDRINUSE) return error;
    // The name is taken. lstat, so that a symbolic link counts as what it is.
    struct stat status {};
    if (lstat(name.c_str(), &status) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!S_ISSOCK(status.st_mode)) return ENOTSOCK;
    // The probe's connection, closed at once, is one that a live listener drops.
    Descriptor probe;
    const int probed = ConnectOnce(address, &probe);
    if (probed == 0 || probed == EAGAIN) return EADDRINUSE;
    if (probed != ECONNREFUSED && probed != ENOENT) return probed;
    if (probed == ECONNREFUSED && unlink(name.c_str()) != 0 && errno != ENOENT) return errno;
  }
}

// A connection accepted by the listener, and how much of the greeting it has sent.
struct Candidate {
  Descriptor connection;
  size_t greeted = 0;
};

// Reads what candidate has sent of its greeting: true to keep waiting on it, false to drop it
// (closed, or sent other bytes). Complete once greeted reaches kHandshakeSize.
bool ReadGreeting(Candidate& candidate) {
  char bytes[kHandshakeSize];
  const ssize_t n =
      recv(candidate.connection.get(), bytes, kHandshakeSize - candidate.greeted, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0 || std::memcmp(bytes, kGreeting + candidate.greeted, static_cast<size_t>(n)) != 0) {
    return false;
  }
  candidate.greeted += static_cast<size_t>(n);
  return true;
}

// Accepts every pending connection of our user into candidates: 0, or accept's error.
int AcceptPending(int listener, std::vector<Candidate>* candidates) {
  for (;;) {
    Descriptor connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (connection.get() < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno;
    }
    if (PeerIsOurUser(connection.get())) candidates->push_back({std::move(connection), 0});
  }
}

// Waits on listener for the first connection to greet and answers it: 0 with it in out, or the
// error (ETIMEDOUT). Every other connection is closed on return.
int AwaitPeer(int listener, const Deadline& deadline, Descriptor* out) {
  std::vector<Candidate> candidates;
  std::vector<pollfd> entries;
  for (;;) {
    entries.assign(1, pollfd{listener, POLLIN, 0});
    for (const Candidate& candidate : candidates) {
      entries.push_back(pollfd{candidate.connection.get(), POLLIN, 0});
    }
    const int ready = poll(entries.data(), entries.size(), deadline.PollTimeout());
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // entries[1 + i] watched candidates[i]; dropping candidates shifts the later ones down.
    size_t at = 0;
    for (size_t entry = 1; entry < entries.size(); ++entry) {
      Candidate& candidate = candidates[at];
      if (entries[entry].revents != 0) {
        if (!ReadGreeting(candidate)) {
          candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(at));
          continue;
        }
        if (candidate.greeted == kHandshakeSize) {
          // The socket's buffer is empty, so the answer goes whole unless the peer has gone.
          if (send(candidate.connection.get(), kAnswer, kHandshakeSize,
                   MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(kHandshakeSize)) {
            *out = std::move(candidate.connection);
            return 0;
          }
          candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(at));
          continue;
        }
      }
      ++at;
    }
    if (entries[0].revents != 0) {
      if (const int error = AcceptPending(listener, &candidates); error != 0) return error;
    }
    // Connections that keep coming keep poll from ever timing out.
    if (deadline.Passed()) return ETIMEDOUT;
  }
}

// Listens at name for one peer and completes the handshake: 0 with the connection in out, or the
// error. The name is removed once the wait ends, met or not.
int Listen(const std::string& name, const Address& address, const Deadline& deadline,
           Descriptor* out) {
  Descriptor listener;
  if (const int error = BindAtName(name, address, deadline, &listener); error != 0) return error;
  const int error = AwaitPeer(listener.get(), deadline, out);
  // Removed before the socket stops listening: until then everyone finds it alive, so the file at
  // the name is still this one.
  unlink(name.c_str());
  return error;
}

}  // namespace

DataInputOutputPipe::DataInputOutputPipe(const std::string& name, bool listen)
    : DataInputOutputPipe(name, listen, kDefaultTimeout) {}

DataInputOutputPipe::DataInputOutputPipe(const std::string& name, bool listen,
                                         std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  Descriptor connection;
  int error = 0;
  if (name.empty()) {
    error = ENOENT;
  } else if (name.size() >= sizeof(sockaddr_un::sun_path)) {
    error = ENAMETOOLONG;
  } else {
    const Address address = PathAddress(name);
    error = listen ? Listen(name, address, deadline, &connection)
                   : Connect(name, address, deadline, &connection);
    if (error == 0) error = MakeBlocking(connection.get());
  }
  if (error != 0) {
    VEXLAR_LOG(ERROR) << "Failed to open the duplex pipe " << name << ": " << std::strerror(error);
    VEXLAR_THROW_SYSTEM_ERROR(detail::SystemError<IOException>(error)
                                  .Description("Failed to open the duplex pipe")
                                  .Code()
                                  .Details()
                                  .Filename(name));
  }
  handle_ = PipeHandleFromDescriptor(connection.Release());
  signal(SIGPIPE, SIG_IGN);
}

DataInputOutputPipe::~DataInputOutputPipe() {
  output_.reset();
  input_.reset();
  const int connection = DescriptorFromPipeHandle(handle_);
  if (connection >= 0) close(connection);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(const std::string& name, bool listen,
                                                     unsigned long& max_transfer_size) {
  return Create(name, listen, max_transfer_size, kDefaultTimeout);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(const std::string& name, bool listen,
                                                     unsigned long& max_transfer_size,
                                                     std::chrono::milliseconds timeout) {
  auto input_protocol = std::make_unique<ByteDataInputRawProtocol>();
  auto output_protocol = std::make_unique<ByteDataOutputRawProtocol>();
  return Create(name, std::move(input_protocol), std::move(output_protocol), listen,
                max_transfer_size, timeout);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(
    const std::string& name, std::unique_ptr<IByteDataInputProtocol> input_protocol,
    std::unique_ptr<IByteDataOutputProtocol> output_protocol, bool listen,
    unsigned long& max_transfer_size) {
  return Create(name, std::move(input_protocol), std::move(output_protocol), listen,
                max_transfer_size, kDefaultTimeout);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(
    const std::string& name, std::unique_ptr<IByteDataInputProtocol> input_protocol,
    std::unique_ptr<IByteDataOutputProtocol> output_protocol, bool listen,
    unsigned long& max_transfer_size, std::chrono::milliseconds timeout) {
  return Create(name, std::move(input_protocol), std::move(output_protocol), listen,
                max_transfer_size, timeout, DataInputPipe::kChunkLimit);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(const std::string& name, bool listen,
                                                     unsigned long& max_transfer_size,
                                                     std::chrono::milliseconds timeout,
                                                     ioSize chunkLimit) {
  auto input_protocol = std::make_unique<ByteDataInputRawProtocol>();
  auto output_protocol = std::make_unique<ByteDataOutputRawProtocol>();
  return Create(name, std::move(input_protocol), std::move(output_protocol), listen,
                max_transfer_size, timeout, chunkLimit);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(
    const std::string& name, std::unique_ptr<IByteDataInputProtocol> input_protocol,
    std::unique_ptr<IByteDataOutputProtocol> output_protocol, bool listen,
    unsigned long& max_transfer_size, std::chrono::milliseconds timeout, ioSize chunkLimit) {
  // A bad limit is refused before a peer is met, not after.
  detail::CheckedChunkLimit(chunkLimit, "DataInputOutputPipe");
  SP<DataInputOutputPipe> pipe(new DataInputOutputPipe(name, listen, timeout));
  SP<IByteDataInputEx> input =
      DataInputPipe::Create(pipe->handle_, std::move(input_protocol), chunkLimit);
  SP<IByteDataOutputEx> output =
      DataOutputPipe::Create(pipe->handle_, std::move(output_protocol), chunkLimit);
  max_transfer_size = std::max(input->GetMaxReadSizeAtTime(), output->GetMaxWriteSizeAtTime());
  pipe->SetInputPipe(input);
  pipe->SetOutputPipe(output);
  return pipe;
}

ioSize DataInputOutputPipe::Read(uint8_t* buffer, ioSize size) {
  if (input_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return input_->Read(buffer, size);
}

ioSize DataInputOutputPipe::Write(const uint8_t* buffer, ioSize size) {
  if (output_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  return output_->Write(buffer, size);
}

void DataInputOutputPipe::Cancel() {
  if (input_ != nullptr) input_->Cancel();
}

bool DataInputOutputPipe::WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) {
  if (auto* raw = dynamic_cast<IByteDataOutputEx*>(output_.get())) {
    return raw->WriteRaw(buffer, size, moved);
  }
  if (moved != nullptr) *moved = 0;
  if (output_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return false;
  }
  const ioSize count = output_->Write(buffer, size);
  if (moved != nullptr) *moved = count;
  return count == size;
}

ioSize DataInputOutputPipe::GetMaxWriteSizeAtTime() {
  auto* raw = dynamic_cast<IByteDataOutputEx*>(output_.get());
  return raw != nullptr ? raw->GetMaxWriteSizeAtTime() : 0;
}

}  // namespace Vexlar::Core
