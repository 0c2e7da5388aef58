// SPDX-License-Identifier: MIT
// DataInputOutputPipe: two real processes meeting at one name (both start orders, the handshake,
// crashes, mistakes, time-outs and races), and the object's own plumbing with halves set by the
// caller.

#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/exception/get_error_info.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Bytes.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fakes.h"
#include "support/Fixtures.h"
#include "support/Inherited.h"
#include "support/LogCapture.h"
#include "support/Sigpipe.h"
#include "support/Sleeping.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using namespace std::chrono_literals;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;
using vexlar_test::AsBytes;
using vexlar_test::ChildProcess;
using vexlar_test::ChildResult;
using vexlar_test::LogCapture;

constexpr auto kPeerDeadline = 30s;
constexpr auto kTestLimit = 90s;
// Long enough for any peer of a test to come, short enough to fail a test instead of hanging it.
constexpr std::chrono::milliseconds kPeerTimeout = 20s;
constexpr const char* kFile = "Core/VexlarIO/DataInputOutputPipe.cpp";
constexpr uid_t kNobody = 65534;  // the user RunUnprivileged takes on

// The handshake as the header documents it.
const std::string kGreeting = "VexlarIO duplex hello\n";
const std::string kAnswer = "VexlarIO duplex ready\n";

// What each side of the usual exchange says.
const std::string kFromListener = "from the listener";
const std::string kFromConnector = "from the connector";

// Watches a directory for names created in it from now on.
class CreationWatch {
 public:
  explicit CreationWatch(const std::string& dir) : dir_(dir) {
    watch_ = inotify_init1(IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, dir.c_str(), IN_CREATE) < 0) {
      close(watch_);
      watch_ = -1;
    }
  }
  ~CreationWatch() {
    if (watch_ >= 0) close(watch_);
  }
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  // Blocks until name is created in the directory (or limit passes; then false).
  bool Created(const std::string& name, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    alignas(inotify_event) char events[4096];
    while (watch_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd entry{watch_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t length = read(watch_, events, sizeof events);
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        if (event->len > 0 && name == event->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return false;
  }
  // Whether name exists now or is created before limit passes.
  bool Exists(const std::string& name, std::chrono::milliseconds limit) {
    return access((dir_ + "/" + name).c_str(), F_OK) == 0 || Created(name, limit);
  }

 private:
  std::string dir_;
  int watch_ = -1;
};

// Blocks until name appears in dir (or limit passes; then false).
bool WaitForName(const std::string& dir, const std::string& name, std::chrono::milliseconds limit) {
  return CreationWatch(dir).Exists(name, limit);
}

// The scheduler state of process pid ('R', 'S', 'Z', ...), or 0 when it is gone.
char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t end_of_name = text.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= text.size() ? 0
                                                                            : text[end_of_name + 2];
}

// Blocks until process pid sleeps (it is waiting for something) and returns true, or false once it
// has gone.
bool AsleepOrGone(pid_t pid) {
  char state;
  while ((state = StateOf(pid)) == 'R' || state == 'D') sched_yield();
  return state == 'S';
}

// The file type bits of path (S_IFSOCK, S_IFIFO...), or 0 when nothing is there.
mode_t TypeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_mode & S_IFMT : 0;
}

// The names in dir but "." and "..".
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  return names;
}

// The error code an IOException carries, or -1 without one.
int CodeOf(const IOException& error) {
  const int* code = boost::get_error_info<Vexlar::SystemErrorCodeInfo>(error);
  return code != nullptr ? *code : -1;
}

// Reads up to size bytes, over as many Reads as it takes: what arrived before the end.
std::string ReadUpTo(IByteDataInputOutput& stream, size_t size) {
  std::string got(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ioSize n = stream.Read(AsBytes(got) + done, size - done);
    if (n == 0) break;
    done += n;
  }
  got.resize(done);
  return got;
}

// One exchange over stream: writes says, then expects to read hears whole.
bool Exchange(IByteDataInputOutput& stream, const std::string& says, const std::string& hears) {
  return stream.Write(AsBytes(says), says.size()) == says.size() &&
         ReadUpTo(stream, hears.size()) == hears;
}

// The body of a peer process: opens the duplex pipe at name in its role and makes the usual
// exchange. Returns 0, the error code of the IOException that opening threw, or
// kChildCheckExitCode for a failed exchange.
int Peer(const std::string& name, bool listen, std::chrono::milliseconds timeout = kPeerTimeout) {
  SP<IByteDataInputOutput> pipe;
  try {
    unsigned long size = 0;
    pipe = DataInputOutputPipe::Create(name, listen, size, timeout);
  } catch (const IOException& error) {
    return CodeOf(error);
  }
  CHILD_CHECK(listen ? Exchange(*pipe, kFromListener, kFromConnector)
                     : Exchange(*pipe, kFromConnector, kFromListener));
  return 0;
}

