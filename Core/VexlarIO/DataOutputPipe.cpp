#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/PipeDescriptor.h"
#include "VexlarIO/internal/SigpipeGuard.h"

namespace Vexlar::Core {

DataOutputPipe::DataOutputPipe(const std::string& name, bool /*flag*/) {
  for (;;) {
    // No O_TRUNC and no byte written before the check below: a file at the name stays as it is.
    // Close-on-exec, so that programs the process starts cannot hold the FIFO's writing end.
    descriptor_ = open(name.c_str(), O_WRONLY | O_CLOEXEC);
    if (descriptor_ != -1 || errno != EINTR) break;
    VEXLAR_LOG(WARNING) << "The open syscall has been interrupted by a signal";
  }
  const int error = descriptor_ == -1 ? errno : detail::AdmitOpenedPipe(descriptor_);
  if (error != 0) {
    descriptor_ = -1;
    VEXLAR_LOG(ERROR) << "Failed to open the output pipe " << name;
    BOOST_THROW_EXCEPTION(IOException()
                          << DescriptionInfo("Failed to open output pipe")
                          << SystemErrorCodeInfo(error) << DetailsInfo(std::strerror(error)));
  }
  VEXLAR_LOG(INFO) << "The pipe " << name
                   << " has been opened for writing successfully, id == " << descriptor_;
  signal(SIGPIPE, SIG_IGN);
}

DataOutputPipe::DataOutputPipe(void* handle)
    : descriptor_(detail::DuplicateHandle(handle)), socket_(detail::IsSocket(descriptor_)) {}

DataOutputPipe::~DataOutputPipe() {
  VEXLAR_LOG(INFO) << "Closing output pipe";
  if (close(descriptor_) < 0) {
    VEXLAR_LOG(WARNING) << "Failed to close descriptor of an output pipe";
  }
}

SP<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name, bool flag) {
  return Create(name, std::make_unique<ByteDataOutputDefaultProtocol>(), flag);
}

SP<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name,
                                             std::unique_ptr<IByteDataOutputProtocol> protocol,
                                             bool /*flag*/) {
  SP<DataOutputPipe> stream(new DataOutputPipe(name, false));
  stream->Bind(std::move(protocol));
  return stream;
}

SP<IByteDataOutputEx> DataOutputPipe::Create(void* handle,
                                             std::unique_ptr<IByteDataOutputProtocol> protocol) {
  SP<DataOutputPipe> stream(new DataOutputPipe(handle));
  stream->Bind(std::move(protocol));
  return stream;
}

void DataOutputPipe::Bind(std::unique_ptr<IByteDataOutputProtocol> protocol) {
  if (protocol != nullptr) protocol->SetByteDataOutput(this);
  protocol_ = std::move(protocol);
}

void DataOutputPipe::SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol) {
  protocol_ = std::move(protocol);
}

ioSize DataOutputPipe::Write(const uint8_t* buffer, ioSize size) {
  if (protocol_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Protocol not defined.";
    return 0;
  }
  return protocol_->Write(buffer, size);
}

bool DataOutputPipe::WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) {
  if (size == 0) {
    if (moved != nullptr) *moved = 0;
    return true;
  }
  // A reader that has gone must not end the process, whatever its SIGPIPE disposition: a socket is
  // told so by MSG_NOSIGNAL, and for anything else SIGPIPE is held off in this thread alone.
  std::optional<detail::SigpipeGuard> guard;
  if (!socket_) guard.emplace();
  ioSize remaining = size;
  while (remaining != 0) {
    const ioSize chunk = std::min(remaining, kChunkLimit);
    VEXLAR_LOG(INFO) << "Trying to write " << chunk << " bytes to the output pipe";
    const uint8_t* at = buffer + (size - remaining);
    const ssize_t n =
        socket_ ? send(descriptor_, at, chunk, MSG_NOSIGNAL) : write(descriptor_, at, chunk);
    if (n < 0) {
      const int error = errno;
      if (error == EPIPE && guard) guard->WriteFailedWithEpipe();
      VEXLAR_LOG(ERROR) << "Write failed, errno == " << error
                        << ", descrption:" << std::strerror(error);
      if (error != EINTR) break;
      VEXLAR_LOG(INFO) << "The write syscall has been interrupted. Trying to write again...";
      continue;
    }
    // A write of 0 bytes is no progress; the same bytes are offered again.
    VEXLAR_LOG(INFO) << n << " bytes have been written";
    remaining -= static_cast<ioSize>(n);
  }
  if (moved != nullptr) *moved = size - remaining;
  return remaining == 0;
}

}  // namespace Vexlar::Core
