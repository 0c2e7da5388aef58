#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {
namespace {

// How often a connecting side looks again for a listener that is not there yet.
constexpr std::chrono::milliseconds kConnectRetry(5);

// Only a peer of this process's own user may use the connection.
bool PeerIsOurUser(int socket) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

// Creates the socket at address, waits for one peer of our user and removes the name again.
// Returns the connected socket, or -1 with errno set.
int Listen(const sockaddr_un& address) {
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    const int error = errno;
    close(listener);
    errno = error;
    return -1;
  }
  int connection;
  for (;;) {
    connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0 && !PeerIsOurUser(connection)) {
      close(connection);
      continue;
    }
    if (connection >= 0 || (errno != EINTR && errno != ECONNABORTED)) break;
  }
  const int error = errno;
  unlink(address.sun_path);
  close(listener);
  errno = error;
  return connection;
}

// Connects to the listener at address, waiting while it does not exist yet. Returns the socket,
// or -1 with errno set.
int Connect(const sockaddr_un& address) {
  for (;;) {
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return -1;
    if (connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (PeerIsOurUser(connection)) return connection;
      close(connection);
      errno = EACCES;
      return -1;
    }
    const int error = errno;
    close(connection);
    if (error != ENOENT && error != ECONNREFUSED && error != EINTR) {
      errno = error;
      return -1;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

DataInputOutputPipe::DataInputOutputPipe(const std::string& name, bool listen) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int connection = -1;
  if (name.empty() || name.size() >= sizeof address.sun_path) {
    errno = name.empty() ? ENOENT : ENAMETOOLONG;
  } else {
    std::copy(name.begin(), name.end(), address.sun_path);
    connection = listen ? Listen(address) : Connect(address);
  }
  if (connection < 0) {
    VEXLAR_LOG(ERROR) << "Failed to open the duplex pipe " << name << ": " << std::strerror(errno);
    return;
  }
  handle_ = PipeHandleFromDescriptor(connection);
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
  auto input_protocol = std::make_unique<ByteDataInputRawProtocol>();
  auto output_protocol = std::make_unique<ByteDataOutputRawProtocol>();
  return Create(name, std::move(input_protocol), std::move(output_protocol), listen,
                max_transfer_size);
}

SP<IByteDataInputOutput> DataInputOutputPipe::Create(
    const std::string& name, std::unique_ptr<IByteDataInputProtocol> input_protocol,
    std::unique_ptr<IByteDataOutputProtocol> output_protocol, bool listen,
    unsigned long& max_transfer_size) {
  SP<DataInputOutputPipe> pipe(new DataInputOutputPipe(name, listen));
  SP<IByteDataInputEx> input = DataInputPipe::Create(pipe->handle_, std::move(input_protocol));
  SP<IByteDataOutputEx> output = DataOutputPipe::Create(pipe->handle_, std::move(output_protocol));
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

}  // namespace Vexlar::Core