// A plain socket of the kernel's, without the library, for peers that speak the wire by hand.
class RawSocket {
 public:
  RawSocket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() { Close(); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // connect's result for path: 0, or the errno value.
  int Connect(const std::string& path) {
    return connect(fd_, Address(path), Length()) == 0 ? 0 : errno;
  }
  // Connects to path as a connector must: its listener's name appears at bind, a moment before it
  // listens, and until then a connection is refused.
  int ConnectOnceListening(const std::string& path) {
    const auto until = std::chrono::steady_clock::now() + kPeerTimeout;
    int error;
    while ((error = Connect(path)) == ECONNREFUSED && std::chrono::steady_clock::now() < until) {
      sched_yield();
    }
    return error;
  }
  bool Bind(const std::string& path) { return bind(fd_, Address(path), Length()) == 0; }
  // Sends all of bytes; false once the peer has gone (never raising SIGPIPE) or on a failure.
  bool Send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The next connection to this listening socket, waiting at most limit; -1 when none came.
  int Accept(std::chrono::milliseconds limit = kPeerTimeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Reads until size bytes, the end or a failure, waiting at most limit in all.
  std::string Receive(size_t size, std::chrono::milliseconds limit = kPeerTimeout) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    char chunk[256];
    while (got.size() < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd entry{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = read(fd_, chunk, std::min(sizeof chunk, size - got.size()));
      if (n <= 0) break;
      got.append(chunk, static_cast<size_t>(n));
    }
    return got;
  }
  // Whether the peer has closed (end of file or reset) within limit, having sent nothing.
  bool ClosedWithoutAWord(std::chrono::milliseconds limit = kPeerTimeout) {
    pollfd entry{fd_, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(limit.count())) != 1) return false;
    char byte;
    return read(fd_, &byte, 1) <= 0;
  }

 private:
  const sockaddr* Address(const std::string& path) {
    address_ = sockaddr_un{};
    address_.sun_family = AF_UNIX;
    std::strncpy(address_.sun_path, path.c_str(), sizeof address_.sun_path - 1);
    return reinterpret_cast<const sockaddr*>(&address_);
  }
  static socklen_t Length() { return sizeof(sockaddr_un); }

  int fd_;
  sockaddr_un address_{};
};

// Leaves at path what a listener that died leaves: a socket file on which nobody listens.
bool MakeDeadSocket(const std::string& path) {
  RawSocket socket;
  return socket.Bind(path) && listen(socket.fd(), 1) == 0;
}

// Takes, as the header documents it, the lock that a listener at name holds from before its bind
// until it has left: an exclusive flock on NAME.lock. The descriptor that holds it, or -1 when the
// lock was not free.
int TakeNameLock(const std::string& name) {
  const int fd = open((name + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// 64-bit FNV-1a, modelled from its definition.
uint64_t Fnv1a(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325;
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return hash;
}

// Binds fd to the abstract socket address that earlier releases took as the lock of dir/file:
// "\0VexlarIO-duplex:DEV:INO:HASH" from the directory's device and inode and the FNV-1a hash of
// the file name, which anyone who can see the directory computes. 0, or bind's errno.
int BindEarlierKey(int fd, const std::string& dir, const std::string& file) {
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0) return errno;
  char text[100];
  const int length = std::snprintf(text, sizeof text, "VexlarIO-duplex:%llx:%llx:%llx",
                                   static_cast<unsigned long long>(info.st_dev),
                                   static_cast<unsigned long long>(info.st_ino),
                                   static_cast<unsigned long long>(Fnv1a(file)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, text, static_cast<size_t>(length));
  return bind(fd, reinterpret_cast<const sockaddr*>(&address),
              static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0
             ? 0
             : errno;
}

// A user of its own for one test, added with useradd and removed with userdel; root only.
class Stranger {
 public:
  Stranger() : name_("vxduplex" + std::to_string(getpid())) {
    if (geteuid() != 0) {
      why_ = "adding a second user needs root";
      return;
    }
    const std::string add = "timeout 30 useradd --system --no-create-home --user-group " +
                            std::string("--shell /usr/sbin/nologin ") + name_;
    // useradd gives up while another holds the password file's lock.
    for (int attempt = 0; attempt < 5 && !added_; ++attempt) added_ = std::system(add.c_str()) == 0;
    const passwd* entry = added_ ? getpwnam(name_.c_str()) : nullptr;
    if (entry == nullptr) {
      why_ = "useradd " + name_ + " failed";
      return;
    }
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  }
  ~Stranger() {
    if (added_) std::system(("timeout 30 userdel " + name_).c_str());
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& why() const { return why_; }
  uid_t uid() const { return uid_; }

  // Starts body in a child process that has become this user, with no supplementary group.
  std::unique_ptr<ChildProcess> Start(std::function<int()> body) const {
    return std::make_unique<ChildProcess>([this, body] {
      CHILD_CHECK(setgroups(0, nullptr) == 0 && setgid(gid_) == 0 && setuid(uid_) == 0);
      return body();
    });
  }

 private:
  std::string name_;
  std::string why_;
  bool added_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A child process that does something (act, which returns 0 or the errno it met), reports the
// result and keeps whatever act left open until released.
class Intruder {
 public:
  // Starts act through start (a Stranger's, or a plain child's) and waits for its result.
  Intruder(const std::function<std::unique_ptr<ChildProcess>(std::function<int()>)>& start,
           const std::function<int()>& act) {
    child_ = start([this, act] {
      said_.CloseReadEnd();
      release_.CloseWriteEnd();
      const char code = static_cast<char>(act());
      CHILD_CHECK(write(said_.write_end(), &code, 1) == 1);
      char byte;
      CHILD_CHECK(read(release_.read_end(), &byte, 1) == 0);
      return 0;
    });
    said_.CloseWriteEnd();
    release_.CloseReadEnd();
    char code = -1;
    pollfd entry{said_.read_end(), POLLIN, 0};
    if (poll(&entry, 1, 20000) == 1 && read(said_.read_end(), &code, 1) == 1) result_ = code;
  }
  // 0 or the errno that act met; -1 when it said nothing.
  int result() const { return result_; }
  // Lets the child end, and whether it ended well.
  ChildResult Release() {
    release_.CloseWriteEnd();
    return child_->Wait(kPeerDeadline);
  }

 private:
  vexlar_test::Pipe said_;
  vexlar_test::Pipe release_;
  std::unique_ptr<ChildProcess> child_;
  int result_ = -1;
};

// Starts body in a plain child process of this user.
std::unique_ptr<ChildProcess> StartChild(std::function<int()> body) {
  return std::make_unique<ChildProcess>(std::move(body));
}

class DuplexPipeTest : public testing::Test {
 protected:
  DuplexPipeTest() {
    watchdog_.RemoveOnExpiry(name_);
    watchdog_.RemoveOnExpiry(dir_.path());
  }

  void SetUp() override { open_before_ = vexlar_test::OpenDescriptors(); }

  void TearDown() override {
    if (peer_ != nullptr) {
      const ChildResult result = peer_->Wait(kPeerDeadline);
      EXPECT_TRUE(result.ok()) << "peer " << result.Describe();
      peer_.reset();
    }
    EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>()) << "a name is left behind";
    EXPECT_EQ(vexlar_test::OpenDescriptors(), open_before_) << "a descriptor is left open";
  }

  // An object built with the constructor alone, connected to a peer process that reads until the
  // object has gone.
  SP<DataInputOutputPipe> Constructed() {
    peer_ = std::make_unique<ChildProcess>([&] {
      unsigned long size = 0;
      SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, false, size, kPeerTimeout);
      std::string rest(100, '\0');
      while (pipe->Read(AsBytes(rest), rest.size()) != 0) {
      }
      return 0;
    });
    SP<DataInputOutputPipe> pipe(new DataInputOutputPipe(name_, true, kPeerTimeout));
    log_.Clear();
    return pipe;
  }

  // This process listens at name_ and makes the usual exchange with whichever peer comes.
  void ListenAndExchange(std::chrono::milliseconds timeout = kPeerTimeout) {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, true, size, timeout);
    EXPECT_TRUE(Exchange(*pipe, kFromListener, kFromConnector));
  }
  // This process connects at name_ and makes the usual exchange.
  void ConnectAndExchange(std::chrono::milliseconds timeout = kPeerTimeout) {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, false, size, timeout);
    EXPECT_TRUE(Exchange(*pipe, kFromConnector, kFromListener));
  }
  // Meets, in this process, every class that a child left without descriptors uses, so that the
  // children inherit what UndefinedBehaviorSanitizer learnt: it checks a dynamic type that it has
  // not seen yet by probing memory through a pipe of its own, which cannot be made with no
  // descriptor left, and then reports a false "invalid vptr".
  void MeetEveryClass() {
    ExpectANormalExchange();
    vexlar_test::Pipe pipe;
    SP<IByteDataInputEx> in =
        DataInputPipe::Create(PipeHandleFromDescriptor(pipe.read_end()),
                              std::make_unique<ByteDataInputDefaultProtocol>());
    SP<IByteDataOutputEx> out =
        DataOutputPipe::Create(PipeHandleFromDescriptor(pipe.write_end()),
                               std::make_unique<ByteDataOutputDefaultProtocol>());
    uint8_t byte = 'w';
    EXPECT_EQ(out->Write(&byte, 1), 1u);
    EXPECT_EQ(in->Read(&byte, 1), 1u);
    try {
      unsigned long size = 0;
      DataInputOutputPipe::Create(dir_.File("missing/duplex"), false, size);
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), ENOENT);
    }
    { LogCapture passing; }
    log_.Clear();
  }

  // A fresh pair meets at name_ and exchanges: a peer process listens, this one connects.
  void ExpectANormalExchange() {
    SCOPED_TRACE("a normal exchange afterwards");
    CreationWatch watch(dir_.path());
    ChildProcess listener([&] { return Peer(name_, true); });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    ConnectAndExchange();
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  }

  vexlar_test::Watchdog watchdog_{kTestLimit};
  vexlar_test::TempDir dir_;
  const std::string name_ = dir_.File("duplex");
  LogCapture log_;
  std::set<int> open_before_;
  std::unique_ptr<ChildProcess> peer_;  // the peer of Constructed()
};

enum class Order { kListenerFirst, kConnectorFirst };

struct Meeting {
  const char* name;
  Order order;
  bool connector_brings_protocols;  // the factory that takes the caller's protocols
  std::chrono::milliseconds connector_timeout;
};

void PrintTo(const Meeting& meeting, std::ostream* out) { *out << meeting.name; }

class DuplexMeeting : public DuplexPipeTest, public testing::WithParamInterface<Meeting> {};

TEST_P(DuplexMeeting, TwoProcessesExchangeMessagesBothWaysOverOneName) {
  const Meeting& meeting = GetParam();
  const std::string reply = vexlar_test::Pattern(3000);
  vexlar_test::SigpipeCounter sigpipe;  // the child inherits it too
  vexlar_test::Pipe started;
  ChildProcess connector([&] {
    if (meeting.order == Order::kListenerFirst) {
      CHILD_CHECK(WaitForName(dir_.path(), "duplex", kPeerDeadline / 2));
    } else {
      CHILD_CHECK(write(started.write_end(), "s", 1) == 1);
    }
    unsigned long size = 7;
    SP<IByteDataInputOutput> pipe =
        meeting.connector_brings_protocols
            ? DataInputOutputPipe::Create(name_, std::make_unique<ByteDataInputDefaultProtocol>(),
                                          std::make_unique<ByteDataOutputDefaultProtocol>(), false,
                                          size, meeting.connector_timeout)
            : DataInputOutputPipe::Create(name_, false, size, meeting.connector_timeout);
    CHILD_CHECK(size == 1024);
    CHILD_CHECK(vexlar_test::SigpipeHandler() == SIG_IGN);
    std::string ping(5, '\0');
    CHILD_CHECK(pipe->Read(AsBytes(ping), ping.size()) == 5);
    CHILD_CHECK(ping == "ping!");
    CHILD_CHECK(pipe->Write(AsBytes(reply), reply.size()) == reply.size());
    std::string bye(4, '\0');
    CHILD_CHECK(pipe->Read(AsBytes(bye), bye.size()) == 4);
    CHILD_CHECK(bye == "bye.");
    return 0;
  });
  started.CloseWriteEnd();
  if (meeting.order == Order::kConnectorFirst) {
    char byte;
    ASSERT_EQ(read(started.read_end(), &byte, 1), 1);
    // Asleep between its attempts to connect: it is waiting for a listener that is not there.
    ASSERT_TRUE(AsleepOrGone(connector.pid()))
        << "the connector gave up before there was a listener";
  }
  started.CloseReadEnd();

  const std::set<int> open_before = vexlar_test::OpenDescriptors();
  unsigned long size = 7;
  SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(name_, true, size);
  EXPECT_EQ(size, 1024u);
  EXPECT_EQ(TypeOf(name_), 0u) << "the listener removes the name once connected";
  EXPECT_EQ(vexlar_test::SigpipeHandler(), SIG_IGN);
  auto* object = dynamic_cast<DataInputOutputPipe*>(duplex.get());
  ASSERT_NE(object, nullptr);
  const int connection = DescriptorFromPipeHandle(object->GetPipeHandle());
  struct stat info {};
  ASSERT_EQ(fstat(connection, &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(fcntl(connection, F_GETFL) & O_NONBLOCK, 0) << "the halves expect blocking transfers";

  std::string ping = "ping!";
  EXPECT_EQ(duplex->Write(AsBytes(ping), ping.size()), 5u);
  std::string bye = "bye.";
  EXPECT_EQ(duplex->Write(AsBytes(bye), bye.size()), 4u);
  // The peer has replied and gone: one raw read returns what came before the end.
  std::string got(reply.size() + 1000, '\0');
  EXPECT_EQ(duplex->Read(AsBytes(got), got.size()), reply.size());
  EXPECT_TRUE(got.substr(0, reply.size()) == reply) << "the bytes differ";
  EXPECT_EQ(duplex->Read(AsBytes(got), 10), 0u);
  duplex.reset();
  EXPECT_EQ(vexlar_test::OpenDescriptors(), open_before) << "the connection and both halves close";
  const ChildResult result = connector.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "connector " << result.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Duplex, DuplexMeeting,
    testing::Values(Meeting{"ListenerFirst", Order::kListenerFirst, false, kPeerTimeout},
                    // A connector without a limit on its wait still meets its listener.
                    Meeting{"ConnectorFirst", Order::kConnectorFirst, true,
                            std::chrono::milliseconds::max()}),
    [](const testing::TestParamInfo<Meeting>& info) { return std::string(info.param.name); });

TEST_F(DuplexPipeTest, ANameOfTheLongestSocketPathServesAndOneByteMoreFailsAtOnce) {
  // sun_path holds 108 bytes with the terminating NUL.
  const std::string prefix = dir_.path() + "/";
  ASSERT_LT(prefix.size(), 100u);
  const std::string longest = prefix + std::string(107 - prefix.size(), 'n');
  ChildProcess listener([&] { return Peer(longest, true); });
  {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(longest, false, size, kPeerTimeout);
    EXPECT_TRUE(Exchange(*pipe, kFromConnector, kFromListener));
  }
  const ChildResult result = listener.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "listener " << result.Describe();

  for (const bool listen : {true, false}) {
    unsigned long size = 0;
    try {
      DataInputOutputPipe::Create(longest + "n", listen, size);
      ADD_FAILURE() << "a name of 108 bytes was accepted";
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), ENAMETOOLONG);
    }
  }
}

TEST_F(DuplexPipeTest, ItsDescriptorsAreCloseOnExecAndAPeerThatHasGoneRaisesNoSigpipe) {
  ChildProcess listener([&] {
    const std::set<int> before = vexlar_test::OpenDescriptors();
    unsigned long size = 0;
    SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(name_, true, size);
    // The connection, the duplicate of each half and the input half's eventfd for Cancel; none
    // may reach a program started later.
    std::set<std::string> targets;
    int added = 0;
    int events = 0;
    const std::set<std::string> inherited = vexlar_test::TargetsInheritedByAProgram();
    for (const int fd : vexlar_test::OpenDescriptors()) {
      if (before.count(fd) != 0) continue;
      CHILD_CHECK(vexlar_test::IsCloseOnExec(fd));
      const std::string target = vexlar_test::DescriptorTarget(fd);
      CHILD_CHECK(inherited.count(target) == 0);
      if (target == "anon_inode:[eventfd]") {
        ++events;
        continue;
      }
      ++added;
      targets.insert(target);
    }
    CHILD_CHECK(added == 3 && events == 1);
    CHILD_CHECK(targets.size() == 1 && targets.begin()->rfind("socket:[", 0) == 0);

    // An application may give SIGPIPE its default back after the connection was made.
    signal(SIGPIPE, SIG_DFL);
    std::string buffer(10, 'b');
    CHILD_CHECK(duplex->Read(AsBytes(buffer), buffer.size()) == 0);  // the peer has gone
    LogCapture log;
    CHILD_CHECK(duplex->Write(AsBytes(buffer), buffer.size()) == 0);
    CHILD_CHECK(!log.Lines().empty());
    CHILD_CHECK(log.Lines().back().text ==
                std::string("Write failed, errno == 32, descrption:") + std::strerror(EPIPE));
    CHILD_CHECK(vexlar_test::SigpipeHandler() == SIG_DFL);
    return 0;
  });
  ASSERT_TRUE(WaitForName(dir_.path(), "duplex", kPeerDeadline / 2));
  unsigned long size = 0;
  SP<IByteDataInputOutput> peer = DataInputOutputPipe::Create(name_, false, size);
  peer.reset();
  const ChildResult result = listener.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
}

// The receive or send buffer (option) of the socket behind a duplex pipe, as the kernel reports it.
int SocketBuffer(IByteDataInputOutput& duplex, int option) {
  auto* pipe = dynamic_cast<DataInputOutputPipe*>(&duplex);
  int value = -1;
  socklen_t length = sizeof value;
  if (pipe == nullptr || getsockopt(DescriptorFromPipeHandle(pipe->GetPipeHandle()), SOL_SOCKET,
                                    option, &value, &length) != 0) {
    return -1;
  }
  return value;
}

// The number in a /proc/sys file.
long ProcNumber(const char* path) {
  std::ifstream file(path);
  long value = -1;
  file >> value;
  return value;
}

TEST_F(DuplexPipeTest, AChosenChunkLimitIsEachHalfsLargestTransferAndGrowsTheSocketBuffers) {
  constexpr ioSize kLimit = 256 * 1024;
  const std::string bulk = vexlar_test::Pattern(3 * 1024 * 1024 + 17);
  ChildProcess listener([&] {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe =
        DataInputOutputPipe::Create(name_, true, size, kPeerTimeout, kLimit);
    CHILD_CHECK(size == kLimit);
    CHILD_CHECK(ReadUpTo(*pipe, bulk.size()) == bulk);
    CHILD_CHECK(pipe->Write(AsBytes(kFromListener), kFromListener.size()) == kFromListener.size());
    return 0;
  });
  unsigned long size = 0;
  SP<IByteDataInputOutput> pipe =
      DataInputOutputPipe::Create(name_, false, size, kPeerTimeout, kLimit);
  EXPECT_EQ(size, kLimit);
  // The kernel reports twice what was set, and caps what may be set at rmem_max / wmem_max.
  const long want_receive = std::min<long>(kLimit, ProcNumber("/proc/sys/net/core/rmem_max"));
  const long want_send = std::min<long>(kLimit, ProcNumber("/proc/sys/net/core/wmem_max"));
  EXPECT_GE(SocketBuffer(*pipe, SO_RCVBUF), want_receive);
  EXPECT_GE(SocketBuffer(*pipe, SO_SNDBUF), want_send);
  EXPECT_EQ(pipe->Write(AsBytes(bulk), bulk.size()), bulk.size());
  EXPECT_EQ(ReadUpTo(*pipe, kFromListener.size()), kFromListener);
  pipe.reset();
  const ChildResult result = listener.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
}

TEST_F(DuplexPipeTest, AChunkLimitOutOfRangeIsRefusedBeforeAnyPeerIsAwaited) {
  for (const ioSize limit : {ioSize{0}, static_cast<ioSize>(SSIZE_MAX) + 1}) {
    for (const bool listen : {true, false}) {
      unsigned long size = 7;
      EXPECT_THROW(DataInputOutputPipe::Create(name_, listen, size, kPeerTimeout, limit),
                   std::invalid_argument)
          << "limit " << limit << (listen ? ", listening" : ", connecting");
      EXPECT_EQ(size, 7u);
      EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>());
    }
  }
}

