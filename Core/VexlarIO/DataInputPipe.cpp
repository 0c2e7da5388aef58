// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputOutputPipe.h>
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataStdInput.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/PipeDescriptor.h"
#include "VexlarIO/internal/PipeLoop.h"
#include "VexlarIO/internal/ReadAhead.h"

namespace Vexlar::Core {

// How a read waits for data. Only the reading thread changes it, when the kernel turns out not to
// read a pipe without waiting.
enum class DataInputPipe::Wait : unsigned char {
  kBlocking,     // a plain read: no eventfd, or no descriptor at all
  kWokenByByte,  // a plain read of a FIFO the stream opened, which Cancel wakes with a byte
  kPipe,         // preadv2 with RWF_NOWAIT, then poll when nothing is there
  kSocket,       // recv with MSG_DONTWAIT, then poll when nothing is there
  kOwnSocket,    // a plain recv of the duplex pipe's own connection, which Cancel shuts down
  kPollFirst,    // poll, then read
};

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
  static void DuplicationFailed(int descriptor, int error) {
    VEXLAR_LOG(ERROR) << "Failed to duplicate descriptor " << descriptor
                      << " for an input pipe, errno == " << error
                      << ", description: " << std::strerror(error);
  }
  static void Opened(const std::string& name, int descriptor) {
    VEXLAR_LOG(INFO) << "The pipe " << name
                     << " has been opened for reading successfully, id == " << descriptor;
  }
  static void Closing() { VEXLAR_LOG(INFO) << "Closing input pipe"; }
  static void CloseFailed() {
    VEXLAR_LOG(WARNING) << "Failed to close descriptor of an input pipe";
  }

  using Wait = DataInputPipe::Wait;

  InputSide(int descriptor, int cancel_event, Wait& wait, const std::atomic<bool>& cancelled,
            std::atomic<bool>& reading)
      : descriptor_(descriptor),
        cancelEvent_(cancel_event),
        wait_(wait),
        cancelled_(cancelled),
        reading_(reading) {}

