// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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
// The least time a try leaves for the other side's half of the handshake: a connector's wait for
// the answer, a listener's for the greetings of connections it has taken.
constexpr std::chrono::milliseconds kHandshakeWait(100);
// What a listener's lock file adds to the name.
constexpr char kLockSuffix[] = ".lock";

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
  // This wait, or one that ends minimum from now when that is later.
  Deadline NoSoonerThan(std::chrono::milliseconds minimum) const {
    Deadline later = *this;
    if (limited_) later.at_ = std::max(at_, Clock::now() + minimum);
    return later;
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

// The last component of name, which names it within its directory.
std::string FileOf(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// Whether two stat results are one file.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// 0 when the directory that holds name exists, otherwise stat's error for it (ENOENT, ENOTDIR,
// EACCES...), into which no listener can ever come.
int DirectoryError(const std::string& name) {
  struct stat status {};
  if (stat(DirectoryOf(name).c_str(), &status) != 0) return errno;
  return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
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
  // A listener that is there answers within moments, even to a try of zero.
  const Deadline answer_by = deadline.NoSoonerThan(kHandshakeWait);
  char answer[kHandshakeSize];
  size_t got = 0;
  while (got < kHandshakeSize) {
    pollfd entry{connection, POLLIN, 0};
    const int ready = poll(&entry, 1, answer_by.PollTimeout());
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

// Where a listener keeps what it makes at its name, so that it removes only that: the name's
// directory, opened once, and the files there by their last component.
struct Place {
  Descriptor directory;   // the name's directory (O_PATH)
  std::string file;       // the socket's name in it
  std::string lock_file;  // the lock file's name in it
  Descriptor lock;        // the lock file, locked
  struct stat locked {};  // the lock file's identity
  struct stat socket {};  // the bound socket's identity, once bound
};

// Removes file from directory only while it is still the object that identity describes: 0 when
// it is gone or is another object now, or unlinkat's error.
int RemoveIfSame(int directory, const std::string& file, const struct stat& identity) {
  struct stat now {};
  if (fstatat(directory, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(now, identity)) {
    return 0;
  }
  return unlinkat(directory, file.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Opens name's directory into place: 0, or open's error (ENOENT, ENOTDIR, EACCES...), into which
// no listener can ever come.
int OpenDirectory(const std::string& name, Place* place) {
  place->directory.Reset(open(DirectoryOf(name).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (place->directory.get() < 0) return errno;
  place->file = FileOf(name);
  place->lock_file = place->file + kLockSuffix;
  return 0;
}

// Takes the name's lock, which a listener holds from before its bind until it has left: an
// exclusive flock on the file NAME.lock beside the name, created private (0600) and refused unless
// it is a regular file of this user that nobody else may open. So only the directory's writers can
// reach it, and a holder that dies releases it. 0 with the lock in place, EADDRINUSE when a live
// listener holds it, EACCES for a lock file that is not ours, or the system's error.
int LockName(Place* place) {
  const int directory = place->directory.get();
  const char* file = place->lock_file.c_str();
  for (;;) {
    // O_NONBLOCK: a FIFO planted at the lock's name must not hold up the open.
    Descriptor lock(
        openat(directory, file, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (lock.get() < 0) return errno;
    struct stat status {};
    if (fstat(lock.get(), &status) != 0) return errno;
    if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || (status.st_mode & 077) != 0) {
      return EACCES;
    }
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return EADDRINUSE;
      if (errno != EINTR) return errno;
    }
    // A listener that was leaving may have removed the file between the open and the lock; only
    // the lock of the file at the name counts.
    struct stat now {};
    const bool found = fstatat(directory, file, &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && SameFile(now, status)) {
      place->lock = std::move(lock);
      place->locked = status;
      return 0;
    }
    if (!found && errno != ENOENT) return errno;
  }
}

// Creates the listening socket at address in out, replacing a socket there that nobody listens on:
// 0, or the error (EADDRINUSE when something is alive there, ENOTSOCK when something other than a
// socket holds the name). Called with the lock held, so no other listener of the name is alive;
// what remains at the name is dead, or not a listener of this library's. Records in place the
// socket it bound.
int BindAtName(const Address& address, Place* place, Descriptor* out) {
  const int directory = place->directory.get();
  const char* file = place->file.c_str();
  for (;;) {
    if (const int error = NewSocket(out); error != 0) return error;
    if (bind(out->get(), address.get(), address.length) == 0) {
      // Linux has no bindat: the name was resolved afresh, so what it now designates in the
      // directory opened before is recorded at once, and is the one socket that is ours to remove.
      if (fstatat(directory, file, &place->socket, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISSOCK(place->socket.st_mode)) {
        out->Reset();
        return EAGAIN;
      }
      if (listen(out->get(), SOMAXCONN) == 0) return 0;
      const int error = errno;
      RemoveIfSame(directory, place->file, place->socket);
      out->Reset();
      return error;
    }
    const int error = errno;
    out->Reset();
    if (error != EADDRINUSE) return error;
    // The name is taken. Not followed, so that a symbolic link counts as what it is.
    struct stat status {};
    if (fstatat(directory, file, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (!S_ISSOCK(status.st_mode)) return ENOTSOCK;
    // The probe's connection, closed at once, is one that a live listener drops.
    Descriptor probe;
    const int probed = ConnectOnce(address, &probe);
    if (probed == 0 || probed == EAGAIN) return EADDRINUSE;
    if (probed != ECONNREFUSED && probed != ENOENT) return probed;
    if (probed == ECONNREFUSED) {
      if (const int removed = RemoveIfSame(directory, place->file, status); removed != 0) {
        return removed;
      }
    }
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
// error (ETIMEDOUT). Connections are taken until the deadline (at least once, so a try of zero
// takes those pending), and those taken have kHandshakeWait or until the deadline, whichever is
// later, to greet. Every other connection is closed on return.
int AwaitPeer(int listener, const Deadline& deadline, Descriptor* out) {
  const Deadline greeted_by = deadline.NoSoonerThan(kHandshakeWait);
  std::vector<Candidate> candidates;
  std::vector<pollfd> entries;
  for (bool first = true;; first = false) {
    const bool accepting = first || !deadline.Passed();
    if (!accepting && (candidates.empty() || greeted_by.Passed())) return ETIMEDOUT;
    entries.assign(1, pollfd{listener, static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const Candidate& candidate : candidates) {
      entries.push_back(pollfd{candidate.connection.get(), POLLIN, 0});
    }
    const int ready = poll(entries.data(), entries.size(),
                           candidates.empty() ? deadline.PollTimeout() : greeted_by.PollTimeout());
    if (ready == 0) continue;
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
    if (accepting && entries[0].revents != 0) {
      if (const int error = AcceptPending(listener, &candidates); error != 0) return error;
    }
  }
}

// Listens at name for one peer and completes the handshake: 0 with the connection in out, or the
// error. The socket this listener bound and its lock file are removed once the wait ends, met or
// not, each only while it is still the one at its name.
int Listen(const std::string& name, const Address& address, const Deadline& deadline,
           Descriptor* out) {
  Place place;
  if (const int error = OpenDirectory(name, &place); error != 0) return error;
  if (const int error = LockName(&place); error != 0) return error;
  Descriptor listener;
  int error = BindAtName(address, &place, &listener);
  if (error == 0) {
    error = AwaitPeer(listener.get(), deadline, out);
    // Removed while the socket still listens and the lock is held, so no listener of the name
    // comes in between.
    RemoveIfSame(place.directory.get(), place.file, place.socket);
  }
  RemoveIfSame(place.directory.get(), place.lock_file, place.locked);
  return error;
}

// Logs the failure to open the duplex pipe at name with error, and builds the exception that the
// caller throws, so that the throw site recorded is the caller's.
detail::SystemError<IOException> OpenFailure(const std::string& name, int error) {
  VEXLAR_LOG(ERROR) << "Failed to open the duplex pipe " << name << ": " << std::strerror(error);
  detail::SystemError<IOException> failure(error);
  failure.Description("Failed to open the duplex pipe").Code().Details().Filename(name);
  return failure;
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
  if (error != 0) VEXLAR_THROW_SYSTEM_ERROR(OpenFailure(name, error));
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
  // Each half duplicates the connection, which fails only when no descriptor is left (the half
  // has logged it): a half without its descriptor would be a stream that cannot move a byte.
  SP<IByteDataInputEx> input =
      DataInputPipe::Create(pipe->handle_, std::move(input_protocol), chunkLimit);
  auto& half = dynamic_cast<DataInputPipe&>(*input);
  if (half.descriptor_ < 0) VEXLAR_THROW_SYSTEM_ERROR(OpenFailure(name, EMFILE));
  half.ReadOwnConnection();
  SP<IByteDataOutputEx> output =
      DataOutputPipe::Create(pipe->handle_, std::move(output_protocol), chunkLimit);
  if (dynamic_cast<DataOutputPipe&>(*output).descriptor_ < 0) {
    VEXLAR_THROW_SYSTEM_ERROR(OpenFailure(name, EMFILE));
  }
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