// --- Failures ---

TEST_F(DuplexPipeTest, EveryWayToOpenThrowsTheSameIOExceptionAfterLoggingTheFailure) {
  const std::string name = dir_.File("missing/duplex");
  using Open = std::function<void(bool listen, unsigned long& size)>;
  const struct {
    const char* way;
    Open open;
  } ways[] = {
      {"Create",
       [&](bool listen, unsigned long& size) { DataInputOutputPipe::Create(name, listen, size); }},
      {"Create with a time-out",
       [&](bool listen, unsigned long& size) {
         DataInputOutputPipe::Create(name, listen, size, 1s);
       }},
      {"Create with protocols",
       [&](bool listen, unsigned long& size) {
         DataInputOutputPipe::Create(name, std::make_unique<ByteDataInputDefaultProtocol>(),
                                     std::make_unique<ByteDataOutputDefaultProtocol>(), listen,
                                     size);
       }},
      {"Create with protocols and a time-out",
       [&](bool listen, unsigned long& size) {
         DataInputOutputPipe::Create(name, std::make_unique<ByteDataInputDefaultProtocol>(),
                                     std::make_unique<ByteDataOutputDefaultProtocol>(), listen,
                                     size, 1s);
       }},
      {"the constructor",
       [&](bool listen, unsigned long&) {
         SP<DataInputOutputPipe> pipe(new DataInputOutputPipe(name, listen));
       }},
      {"the constructor with a time-out",
       [&](bool listen, unsigned long&) {
         SP<DataInputOutputPipe> pipe(new DataInputOutputPipe(name, listen, 1s));
       }},
  };
  for (const auto& way : ways) {
    for (const bool listen : {true, false}) {
      SCOPED_TRACE(std::string(way.way) + (listen ? ", listening" : ", connecting"));
      log_.Clear();
      unsigned long size = 7;
      try {
        way.open(listen, size);
        ADD_FAILURE() << "no exception";
      } catch (const IOException& error) {
        const std::string* description = boost::get_error_info<Vexlar::DescriptionInfo>(error);
        const std::string* details = boost::get_error_info<Vexlar::DetailsInfo>(error);
        const std::string* filename = boost::get_error_info<Vexlar::FilenameInfo>(error);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(*description, "Failed to open the duplex pipe");
        EXPECT_EQ(CodeOf(error), ENOENT);
        ASSERT_NE(details, nullptr);
        EXPECT_EQ(*details, std::strerror(ENOENT));
        ASSERT_NE(filename, nullptr);
        EXPECT_EQ(*filename, name);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(error), nullptr);
        EXPECT_EQ(DescribeError(error),
                  "Failed to open the duplex pipe: " + std::string(std::strerror(ENOENT)) +
                      " (file " + name + ") (errno " + std::to_string(ENOENT) + ")");
      }
      EXPECT_EQ(size, 7u) << "nothing is stored without a connection";
      const std::vector<vexlar_test::LogLine> lines = log_.Lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].severity, google::GLOG_ERROR);
      EXPECT_EQ(lines[0].file, kFile);
      EXPECT_EQ(lines[0].text,
                "Failed to open the duplex pipe " + name + ": " + std::strerror(ENOENT));
    }
  }
}

