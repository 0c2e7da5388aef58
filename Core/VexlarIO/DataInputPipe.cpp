#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/PipeDescriptor.h"

namespace Vexlar::Core {

DataInputPipe::DataInputPipe(const std::string& name, bool /*flag*/) {
  for (;;) {
    // Close-on-exec, so that programs the process starts cannot keep a writer's end of the data.
    descriptor_ = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ != -1 || errno != EINTR) break;
    VEXLAR_LOG(WARNING) << "The open syscall has been interrupted by a signal";
  }
  const int error = descriptor_ == -1 ? errno : detail::AdmitOpenedPipe(descriptor_);
  if (error != 0) {
    descriptor_ = -1;
    VEXLAR_LOG(ERROR) << "Failed to open the input pipe " << name;
    BOOST_THROW_EXCEPTION(IOException()
                          << DescriptionInfo("Failed to open input pipe")
                          << SystemErrorCodeInfo(error) << DetailsInfo(std::strerror(error)));
  }
  VEXLAR_LOG(INFO) << "The pipe " << name
                   << " has been opened for reading successfully, id == " << descriptor_;
  signal(SIGPIPE, SIG_IGN);
}

DataInputPipe::DataInputPipe(void* handle) : descriptor_(detail::DuplicateHandle(handle)) {}

DataInputPipe::~DataInputPipe() {
  VEXLAR_LOG(INFO) << "Closing input pipe";
  if (close(descriptor_) < 0) {
    VEXLAR_LOG(WARNING) << "Failed to close descriptor of an input pipe";
  }
}

SP<IByteDataInputEx> DataInputPipe::Create(const std::string& name, bool flag) {
  return Create(name, std::make_unique<ByteDataInputDefaultProtocol>(), flag);
}

SP<IByteDataInputEx> DataInputPipe::Create(const std::string& name,
                                           std::unique_ptr<IByteDataInputProtocol> protocol,
                                           bool /*flag*/) {
  SP<DataInputPipe> stream(new DataInputPipe(name, false));
  stream->Bind(std::move(protocol));
  return stream;
}

SP<IByteDataInputEx> DataInputPipe::Create(void* handle,
                                           std::unique_ptr<IByteDataInputProtocol> protocol) {
  SP<DataInputPipe> stream(new DataInputPipe(handle));
  stream->Bind(std::move(protocol));
  return stream;
}

void DataInputPipe::Bind(std::unique_ptr<IByteDataInputProtocol> protocol) {
  if (protocol != nullptr) protocol->SetByteDataInput(this);
  protocol_ = std::move(protocol);
}

void DataInputPipe::SetProtocol(std::unique_ptr<IByteDataInputProtocol> protocol) {
  protocol_ = std::move(protocol);
}

ioSize DataInputPipe::Read(uint8_t* buffer, ioSize size) {
  if (protocol_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Protocol not defined.";
    return 0;
  }
  return protocol_->Read(buffer, size);
}

bool DataInputPipe::ReadRaw(uint8_t* buffer, ioSize size, ioSize* moved) {
  ioSize remaining = size;
  while (remaining != 0) {
    const ioSize chunk = std::min(remaining, kChunkLimit);
    VEXLAR_LOG(INFO) << "Trying to read " << chunk << " bytes from the input pipe";
    const ssize_t n = read(descriptor_, buffer + (size - remaining), chunk);
    if (n < 0) {
      const int error = errno;
      VEXLAR_LOG(ERROR) << "Read failed, errno == " << error
                        << ", descrption:" << std::strerror(error);
      if (error == EINTR) {
        VEXLAR_LOG(INFO) << "The read syscall has been interrupted. Trying to read again...";
        continue;
      }
      VEXLAR_LOG(ERROR) << "The read syscall failed, reason: " << std::strerror(error);
      break;
    }
    if (n == 0) {
      VEXLAR_LOG(WARNING)
          << "The read syscall returned EOF. The other process probably has crashed.";
      break;
    }
    VEXLAR_LOG(INFO) << n << " bytes have been read";
    remaining -= static_cast<ioSize>(n);
  }
  if (moved != nullptr) *moved = size - remaining;
  return remaining == 0;
}

}  // namespace Vexlar::Core
