#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/PipeDescriptor.h"
#include "VexlarIO/internal/PipeLoop.h"

namespace Vexlar::Core {
namespace {

// The reading side of the pipe loops, with this file's log lines.
class InputSide {
 public:
  using Stream = DataInputPipe;
  using Protocol = IByteDataInputProtocol;
  using Byte = uint8_t;
  static constexpr int kOpenFlags = O_RDONLY;
  static constexpr int kSocketBuffer = SO_RCVBUF;

  static void Bind(Protocol& protocol, Stream* stream) { protocol.SetByteDataInput(stream); }
  static void OpenInterrupted() {
    VEXLAR_LOG(WARNING) << "The open syscall has been interrupted by a signal";
  }
  static void OpenFailed(const std::string& name) {
    VEXLAR_LOG(ERROR) << "Failed to open the input pipe " << name;
  }
  static void Opened(const std::string& name, int descriptor) {
    VEXLAR_LOG(INFO) << "The pipe " << name
                     << " has been opened for reading successfully, id == " << descriptor;
  }
  static void Closing() { VEXLAR_LOG(INFO) << "Closing input pipe"; }
  static void CloseFailed() {
    VEXLAR_LOG(WARNING) << "Failed to close descriptor of an input pipe";
  }

  explicit InputSide(int descriptor) : descriptor_(descriptor) {}

  ssize_t Transfer(uint8_t* at, ioSize chunk) const { return read(descriptor_, at, chunk); }
  void Trying(ioSize chunk) const {
    VEXLAR_LOG(INFO) << "Trying to read " << chunk << " bytes from the input pipe";
  }
  void Moved(ssize_t n) const { VEXLAR_LOG(INFO) << n << " bytes have been read"; }
  // End of file: every writer has closed the FIFO.
  bool EndsAtZero() const {
    VEXLAR_LOG(WARNING) << "The read syscall returned EOF. The other process probably has crashed.";
    return true;
  }
  void Failed(int error) const {
    VEXLAR_LOG(ERROR) << "Read failed, errno == " << error
                      << ", descrption:" << std::strerror(error);
  }
  void Interrupted() const {
    VEXLAR_LOG(INFO) << "The read syscall has been interrupted. Trying to read again...";
  }
  void GaveUp(int error) const {
    VEXLAR_LOG(ERROR) << "The read syscall failed, reason: " << std::strerror(error);
  }

 private:
  int descriptor_;
};

}  // namespace

DataInputPipe::DataInputPipe(const std::string& name, bool flag)
    : DataInputPipe(name, flag, kChunkLimit) {}

DataInputPipe::DataInputPipe(const std::string& name, bool /*flag*/, ioSize chunkLimit)
    : chunkLimit_(detail::CheckedChunkLimit(chunkLimit, "DataInputPipe")) {
  const detail::OpenedPipe opened = detail::OpenPipe<InputSide>(name);
  if (opened.error != 0) {
    VEXLAR_THROW_SYSTEM_ERROR(detail::OpenError(opened.error, "Failed to open input pipe"));
  }
  descriptor_ = opened.descriptor;
  detail::GrowBufferToward(descriptor_, chunkLimit_, InputSide::kSocketBuffer);
}

DataInputPipe::DataInputPipe(void* handle) : DataInputPipe(handle, kChunkLimit) {}

DataInputPipe::DataInputPipe(void* handle, ioSize chunkLimit)
    : chunkLimit_(detail::CheckedChunkLimit(chunkLimit, "DataInputPipe")) {
  int error = 0;
  descriptor_ = detail::DuplicateHandle(handle, &error);
  if (error != 0) {
    VEXLAR_LOG(ERROR) << "Failed to duplicate descriptor " << DescriptorFromPipeHandle(handle)
                      << " for an input pipe, errno == " << error
                      << ", description: " << std::strerror(error);
  }
  detail::GrowBufferToward(descriptor_, chunkLimit_, InputSide::kSocketBuffer);
}

DataInputPipe::~DataInputPipe() { detail::ClosePipe<InputSide>(descriptor_); }

SP<IByteDataInputEx> DataInputPipe::Create(const std::string& name, bool flag) {
  return Create(name, std::make_unique<ByteDataInputDefaultProtocol>(), flag);
}

SP<IByteDataInputEx> DataInputPipe::Create(const std::string& name,
                                           std::unique_ptr<IByteDataInputProtocol> protocol,
                                           bool /*flag*/) {
  return detail::CreateBound<InputSide>(std::move(protocol), name, false);
}

SP<IByteDataInputEx> DataInputPipe::Create(const std::string& name,
                                           std::unique_ptr<IByteDataInputProtocol> protocol,
                                           bool /*flag*/, ioSize chunkLimit) {
  return detail::CreateBound<InputSide>(std::move(protocol), name, false, chunkLimit);
}

SP<IByteDataInputEx> DataInputPipe::Create(void* handle,
                                           std::unique_ptr<IByteDataInputProtocol> protocol) {
  return detail::CreateBound<InputSide>(std::move(protocol), handle);
}

SP<IByteDataInputEx> DataInputPipe::Create(void* handle,
                                           std::unique_ptr<IByteDataInputProtocol> protocol,
                                           ioSize chunkLimit) {
  return detail::CreateBound<InputSide>(std::move(protocol), handle, chunkLimit);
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
  InputSide side(descriptor_);
  return detail::MoveChunks(side, buffer, size, chunkLimit_, moved);
}

}  // namespace Vexlar::Core