// Where no peer can ever come, each role fails at once, whatever its time-out, and leaves what held
// the name as it was.
TEST_F(DuplexPipeTest, WhereNoPeerCanComeEachRoleFailsAtOnceWithItsError) {
  const std::string content = "a file of the user's, to keep";
  struct Case {
    const char* what;
    std::string name;
    std::function<void()> make;   // what holds the name, made before both roles try
    std::function<void()> check;  // that it is untouched afterwards
    int error;
  };
  const std::string file = dir_.File("file");
  const Case cases[] = {
      {"a missing directory", dir_.File("missing/duplex"), [] {}, [] {}, ENOENT},
      {"a file in the way of the directory", dir_.File("file/duplex"),
       [&] { std::ofstream(file) << content; },
       [&] {
         std::ifstream in(file);
         EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
         unlink(file.c_str());
       },
       ENOTDIR},
      {"a regular file at the name", name_, [&] { std::ofstream(name_) << content; },
       [&] {
         EXPECT_EQ(TypeOf(name_), static_cast<mode_t>(S_IFREG));
         std::ifstream in(name_);
         EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
         unlink(name_.c_str());
       },
       ENOTSOCK},
      {"a FIFO at the name", name_, [&] { ASSERT_EQ(mkfifo(name_.c_str(), 0600), 0); },
       [&] {
         EXPECT_EQ(TypeOf(name_), static_cast<mode_t>(S_IFIFO));
         unlink(name_.c_str());
       },
       ENOTSOCK},
      {"a directory at the name", name_, [&] { ASSERT_EQ(mkdir(name_.c_str(), 0700), 0); },
       [&] {
         EXPECT_EQ(TypeOf(name_), static_cast<mode_t>(S_IFDIR));
         rmdir(name_.c_str());
       },
       ENOTSOCK},
      {"a name too long for a socket", dir_.File(std::string(120, 'x')), [] {}, [] {},
       ENAMETOOLONG},
      {"an empty name", "", [] {}, [] {}, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    for (const bool listen : {true, false}) {
      SCOPED_TRACE(listen ? "listening" : "connecting");
      // The default wait (30 s) outlasts the child's deadline: a role that waits shows as timed
      // out.
      const ChildResult result = vexlar_test::RunInChild(
          [&] {
            try {
              unsigned long size = 0;
              DataInputOutputPipe::Create(c.name, listen, size);
            } catch (const IOException& error) {
              return CodeOf(error);
            }
            return 0;
          },
          10s);
      EXPECT_TRUE(result.exited && !result.timed_out) << result.Describe();
      EXPECT_EQ(result.exit_code, c.error) << "expected " << std::strerror(c.error);
    }
    c.check();
  }
}

TEST_F(DuplexPipeTest, ASecondListenerFailsAtOnceAndTheLiveOneKeepsItsNameAndMeetsItsPeer) {
  struct Case {
    const char* what;
    bool own_namespace;  // the live listener unshares its network namespace
  };
  const Case cases[] = {
      {"in the same network namespace", false},
      {"the live one in another network namespace", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.own_namespace && geteuid() != 0) SKIP_OUTSIDE_CI("a network namespace needs root");
    CreationWatch watch(dir_.path());
    ChildProcess first([&] {
      CHILD_CHECK(!c.own_namespace || unshare(CLONE_NEWNET) == 0);
      return Peer(name_, true);
    });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    struct stat before {};
    ASSERT_EQ(stat(name_.c_str(), &before), 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const auto start = std::chrono::steady_clock::now();
      try {
        unsigned long size = 0;
        DataInputOutputPipe::Create(name_, true, size, 10s);
        ADD_FAILURE() << "a second listener took the name";
      } catch (const IOException& error) {
        EXPECT_EQ(CodeOf(error), EADDRINUSE);
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the second listener waited";
    }
    struct stat after {};
    ASSERT_EQ(stat(name_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the live listener's socket was replaced";
    ConnectAndExchange();
    const ChildResult result = first.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "first listener " << result.Describe();
  }
}

// --- Time-outs ---

TEST_F(DuplexPipeTest, EachWaitEndsAfterItsTimeOutWithETIMEDOUTAndLeavesNoName) {
  constexpr std::chrono::milliseconds kShort = 300ms;
  struct Case {
    const char* what;
    bool listen;
    std::chrono::milliseconds timeout;
    bool dead_socket;  // a dead listener's socket holds the name meanwhile
  };
  const Case cases[] = {
      {"a listener whom nobody joins", true, kShort, false},
      {"a connector that finds no name", false, kShort, false},
      {"a connector that finds a dead listener's socket", false, kShort, true},
      {"a connector that tries once", false, 0ms, false},
      {"a listener that tries once", true, -5ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dead_socket) {
      ASSERT_TRUE(MakeDeadSocket(name_));
    }
    log_.Clear();
    const auto start = std::chrono::steady_clock::now();
    try {
      unsigned long size = 0;
      DataInputOutputPipe::Create(name_, c.listen, size, c.timeout);
      ADD_FAILURE() << "met nobody";
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), ETIMEDOUT);
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, c.timeout);
    EXPECT_LT(waited, c.timeout + 10s);
    ASSERT_FALSE(log_.Lines().empty());
    EXPECT_EQ(log_.Lines().back().text,
              "Failed to open the duplex pipe " + name_ + ": " + std::strerror(ETIMEDOUT));
    if (c.dead_socket) {
      EXPECT_EQ(TypeOf(name_), static_cast<mode_t>(S_IFSOCK)) << "a connector removes nothing";
      unlink(name_.c_str());
    }
    EXPECT_EQ(TypeOf(name_), 0u) << "the listener removes its name";
    ExpectANormalExchange();
  }
}

// --- The handshake ---

TEST_F(DuplexPipeTest, ConnectionsThatDoNotGreetAreDroppedAndTheListenerGoesOnWaiting) {
  CreationWatch watch(dir_.path());
  ChildProcess listener([&] { return Peer(name_, true); });
  ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));

  {
    RawSocket probe;  // a liveness check: connects and closes at once
    ASSERT_EQ(probe.ConnectOnceListening(name_), 0);
  }
  RawSocket stranger;
  ASSERT_EQ(stranger.Connect(name_), 0);
  ASSERT_TRUE(stranger.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(stranger.ClosedWithoutAWord()) << "a stranger's bytes were answered";
  RawSocket crashed;  // a connector that dies half-way through its greeting
  ASSERT_EQ(crashed.Connect(name_), 0);
  ASSERT_TRUE(crashed.Send(kGreeting.substr(0, 9)));
  shutdown(crashed.fd(), SHUT_WR);
  EXPECT_TRUE(crashed.ClosedWithoutAWord());
  RawSocket silent;  // connected, and never says a word
  ASSERT_EQ(silent.Connect(name_), 0);

  ConnectAndExchange();
  const ChildResult result = listener.Wait(kPeerDeadline);
  EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  EXPECT_TRUE(silent.ClosedWithoutAWord()) << "the silent connection outlived the meeting";
}

TEST_F(DuplexPipeTest, TheHandshakeOnTheWireIsTheDocumentedGreetingAndAnswer) {
  {
    SCOPED_TRACE("a hand-written connector meets the library's listener");
    CreationWatch watch(dir_.path());
    ChildProcess listener([&] { return Peer(name_, true); });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    RawSocket connector;
    ASSERT_EQ(connector.ConnectOnceListening(name_), 0);
    ASSERT_TRUE(connector.Send(kGreeting));
    EXPECT_EQ(connector.Receive(kAnswer.size()), kAnswer);
    ASSERT_TRUE(connector.Send(kFromConnector));
    EXPECT_EQ(connector.Receive(kFromListener.size() + 1, 10s), kFromListener) << "then the end";
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  }
  {
    SCOPED_TRACE("the library's connector meets a hand-written listener");
    ChildProcess connector([&] { return Peer(name_, false); });
    RawSocket listener;
    ASSERT_TRUE(listener.Bind(name_));
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    RawSocket peer(listener.Accept());
    unlink(name_.c_str());
    ASSERT_GE(peer.fd(), 0);
    EXPECT_EQ(peer.Receive(kGreeting.size()), kGreeting);
    ASSERT_TRUE(peer.Send(kAnswer));
    ASSERT_TRUE(peer.Send(kFromListener));
    EXPECT_EQ(peer.Receive(kFromConnector.size() + 1, 10s), kFromConnector) << "then the end";
    const ChildResult result = connector.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "connector " << result.Describe();
  }
  {
    SCOPED_TRACE("a listener that answers something else is no duplex pipe");
    ChildProcess connector([&] { return Peer(name_, false); });
    RawSocket listener;
    ASSERT_TRUE(listener.Bind(name_));
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    RawSocket peer(listener.Accept());
    unlink(name_.c_str());
    ASSERT_TRUE(peer.Send("220 mail server ready\r\n"));
    const ChildResult result = connector.Wait(kPeerDeadline);
    EXPECT_EQ(result.exit_code, EPROTO) << "connector " << result.Describe();
  }
}

// --- Crashes and stale names ---

class StaleName : public DuplexPipeTest, public testing::WithParamInterface<Order> {};

TEST_P(StaleName, ASocketLeftByAListenerKilledWhileWaitingIsReplacedAndTheNextPairMeets) {
  {
    CreationWatch watch(dir_.path());
    ChildProcess doomed([&] { return Peer(name_, true, std::chrono::milliseconds::max()); });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    doomed.Kill(SIGKILL);
    EXPECT_EQ(doomed.Wait(kPeerDeadline).term_signal, SIGKILL);
  }
  // The kernel's view: a socket file that refuses every connection.
  ASSERT_EQ(TypeOf(name_), static_cast<mode_t>(S_IFSOCK));
  EXPECT_EQ(RawSocket().Connect(name_), ECONNREFUSED);

  if (GetParam() == Order::kConnectorFirst) {
    vexlar_test::Pipe started;
    ChildProcess connector([&] {
      CHILD_CHECK(write(started.write_end(), "s", 1) == 1);
      return Peer(name_, false);
    });
    started.CloseWriteEnd();
    char byte;
    ASSERT_EQ(read(started.read_end(), &byte, 1), 1);
    ASSERT_TRUE(AsleepOrGone(connector.pid())) << "the connector gave up at the dead socket";
    ListenAndExchange();
    const ChildResult result = connector.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "connector " << result.Describe();
  } else {
    CreationWatch watch(dir_.path());  // sees the new listener's socket, not the dead one
    ChildProcess listener([&] { return Peer(name_, true); });
    ASSERT_TRUE(watch.Created("duplex", kPeerDeadline / 2));
    ConnectAndExchange();
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Duplex, StaleName,
                         testing::Values(Order::kListenerFirst, Order::kConnectorFirst),
                         [](const testing::TestParamInfo<Order>& info) {
                           return info.param == Order::kListenerFirst ? "ListenerNext"
                                                                      : "ConnectorNext";
                         });

TEST_F(DuplexPipeTest, AListenerKilledAfterItsPeerCameEndsTheStreamAndTheNameServesAgain) {
  CreationWatch watch(dir_.path());
  ChildProcess doomed([&] {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, true, size, kPeerTimeout);
    CHILD_CHECK(pipe->Write(AsBytes(kFromListener), kFromListener.size()) == kFromListener.size());
    pause();
    return 0;
  });
  ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
  unsigned long size = 0;
  SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, false, size, kPeerTimeout);
  EXPECT_EQ(ReadUpTo(*pipe, kFromListener.size()), kFromListener);
  doomed.Kill(SIGKILL);
  EXPECT_EQ(doomed.Wait(kPeerDeadline).term_signal, SIGKILL);

  vexlar_test::SigpipeCounter sigpipe;  // in place of the SIG_IGN that connecting installed
  std::string buffer(10, 'b');
  EXPECT_EQ(pipe->Read(AsBytes(buffer), buffer.size()), 0u) << "the end of the stream";
  EXPECT_EQ(pipe->Write(AsBytes(buffer), buffer.size()), 0u);
  EXPECT_EQ(sigpipe.delivered(), 0);
  pipe.reset();
  EXPECT_EQ(TypeOf(name_), 0u) << "the name went when the pair met";
  ExpectANormalExchange();
}