  // One read of at most chunk bytes; it waits, when nothing is there, for data or a cancel.
  ssize_t Transfer(uint8_t* at, ioSize chunk) const {
    for (;;) {
      ssize_t n = -1;
      switch (wait_) {
        case Wait::kBlocking:
          return read(descriptor_, at, chunk);
        case Wait::kWokenByByte:
          // Cancel writes its byte only while a read is under way (see Cancel): either this read
          // sees the cancel first, or Cancel sees the read.
          reading_.store(true);
          if (cancelled_.load()) {
            reading_.store(false);
            return detail::kCancelledTransfer;
          }
          n = read(descriptor_, at, chunk);
          reading_.store(false);
          // What a read brings once the stream is cancelled may hold Cancel's byte: none of it
          // counts as placed.
          return n > 0 && cancelled_.load(std::memory_order_acquire) ? detail::kCancelledTransfer
                                                                     : n;
        case Wait::kPollFirst: {
          const ssize_t waited = AwaitData();
          return waited != 0 ? waited : read(descriptor_, at, chunk);
        }
        case Wait::kPipe: {
          iovec part{at, chunk};
          n = preadv2(descriptor_, &part, 1, -1, RWF_NOWAIT);
          // Linux reads anonymous pipes without waiting but not FIFOs, which answer EOPNOTSUPP
          // (ENOTSUP, the same value): poll before each read.
          if (n < 0 && errno == EOPNOTSUPP) {
            wait_ = Wait::kPollFirst;
            continue;
          }
          break;
        }
        case Wait::kSocket:
          n = recv(descriptor_, at, chunk, MSG_DONTWAIT);
          break;
        case Wait::kOwnSocket:
          // Cancel shuts the connection's reading down, which ends this wait at once, as later
          // ones; what a read brings once the stream is cancelled counts as not placed.
          if (cancelled_.load()) return detail::kCancelledTransfer;
          n = recv(descriptor_, at, chunk, 0);
          return n >= 0 && cancelled_.load(std::memory_order_acquire) ? detail::kCancelledTransfer
                                                                      : n;
      }
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
      const ssize_t waited = AwaitData();
      if (waited != 0) return waited;
    }
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  void EndedByCancel() const { VEXLAR_LOG(INFO) << "The read was cancelled."; }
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
  // Waits for data on the descriptor or for the cancel event: 0 once data (or the end, or an
  // error) is there, kCancelledTransfer once cancelled, -1 with errno when poll fails (EINTR: a
  // signal interrupted the wait, as it would have interrupted a blocking read).
  ssize_t AwaitData() const {
    pollfd waits[2] = {{descriptor_, POLLIN, 0}, {cancelEvent_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) return -1;
    return waits[1].revents != 0 ? detail::kCancelledTransfer : 0;
  }

  int descriptor_;
  int cancelEvent_;
  Wait& wait_;
  const std::atomic<bool>& cancelled_;
  std::atomic<bool>& reading_;  // a read woken by Cancel's byte is under way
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
  PrepareCancel(true);
}

DataInputPipe::DataInputPipe(void* handle) : DataInputPipe(handle, kChunkLimit) {}

DataInputPipe::DataInputPipe(void* handle, ioSize chunkLimit)
    : chunkLimit_(detail::CheckedChunkLimit(chunkLimit, "DataInputPipe")) {
  descriptor_ = detail::DuplicateForStream<InputSide>(handle);
  detail::GrowBufferToward(descriptor_, chunkLimit_, InputSide::kSocketBuffer);
  PrepareCancel(false);
}

DataInputPipe::~DataInputPipe() {
  detail::ClosePipe<InputSide>(descriptor_);
  if (cancelEvent_ >= 0) close(cancelEvent_);
}

void DataInputPipe::PrepareCancel(bool opened) {
  wait_ = Wait::kBlocking;
  // Without a descriptor every read fails at once; there is nothing to wait for.
  const detail::Medium medium = detail::MediumOf(descriptor_);
  if (medium == detail::Medium::kNone) return;
  // A FIFO that the stream opened is read as a plain blocking read, as cheap as it gets, when
  // Cancel can wake that read with a byte of its own (see Cancel): its reader is this stream.
  if (medium == detail::Medium::kPipe && opened) {
    const int waker = OpenWaker();
    if (waker >= 0) {
      close(waker);
      wait_ = Wait::kWokenByByte;
      wokenByByte_ = true;
      return;
    }
  }
  cancelEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelEvent_ < 0) {
    VEXLAR_LOG(WARNING) << "Cancel cannot interrupt reads of this input pipe: eventfd failed: "
                        << std::strerror(errno);
    return;
  }
  wait_ = medium == detail::Medium::kPipe     ? Wait::kPipe
          : medium == detail::Medium::kSocket ? Wait::kSocket
                                              : Wait::kPollFirst;
}

int DataInputPipe::OpenWaker() const {
  // The FIFO anew, through the stream's own descriptor, so its name may be gone or reused; not
  // waiting, since this stream is a reader.
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor_);
  return open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

void DataInputPipe::ReadOwnConnection() {
  if (detail::MediumOf(descriptor_) != detail::Medium::kSocket) return;
  wait_ = Wait::kOwnSocket;
  ownConnection_ = true;
}

void DataInputPipe::Cancel() {
  if (cancelled_.exchange(true)) return;
  const int error = errno;
  if (ownConnection_) {
    // Ends a recv that waits, and every later one, at once.
    shutdown(descriptor_, SHUT_RD);
  } else if (cancelEvent_ >= 0) {
    // The count stays above 0 for good: every later wait ends at once.
    const uint64_t one = 1;
    (void)!write(cancelEvent_, &one, sizeof one);
  } else if (wokenByByte_ && reading_.load()) {
    // One byte makes a blocked read return; a full FIFO needs none, its read returns anyway. With
    // no read under way no byte is written, so none is left for a later reader of the FIFO.
    const int waker = OpenWaker();
    if (waker < 0) {
      VEXLAR_LOG(WARNING) << "Cancel cannot interrupt a read of this input pipe: "
                          << std::strerror(errno);
    } else {
      const char byte = 0;
      (void)!write(waker, &byte, 1);
      close(waker);
    }
  }
  errno = error;
}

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
  return ReadAtLeast(buffer, size, size, moved);
}

bool DataInputPipe::ReadAtLeast(uint8_t* buffer, ioSize least, ioSize most, ioSize* moved) {
  InputSide side(descriptor_, cancelEvent_, wait_, cancelled_, reading_);
  return detail::MoveChunks(side, buffer, least, most, chunkLimit_, moved);
}

namespace detail {

ReadAhead::ReadAhead(IByteDataInput* input) {
  if (auto* duplex = dynamic_cast<DataInputOutputPipe*>(input)) {
    half_ = &duplex->input_;
  } else if (auto* standard = dynamic_cast<DataStdInput*>(input)) {
    half_ = &standard->input_;
  } else {
    pipe_ = dynamic_cast<DataInputPipe*>(input);
  }
}

DataInputPipe* ReadAhead::Pipe() {
  if (half_ != nullptr && half_->get() != seen_.get()) {
    seen_ = *half_;
    pipe_ = dynamic_cast<DataInputPipe*>(seen_.get());
  }
  if (pipe_ == nullptr) return nullptr;
  const IByteDataInputEx* endpoint = nullptr;
  IByteDataInputProtocol* protocol = pipe_->protocol_.get();
  if (const auto* whole = dynamic_cast<const ByteDataInputDefaultProtocol*>(protocol)) {
    endpoint = whole->endpoint_;
  } else if (const auto* raw = dynamic_cast<const ByteDataInputRawProtocol*>(protocol)) {
    endpoint = raw->endpoint_;
  }
  return endpoint == pipe_ ? pipe_ : nullptr;
}

bool ReadAhead::Read(DataInputPipe& pipe, uint8_t* buffer, ioSize least, ioSize most,
                     ioSize* placed) {
  return pipe.ReadAtLeast(buffer, least, most, placed);
}

}  // namespace detail

}  // namespace Vexlar::Core