TEST_F(DuplexPipeTest, OfListenersFindingOneDeadSocketOneTakesTheNameAndTheOthersFailAtOnce) {
  // Several listeners start at one moment against the same dead socket, round after round.
  constexpr int kRounds = 20;
  constexpr int kListeners = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(MakeDeadSocket(name_));
    vexlar_test::Pipe gate;
    vexlar_test::Pipe failed;  // a listener that fails says so at once
    std::vector<std::unique_ptr<ChildProcess>> listeners;
    for (int i = 0; i < kListeners; ++i) {
      listeners.push_back(std::make_unique<ChildProcess>([&] {
        gate.CloseWriteEnd();
        char byte;
        CHILD_CHECK(read(gate.read_end(), &byte, 1) == 0);
        const int code = Peer(name_, true, 5s);
        if (code != 0) CHILD_CHECK(write(failed.write_end(), "f", 1) == 1);
        return code;
      }));
    }
    gate.CloseWriteEnd();  // all wake
    failed.CloseWriteEnd();
    // Only once the losers have given up may a connector come: a listener whose socket another
    // replaced would still be waiting, unreachable, and fail later with ETIMEDOUT.
    for (int losers = 0; losers < kListeners - 1; ++losers) {
      pollfd entry{failed.read_end(), POLLIN, 0};
      char byte;
      ASSERT_TRUE(poll(&entry, 1, 10000) == 1 && read(failed.read_end(), &byte, 1) == 1)
          << losers << " listeners failed";
    }
    ConnectAndExchange(5s);
    std::multiset<int> codes;
    for (const auto& listener : listeners) {
      const ChildResult result = listener->Wait(kPeerDeadline);
      EXPECT_TRUE(result.exited) << result.Describe();
      codes.insert(result.exit_code);
    }
    std::multiset<int> expected{0};
    for (int losers = 0; losers < kListeners - 1; ++losers) expected.insert(EADDRINUSE);
    EXPECT_EQ(codes, expected);
    ASSERT_EQ(TypeOf(name_), 0u);
  }
}

// A listener between its bind and its listen, made by hand: a process holds the name's lock and a
// socket at the name that is bound but does not listen yet, so it refuses connections as a dead
// one does. Another listener, in the same network namespace or in another, fails at once and
// leaves that socket where it is.
TEST_F(DuplexPipeTest, AListenerBetweenBindAndListenIsNeverTakenForDeadFromAnyNetworkNamespace) {
  struct Case {
    const char* what;
    bool own_namespace;  // the holder unshares its network namespace
  };
  const Case cases[] = {
      {"in the same network namespace", false},
      {"in another network namespace", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.own_namespace && geteuid() != 0) SKIP_OUTSIDE_CI("a network namespace needs root");
    Intruder holder(StartChild, [&] {
      if (c.own_namespace && unshare(CLONE_NEWNET) != 0) return errno;
      if (TakeNameLock(name_) < 0) return EWOULDBLOCK;
      const int bound = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);  // kept until released
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, name_.c_str(), sizeof address.sun_path - 1);
      return bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                           : errno;
    });
    ASSERT_EQ(holder.result(), 0) << "the holder could not take the name";
    EXPECT_EQ(RawSocket().Connect(name_), ECONNREFUSED) << "it refuses like a dead one";
    struct stat before {};
    ASSERT_EQ(stat(name_.c_str(), &before), 0);
    const auto start = std::chrono::steady_clock::now();
    try {
      unsigned long size = 0;
      DataInputOutputPipe::Create(name_, true, size, 10s);
      ADD_FAILURE() << "the second listener took the name";
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), EADDRINUSE);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the second listener waited";
    struct stat now {};
    ASSERT_EQ(stat(name_.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, before.st_ino) << "the second listener replaced the first one's socket";
    const ChildResult result = holder.Release();
    EXPECT_TRUE(result.ok()) << "holder " << result.Describe();
    unlink(name_.c_str());
    unlink((name_ + ".lock").c_str());
  }
}

// Where the listener of a relative name moves its working directory to, from its signal handler.
char moved_to[PATH_MAX];
void MoveWorkingDirectory(int) {
  if (chdir(moved_to) != 0) moved_to[0] = '\0';
}

// A listener's wait ends after what it bound has gone from its name: it removes nothing but that.
TEST_F(DuplexPipeTest, AListenerRemovesOnlyTheSocketItBound) {
  const std::string content = "a file of the user's, to keep";
  {
    SCOPED_TRACE("a relative name, and the working directory changed while the listener waits");
    const std::string first = dir_.File("first");
    const std::string second = dir_.File("second");
    ASSERT_EQ(mkdir(first.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    std::ofstream(second + "/duplex") << content;
    std::snprintf(moved_to, sizeof moved_to, "%s", second.c_str());
    CreationWatch watch(first);
    ChildProcess listener([&] {
      CHILD_CHECK(chdir(first.c_str()) == 0);
      struct sigaction action {};
      action.sa_handler = MoveWorkingDirectory;
      action.sa_flags = SA_RESTART;
      CHILD_CHECK(sigaction(SIGUSR1, &action, nullptr) == 0);
      unsigned long size = 0;
      SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create("duplex", true, size);
      CHILD_CHECK(moved_to[0] != '\0');
      CHILD_CHECK(Exchange(*pipe, kFromListener, kFromConnector));
      return 0;
    });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    // Pending before the connection comes, so the handler runs before the listener meets it.
    listener.Kill(SIGUSR1);
    {
      unsigned long size = 0;
      SP<IByteDataInputOutput> pipe =
          DataInputOutputPipe::Create(first + "/duplex", false, size, kPeerTimeout);
      EXPECT_TRUE(Exchange(*pipe, kFromConnector, kFromListener));
    }
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
    EXPECT_EQ(Entries(first), std::vector<std::string>()) << "the listener's socket is left";
    std::ifstream in(second + "/duplex");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    unlink((second + "/duplex").c_str());
    rmdir(first.c_str());
    rmdir(second.c_str());
  }
  struct Case {
    const char* what;
    bool newer_listener;  // in place of the socket; otherwise a file of the user's
  };
  const Case cases[] = {
      {"a newer listener's socket took its place", true},
      {"a file of the user's took its place", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreationWatch watch(dir_.path());
    ChildProcess older([&] {
      unsigned long size = 0;
      SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, true, size, kPeerTimeout);
      return 0;
    });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    RawSocket pending;  // waits in the older listener's queue while its name is cleared
    ASSERT_EQ(pending.ConnectOnceListening(name_), 0);
    ASSERT_EQ(unlink(name_.c_str()), 0);
    unlink((name_ + ".lock").c_str());
    std::unique_ptr<ChildProcess> newer;
    if (c.newer_listener) {
      CreationWatch again(dir_.path());
      newer = std::make_unique<ChildProcess>([&] { return Peer(name_, true); });
      ASSERT_TRUE(again.Created("duplex", kPeerDeadline / 2));
    } else {
      std::ofstream(name_) << content;
    }
    struct stat replaced {};
    ASSERT_EQ(lstat(name_.c_str(), &replaced), 0);
    ASSERT_TRUE(pending.Send(kGreeting));
    EXPECT_EQ(pending.Receive(kAnswer.size()), kAnswer) << "the older listener met it";
    const ChildResult result = older.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "older listener " << result.Describe();
    struct stat now {};
    ASSERT_EQ(lstat(name_.c_str(), &now), 0) << "the older listener removed what took its place";
    EXPECT_EQ(now.st_ino, replaced.st_ino);
    if (newer != nullptr) {
      ConnectAndExchange();
      const ChildResult met = newer->Wait(kPeerDeadline);
      EXPECT_TRUE(met.ok()) << "newer listener " << met.Describe();
    } else {
      std::ifstream in(name_);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
      unlink(name_.c_str());
    }
  }
}

// --- Tries of zero ---

TEST_F(DuplexPipeTest, AConnectorThatTriesOnceMeetsAListenerThatIsThereAndElseWaitsForTheAnswer) {
  constexpr int kRounds = 10;
  for (const std::chrono::milliseconds timeout : {0ms, -5ms}) {
    SCOPED_TRACE("a time-out of " + std::to_string(timeout.count()) + " ms");
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      ChildProcess listener([&] { return Peer(name_, true); });
      ASSERT_TRUE(AsleepOrGone(listener.pid())) << "the listener ended without waiting";
      ConnectAndExchange(timeout);
      const ChildResult result = listener.Wait(kPeerDeadline);
      EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
    }
  }
  {
    SCOPED_TRACE("a listener that never answers");
    RawSocket listener;
    ASSERT_TRUE(listener.Bind(name_));
    ASSERT_EQ(listen(listener.fd(), 1), 0);
    const auto start = std::chrono::steady_clock::now();
    try {
      unsigned long size = 0;
      DataInputOutputPipe::Create(name_, false, size, 0ms);
      ADD_FAILURE() << "met a listener that never answered";
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), ETIMEDOUT);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "the answer's wait";
    unlink(name_.c_str());
  }
}

// A connection pending when the listener starts its wait, made by hand: the listener is stopped
// (ptrace) as its listen returns, and connected to and greeted meanwhile.
TEST_F(DuplexPipeTest, AListenerThatTriesOnceTakesTheConnectionAlreadyPending) {
  for (const std::chrono::milliseconds timeout : {0ms, -5ms}) {
    SCOPED_TRACE("a time-out of " + std::to_string(timeout.count()) + " ms");
    ChildProcess listener([&] {
      CHILD_CHECK(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0);
      raise(SIGSTOP);
      unsigned long size = 0;
      SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, true, size, timeout);
      CHILD_CHECK(Exchange(*pipe, kFromListener, kFromConnector));
      return 0;
    });
    const pid_t pid = listener.pid();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL),
              0);
    RawSocket connector;
    uint64_t entered = ~uint64_t{0};
    for (int signal_to_pass = 0;;) {
      ASSERT_EQ(ptrace(PTRACE_SYSCALL, pid, nullptr, signal_to_pass), 0);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSTOPPED(status)) << "the listener ended before it listened";
      signal_to_pass = 0;
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        signal_to_pass = WSTOPSIG(status);
        continue;
      }
      __ptrace_syscall_info info{};
      ASSERT_GT(ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info), 0);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) entered = info.entry.nr;
      if (info.op == PTRACE_SYSCALL_INFO_EXIT && entered == SYS_listen) break;
    }
    ASSERT_EQ(connector.Connect(name_), 0);
    ASSERT_TRUE(connector.Send(kGreeting));
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, 0), 0);
    EXPECT_EQ(connector.Receive(kAnswer.size()), kAnswer);
    ASSERT_TRUE(connector.Send(kFromConnector));
    EXPECT_EQ(connector.Receive(kFromListener.size()), kFromListener);
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  }
}

// --- Racing connectors ---

// Two connectors race for each of two listeners that come one after the other: each listener meets
// exactly one of them, with a whole exchange, and the loser of the first race meets the second.
TEST_F(DuplexPipeTest, OfTwoRacingConnectorsOneMeetsTheListenerAndTheOtherWaitsForTheNext) {
  constexpr int kRounds = 40;
  int first_won = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Even rounds: the connectors are already waiting when the listener comes; odd rounds: they
    // start together as soon as the listener's name appears.
    const bool connectors_first = round % 2 == 0;
    vexlar_test::Pipe ready;
    std::vector<std::unique_ptr<ChildProcess>> connectors;
    for (const char id : {'A', 'B'}) {
      connectors.push_back(std::make_unique<ChildProcess>([&, id] {
        ready.CloseReadEnd();
        if (!connectors_first) {
          CHILD_CHECK(WaitForName(dir_.path(), "duplex", kPeerDeadline / 2));
        }
        CHILD_CHECK(write(ready.write_end(), &id, 1) == 1);
        ready.CloseWriteEnd();
        unsigned long size = 0;
        SP<IByteDataInputOutput> pipe =
            DataInputOutputPipe::Create(name_, false, size, kPeerTimeout);
        // A whole exchange, each way: the listener learns who it met.
        const std::string says = std::string(1, id) + kFromConnector;
        CHILD_CHECK(Exchange(*pipe, says, kFromListener));
        return 0;
      }));
    }
    ready.CloseWriteEnd();
    if (connectors_first) {
      EXPECT_EQ(vexlar_test::ReadToEnd(ready.read_end()).size(), 2u) << "both started";
    }
    std::string met;
    for (int listener = 0; listener < 2; ++listener) {
      unsigned long size = 0;
      SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, true, size, kPeerTimeout);
      const std::string heard = ReadUpTo(*pipe, 1 + kFromConnector.size());
      ASSERT_EQ(heard.substr(1), kFromConnector);
      met += heard[0];
      EXPECT_EQ(pipe->Write(AsBytes(kFromListener), kFromListener.size()), kFromListener.size());
    }
    EXPECT_TRUE(met == "AB" || met == "BA") << met;
    first_won += met[0] == 'A' ? 1 : 0;
    for (const auto& connector : connectors) {
      const ChildResult result = connector->Wait(kPeerDeadline);
      EXPECT_TRUE(result.ok()) << "connector " << result.Describe();
    }
  }
  std::printf("the first-started connector won %d of %d races\n", first_won, kRounds);
  RecordProperty("first_started_won", first_won);
}

// With no second listener the loser's wait ends with its time-out; several races at once, each at
// its own name, so that they share one short wait.
TEST_F(DuplexPipeTest, OfTwoRacingConnectorsTheLoserFailsWithETIMEDOUTWhenNoOtherListenerComes) {
  constexpr int kRaces = 4;
  constexpr std::chrono::milliseconds kConnectorTimeout = 3s;
  std::vector<std::string> names;
  std::vector<std::unique_ptr<ChildProcess>> connectors;
  for (int race = 0; race < kRaces; ++race) {
    names.push_back(dir_.File("race-" + std::to_string(race)));
    for (int i = 0; i < 2; ++i) {
      const std::string name = names.back();
      connectors.push_back(
          std::make_unique<ChildProcess>([name] { return Peer(name, false, kConnectorTimeout); }));
    }
  }
  for (const std::string& name : names) {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name, true, size, kPeerTimeout);
    EXPECT_TRUE(Exchange(*pipe, kFromListener, kFromConnector));
  }
  for (int race = 0; race < kRaces; ++race) {
    SCOPED_TRACE("race " + std::to_string(race));
    std::multiset<int> codes;
    for (int i = 0; i < 2; ++i) {
      const ChildResult result = connectors[2 * race + i]->Wait(kPeerDeadline);
      EXPECT_TRUE(result.exited) << result.Describe();
      codes.insert(result.exit_code);
    }
    EXPECT_EQ(codes, (std::multiset<int>{0, ETIMEDOUT}));
  }
}

// --- Other users ---

TEST_F(DuplexPipeTest, APeerOfAnotherUserIsRefusedOnEitherSide) {
  if (geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0) << "so that every user reaches the names";
  {
    SCOPED_TRACE("root listens; another user connects");
    CreationWatch watch(dir_.path());
    ChildProcess listener([&] { return Peer(name_, true); });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    ASSERT_EQ(chmod(name_.c_str(), 0777), 0);
    const ChildResult library =
        vexlar_test::RunUnprivileged([&] { return Peer(name_, false, 5s); }, kPeerDeadline);
    EXPECT_EQ(library.exit_code, EACCES) << "the library's connector " << library.Describe();
    const ChildResult by_hand = vexlar_test::RunUnprivileged(
        [&] {
          RawSocket connector;
          CHILD_CHECK(connector.ConnectOnceListening(name_) == 0);
          connector.Send(kGreeting);  // may find the connection closed already
          CHILD_CHECK(connector.ClosedWithoutAWord());
          return 0;
        },
        kPeerDeadline);
    EXPECT_TRUE(by_hand.ok()) << "a greeting connector of another user " << by_hand.Describe();
    ConnectAndExchange();
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  }
  {
    SCOPED_TRACE("another user listens; root connects");
    const std::string shared = dir_.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chown(shared.c_str(), kNobody, kNobody), 0);
    const std::string name = shared + "/duplex";
    CreationWatch watch(shared);
    ChildProcess listener([&] {
      CHILD_CHECK(setgid(kNobody) == 0 && setuid(kNobody) == 0);
      return Peer(name, true);
    });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2));
    try {
      unsigned long size = 0;
      DataInputOutputPipe::Create(name, false, size, 5s);
      ADD_FAILURE() << "connected to another user's listener";
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), EACCES);
    }
    const ChildResult own =
        vexlar_test::RunUnprivileged([&] { return Peer(name, false); }, kPeerDeadline);
    EXPECT_TRUE(own.ok()) << "the listener's own user " << own.Describe();
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
    rmdir(shared.c_str());
  }
}

// Whoever may not write to the name's directory can hold, bind or try whatever a listener uses,
// and the pair still meets: nothing of a listener's is within a stranger's reach.
TEST_F(DuplexPipeTest, AnotherUserWhoMayNotWriteTheDirectoryCanNeitherDelayNorFailAListener) {
  Stranger stranger;
  if (!stranger.ok()) SKIP_OUTSIDE_CI(stranger.why());
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0) << "others may search and read, not write";
  const std::string lock = name_ + ".lock";
  const auto as_stranger = [&](std::function<int()> body) { return stranger.Start(body); };
  // Each act returns 0 or the errno that the kernel gave it; what it opened stays open.
  struct Case {
    const char* what;
    bool while_waiting;  // acts once the listener waits; otherwise before it comes
    std::function<int()> act;
    int kernel_says;
  };
  const Case cases[] = {
      {"binds and listens on the abstract key that earlier releases locked", false,
       [&] {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         const int bound = BindEarlierKey(fd, dir_.path(), "duplex");
         return bound != 0 ? bound : listen(fd, 1) == 0 ? 0 : errno;
       },
       0},
      {"binds a socket at the name", false,
       [&] {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, name_.c_str(), sizeof address.sun_path - 1);
         return bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0
                                                                                           : errno;
       },
       EACCES},
      {"creates the lock file", false,
       [&] { return open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666) >= 0 ? 0 : errno; },
       EACCES},
      {"opens the waiting listener's lock file to lock it", true,
       [&] {
         const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return errno;
         return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
       },
       EACCES},
      {"connects to the waiting listener and says nothing", true,
       [&] {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, name_.c_str(), sizeof address.sun_path - 1);
         return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
                    ? 0
                    : errno;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Intruder> intruder;
    if (!c.while_waiting) intruder = std::make_unique<Intruder>(as_stranger, c.act);
    CreationWatch watch(dir_.path());
    ChildProcess listener([&] { return Peer(name_, true, 10s); });
    ASSERT_TRUE(watch.Exists("duplex", kPeerDeadline / 2)) << "the listener was held up";
    if (c.while_waiting) {
      ASSERT_EQ(chmod(name_.c_str(), 0777), 0) << "so that anyone may connect";
      intruder = std::make_unique<Intruder>(as_stranger, c.act);
    }
    EXPECT_EQ(intruder->result(), c.kernel_says) << "expected " << std::strerror(c.kernel_says);
    ConnectAndExchange(10s);
    const ChildResult result = listener.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
    const ChildResult intruded = intruder->Release();
    EXPECT_TRUE(intruded.ok()) << "the stranger " << intruded.Describe();
  }
}

// Where another user may write to the directory it can take the name or its lock first: the
// listener then fails at once, never waits, and leaves the stranger's object alone.
TEST_F(DuplexPipeTest, AnotherUserWhoMayWriteTheDirectoryCanFailAListenerAtOnceButNotDelayIt) {
  Stranger stranger;
  if (!stranger.ok()) SKIP_OUTSIDE_CI(stranger.why());
  ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0)
      << "a sticky directory that all may write, as /tmp";
  const std::string lock = name_ + ".lock";
  const auto as_stranger = [&](std::function<int()> body) { return stranger.Start(body); };
  struct Case {
    const char* what;
    std::string taken;  // what the stranger makes
    std::function<int()> act;
    int error;  // the listener's
  };
  const Case cases[] = {
      {"a private file of its own at the lock's name", lock,
       [&] { return open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600) >= 0 ? 0 : errno; },
       EACCES},
      // Not followed: in a sticky directory the kernel refuses to create through another user's
      // link before O_NOFOLLOW would refuse it with ELOOP.
      {"a symbolic link at the lock's name", lock,
       [&] { return symlink("elsewhere", lock.c_str()) == 0 ? 0 : errno; }, EACCES},
      {"a socket of its own that listens at the name", name_,
       [&] {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, name_.c_str(), sizeof address.sun_path - 1);
         if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
           return errno;
         }
         return listen(fd, 1) == 0 ? 0 : errno;
       },
       EADDRINUSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Intruder intruder(as_stranger, c.act);
    ASSERT_EQ(intruder.result(), 0) << "the stranger could not make it";
    const auto start = std::chrono::steady_clock::now();
    try {
      unsigned long size = 0;
      DataInputOutputPipe::Create(name_, true, size, 10s);
      ADD_FAILURE() << "the listener went ahead";
    } catch (const IOException& error) {
      EXPECT_EQ(CodeOf(error), c.error) << "expected " << std::strerror(c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the listener waited";
    struct stat info {};
    ASSERT_EQ(lstat(c.taken.c_str(), &info), 0) << "the stranger's object was removed";
    EXPECT_EQ(info.st_uid, stranger.uid());
    const ChildResult result = intruder.Release();
    EXPECT_TRUE(result.ok()) << "the stranger " << result.Describe();
    unlink(c.taken.c_str());
  }
}

// Two names whose FNV-1a hashes collide (the key that earlier releases locked): with one of them
// held in every way a listener holds it, a pair still meets at the other.
TEST_F(DuplexPipeTest, TwoNamesWhoseHashesCollideNeverShareALock) {
  const std::string held = "669b33092c192bf8";
  const std::string other = "19d4727633d3edbe";
  ASSERT_EQ(Fnv1a(held), Fnv1a(other)) << "the pair collides";
  RawSocket earlier;
  ASSERT_EQ(BindEarlierKey(earlier.fd(), dir_.path(), held), 0);
  CreationWatch watch(dir_.path());
  ChildProcess at_held([&] { return Peer(dir_.File(held), true); });
  ASSERT_TRUE(watch.Exists(held, kPeerDeadline / 2));
  ChildProcess at_other([&] { return Peer(dir_.File(other), true, 10s); });
  ASSERT_TRUE(watch.Exists(other, kPeerDeadline / 2)) << "the other name's listener was held up";
  // The kernel's view: a lock file of each name's own.
  struct stat held_lock {};
  struct stat other_lock {};
  ASSERT_EQ(stat(dir_.File(held + ".lock").c_str(), &held_lock), 0);
  ASSERT_EQ(stat(dir_.File(other + ".lock").c_str(), &other_lock), 0);
  EXPECT_NE(held_lock.st_ino, other_lock.st_ino);
  for (const std::string& name : {other, held}) {
    SCOPED_TRACE(name);
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe =
        DataInputOutputPipe::Create(dir_.File(name), false, size, kPeerTimeout);
    EXPECT_TRUE(Exchange(*pipe, kFromConnector, kFromListener));
  }
  for (ChildProcess* listener : {&at_other, &at_held}) {
    const ChildResult result = listener->Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "listener " << result.Describe();
  }
}

// --- Running out of descriptors ---

// Leaves this process exactly `left` descriptor numbers to open, by filling the gaps below the
// highest one open and lowering RLIMIT_NOFILE above it. The first of them, or -1.
int LeaveDescriptors(int left) {
  const int highest = *vexlar_test::OpenDescriptors().rbegin();
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fd > highest) {
      close(fd);
      break;
    }
  }
  const rlimit limit{static_cast<rlim_t>(highest + 1 + left),
                     static_cast<rlim_t>(highest + 1 + left)};
  return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? highest + 1 : -1;
}

// The connection takes one descriptor and each half's duplicate one more: with fewer than three
// left, the connecting Create fails with EMFILE, names the duplication that failed, and leaves
// nothing open and the size as it was; the listener finds its peer gone.
TEST_F(DuplexPipeTest, AConnectorWithTooFewDescriptorsFailsWithEMFILEAndLeavesNothingOpen) {
  struct Case {
    int left;
    const char* failed_file;  // the half whose duplication fails, or null
    const char* word;
  };
  const Case cases[] = {
      {1, "Core/VexlarIO/DataInputPipe.cpp", "input"},
      // The input half's eventfd, which Cancel needs, comes before the output half's duplicate.
      {2, "Core/VexlarIO/DataOutputPipe.cpp", "output"},
      {3, "Core/VexlarIO/DataOutputPipe.cpp", "output"},
      {4, nullptr, nullptr},
  };
  MeetEveryClass();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " descriptors left");
    ChildProcess connector([&] {
      LogCapture log;
      const int first = LeaveDescriptors(c.left);
      CHILD_CHECK(first >= 0);
      const std::set<int> before = vexlar_test::OpenDescriptors();
      unsigned long size = 7;
      int code = 0;
      SP<IByteDataInputOutput> pipe;
      try {
        pipe = DataInputOutputPipe::Create(name_, false, size, kPeerTimeout);
      } catch (const IOException& error) {
        code = CodeOf(error);
      }
      if (c.failed_file == nullptr) {
        CHILD_CHECK(code == 0 && size == 1024);
        CHILD_CHECK(Exchange(*pipe, kFromConnector, kFromListener));
        return 0;
      }
      CHILD_CHECK(code == EMFILE);
      CHILD_CHECK(size == 7);
      CHILD_CHECK(vexlar_test::OpenDescriptors() == before);
      std::vector<std::string> errors;
      for (const auto& line : log.Lines()) {
        if (line.severity == google::GLOG_ERROR) errors.push_back(line.file + ": " + line.text);
      }
      const std::vector<std::string> expected{
          std::string(c.failed_file) + ": Failed to duplicate descriptor " + std::to_string(first) +
              " for an " + c.word + " pipe, errno == 24, description: " + std::strerror(EMFILE),
          std::string(kFile) + ": Failed to open the duplex pipe " + name_ + ": " +
              std::strerror(EMFILE)};
      CHILD_CHECK(errors == expected);
      return 0;
    });
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, true, size, kPeerTimeout);
    if (c.failed_file == nullptr) {
      EXPECT_TRUE(Exchange(*pipe, kFromListener, kFromConnector));
    } else {
      std::string buffer(10, 'b');
      EXPECT_EQ(pipe->Read(AsBytes(buffer), buffer.size()), 0u) << "the peer has gone";
    }
    const ChildResult result = connector.Wait(kPeerDeadline);
    EXPECT_TRUE(result.ok()) << "connector " << result.Describe();
  }
}

// A stream over a handle whose duplication fails keeps its contract (no exception, no descriptor)
// and logs one ERROR naming the descriptor and the errno, alike in both directions.
TEST_F(DuplexPipeTest, AHalfWhoseDuplicationFailsLogsOneErrorAndHasNoDescriptor) {
  struct Case {
    const char* what;
    bool input;
    bool exhausted;  // no descriptor left; otherwise the handle's descriptor is not open
  };
  const Case cases[] = {
      {"input, no descriptor left", true, true},
      {"output, no descriptor left", false, true},
      {"input, a descriptor that is not open", true, false},
      {"output, a descriptor that is not open", false, false},
  };
  MeetEveryClass();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildResult result = vexlar_test::RunInChild(
        [&] {
          vexlar_test::Pipe pipe;
          int given = c.input ? pipe.read_end() : pipe.write_end();
          if (!c.exhausted) {
            given = dup(given);
            close(given);
          }
          CHILD_CHECK(!c.exhausted || LeaveDescriptors(0) >= 0);
          const int error = c.exhausted ? EMFILE : EBADF;
          const std::string file =
              c.input ? "Core/VexlarIO/DataInputPipe.cpp" : "Core/VexlarIO/DataOutputPipe.cpp";
          const std::string expected = "Failed to duplicate descriptor " + std::to_string(given) +
                                       " for an " + (c.input ? "input" : "output") +
                                       " pipe, errno == " + std::to_string(error) +
                                       ", description: " + std::strerror(error);
          const std::set<int> before = vexlar_test::OpenDescriptors();
          LogCapture log;
          std::string buffer(4, 'b');
          ioSize moved = 77;
          bool whole = true;
          std::vector<vexlar_test::LogLine> created;
          if (c.input) {
            SP<IByteDataInputEx> stream = DataInputPipe::Create(
                PipeHandleFromDescriptor(given), std::make_unique<ByteDataInputDefaultProtocol>());
            created = log.Lines();
            whole = stream->ReadRaw(AsBytes(buffer), buffer.size(), &moved);
          } else {
            SP<IByteDataOutputEx> stream = DataOutputPipe::Create(
                PipeHandleFromDescriptor(given), std::make_unique<ByteDataOutputDefaultProtocol>());
            created = log.Lines();
            whole = stream->WriteRaw(AsBytes(buffer), buffer.size(), &moved);
          }
          CHILD_CHECK(created.size() == 1);
          CHILD_CHECK(created[0].severity == google::GLOG_ERROR);
          CHILD_CHECK(created[0].file == file);
          CHILD_CHECK(created[0].text == expected);
          CHILD_CHECK(!whole && moved == 0);
          // The kernel's verdict on the stream's descriptor: there is none.
          const std::string refused = std::string(c.input ? "Read" : "Write") +
                                      " failed, errno == 9, descrption:" + std::strerror(EBADF);
          bool saw_refusal = false;
          for (const auto& line : log.Lines()) saw_refusal = saw_refusal || line.text == refused;
          CHILD_CHECK(saw_refusal);
          CHILD_CHECK(vexlar_test::OpenDescriptors() == before);
          return 0;
        },
        kPeerDeadline);
    EXPECT_TRUE(result.ok()) << result.Describe();
  }
}

// --- The object without halves ---

TEST_F(DuplexPipeTest, WithoutHalvesEveryTransferLogsAnErrorAndReturnsZero) {
  SP<DataInputOutputPipe> duplex = Constructed();
  EXPECT_NE(duplex->GetPipeHandle(), nullptr);
  std::string buffer = "data";
  EXPECT_EQ(duplex->Read(AsBytes(buffer), buffer.size()), 0u);
  EXPECT_EQ(duplex->Write(AsBytes(buffer), buffer.size()), 0u);
  duplex->Cancel();
  const std::vector<vexlar_test::LogLine> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Implementation IByteDataInputEx not defined");
  EXPECT_EQ(lines[1].text, "Implementation IByteDataOutputEx not defined");
  for (const vexlar_test::LogLine& line : lines) {
    EXPECT_EQ(line.severity, google::GLOG_ERROR);
    EXPECT_EQ(line.file, kFile);
  }
}

TEST_F(DuplexPipeTest, WithHalvesSetByTheCallerItIsOneDuplexStream) {
  const std::string request = "request";
  std::string answer;
  SP<Vexlar::Core::IDataInput> input = DataInputString::Create(&request);
  SP<Vexlar::Core::IDataOutput> output = DataOutputString::Create(&answer);
  SP<DataInputOutputPipe> duplex = Constructed();
  duplex->SetInputPipe(input);
  duplex->SetOutputPipe(output);
  EXPECT_EQ(input->GetRefCount(), 2u);
  EXPECT_EQ(output->GetRefCount(), 2u);

  SP<IByteDataInputOutput> stream = duplex;
  std::string got(10, '\0');
  EXPECT_EQ(stream->Read(AsBytes(got), 4), 4u);
  EXPECT_EQ(got.substr(0, 4), "requ");
  EXPECT_EQ(stream->Write(AsBytes(std::string("answer")), 6), 6u);
  EXPECT_EQ(stream->Read(AsBytes(got), 10), 3u) << "what the input half returns";
  EXPECT_EQ(got.substr(0, 3), "est");
  EXPECT_EQ(answer, "answer");
  EXPECT_TRUE(log_.Lines().empty());

  duplex->SetInputPipe(nullptr);
  duplex->SetOutputPipe(nullptr);
  EXPECT_EQ(input->GetRefCount(), 1u);
  EXPECT_EQ(output->GetRefCount(), 1u);
  EXPECT_EQ(stream->Read(AsBytes(got), 4), 0u);
  EXPECT_EQ(stream->Write(AsBytes(got), 4), 0u);
  EXPECT_EQ(log_.Lines().size(), 2u);
}

TEST_F(DuplexPipeTest, ItsRawSideIsTheOutputHalfsOrOneWriteOfAHalfWithoutOne) {
  SP<DataInputOutputPipe> duplex = Constructed();
  IByteDataOutputEx& raw = *duplex;
  const std::string bytes = "raw bytes";
  ioSize moved = 99;

  // No half: nothing moves, with the ERROR line of Write.
  EXPECT_FALSE(raw.WriteRaw(AsBytes(bytes), bytes.size(), &moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(raw.GetMaxWriteSizeAtTime(), 0u) << "no transfer size to tell";
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].text, "Implementation IByteDataOutputEx not defined");
  EXPECT_EQ(log_.Lines()[0].severity, google::GLOG_ERROR);
  log_.Clear();

  // A half with a raw side: its WriteRaw and its transfer size, as they are.
  SP<vexlar_test::ScriptedOutput> scripted(
      new vexlar_test::ScriptedOutput({vexlar_test::Fail(4)}, vexlar_test::Ok(1000)));
  duplex->SetOutputPipe(scripted);
  EXPECT_FALSE(raw.WriteRaw(AsBytes(bytes), bytes.size(), &moved));
  EXPECT_EQ(moved, 4u);
  EXPECT_TRUE(raw.WriteRaw(AsBytes(bytes), bytes.size(), nullptr));
  EXPECT_EQ(raw.GetMaxWriteSizeAtTime(), 1024u);
  ASSERT_EQ(scripted->calls().size(), 2u);
  EXPECT_TRUE(scripted->calls()[0].raw && scripted->calls()[1].raw);
  EXPECT_EQ(scripted->calls()[1].bytes, bytes);

  // A plain half: one Write of it.
  SP<vexlar_test::RecordingOutput> plain(new vexlar_test::RecordingOutput);
  duplex->SetOutputPipe(plain);
  EXPECT_TRUE(raw.WriteRaw(AsBytes(bytes), bytes.size(), &moved));
  EXPECT_EQ(moved, bytes.size());
  EXPECT_EQ(plain->writes(), std::vector<std::string>{bytes});
  EXPECT_EQ(raw.GetMaxWriteSizeAtTime(), 0u);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(DuplexPipeTest, CancelThroughEitherInterfaceReachesTheInputHalfOnly) {
  SP<DataInputOutputPipe> duplex = Constructed();
  SP<vexlar_test::RecordingInput> input(new vexlar_test::RecordingInput(""));
  SP<vexlar_test::RecordingOutput> output(new vexlar_test::RecordingOutput);
  duplex->SetInputPipe(input);
  duplex->SetOutputPipe(output);
  SP<IByteDataInput> as_input = duplex;
  SP<IByteDataOutput> as_output = duplex;
  as_input->Cancel();
  EXPECT_EQ(input->cancels(), 1);
  as_output->Cancel();
  EXPECT_EQ(input->cancels(), 2);
  EXPECT_EQ(output->cancels(), 0);
}

TEST_F(DuplexPipeTest, CancelEndsAReadWaitingOnASilentPeerAndLaterReadsButNotWrites) {
  peer_ = std::make_unique<ChildProcess>([&] {
    unsigned long size = 0;
    SP<IByteDataInputOutput> pipe = DataInputOutputPipe::Create(name_, false, size, kPeerTimeout);
    // Silent until the listener's bytes come after its cancel.
    std::string got;
    std::string piece(5, '\0');
    while (got.size() < 5) {
      const ioSize n = pipe->Read(AsBytes(piece), piece.size());
      CHILD_CHECK(n != 0);
      got.append(piece, 0, n);
    }
    CHILD_CHECK(got == "after");
    // The listener's cancel shut its reading down: what this end sends now fails at once, while
    // the listener still holds the pipe.
    CHILD_CHECK(pipe->Write(AsBytes(std::string("late")), 4) == 0);
    return 0;
  });
  unsigned long size = 0;
  SP<IByteDataInputOutput> duplex = DataInputOutputPipe::Create(name_, true, size, kPeerTimeout);
  log_.Clear();
  std::atomic<pid_t> reader{0};
  std::string buffer(10, '\0');
  std::future<ioSize> reading = std::async(std::launch::async, [&] {
    reader = gettid();
    return duplex->Read(AsBytes(buffer), buffer.size());
  });
  while (reader == 0) sched_yield();
  EXPECT_TRUE(vexlar_test::AwaitSleepInSystemCall(reader, vexlar_test::kInputWaits, 10s));
  SP<IByteDataOutput> as_output = duplex;
  as_output->Cancel();  // the one Cancel, through either interface, reaches the input half
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready) << "the read went on waiting";
  EXPECT_EQ(reading.get(), 0u);
  EXPECT_EQ(duplex->Read(AsBytes(buffer), buffer.size()), 0u) << "and so does every later read";
  std::vector<std::string> cancels;
  for (const vexlar_test::LogLine& line : log_.Lines()) {
    EXPECT_NE(line.severity, google::GLOG_WARNING) << line.text;
    if (line.text == "The read was cancelled.") {
      EXPECT_EQ(line.severity, google::GLOG_INFO);
      cancels.push_back(line.file);
    }
  }
  EXPECT_EQ(cancels, std::vector<std::string>(2, "Core/VexlarIO/DataInputPipe.cpp"));
  EXPECT_EQ(duplex->Write(AsBytes(std::string("after")), 5), 5u) << "the output half goes on";
  const ChildResult peer = peer_->Wait(kPeerDeadline);
  peer_.reset();
  EXPECT_TRUE(peer.ok()) << peer.Describe();
  duplex.reset();
}

TEST_F(DuplexPipeTest, ReleasingTheLastReferenceReleasesTheOutputHalfBeforeTheInputHalf) {
  std::vector<std::string> destroyed;
  SP<DataInputOutputPipe> duplex = Constructed();
  duplex->SetInputPipe(
      SP<IByteDataInput>(new vexlar_test::RecordingInput("", &destroyed, "input")));
  duplex->SetOutputPipe(
      SP<IByteDataOutput>(new vexlar_test::RecordingOutput(&destroyed, "output")));
  EXPECT_TRUE(destroyed.empty());
  duplex.reset();
  EXPECT_EQ(destroyed, (std::vector<std::string>{"output", "input"}));
}

}  // namespace
