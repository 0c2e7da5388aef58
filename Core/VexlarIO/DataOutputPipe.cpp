// SPDX-License-Identifier: MIT
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/PipeDescriptor.h"
#include "VexlarIO/internal/PipeLoop.h"
#include "VexlarIO/internal/SigpipeGuard.h"

namespace Vexlar::Core {
namespace {

// The writing side of the pipe loops, with this file's log lines. While it lives, a write to a
// reader that has gone cannot end the process: a socket is written with MSG_NOSIGNAL, a pipe or
// FIFO through a SigpipeGuard, and anything else (which raises no SIGPIPE) plainly.
class OutputSide {
 public:
  using Stream = DataOutputPipe;
  using Protocol = IByteDataOutputProtocol;
  using Byte = const uint8_t;
  // No O_TRUNC, and no byte is written before the opened object is admitted: a file at the name
  // stays as it is.
  static constexpr int kOpenFlags = O_WRONLY;
  // Both full constructors hand this option to GrowBufferToward, since it is the send buffer that
  // writes fill.
  static constexpr int kSocketBuffer = SO_SNDBUF;

  static void Bind(Protocol& protocol, Stream* stream) { protocol.SetByteDataOutput(stream); }
  static void OpenInterrupted() {
    VEXLAR_LOG(WARNING) << "The open syscall has been interrupted by a signal";
  }
  static void OpenFailed(const std::string& name) {
    VEXLAR_LOG(ERROR) << "Failed to open the output pipe " << name;
  }
  // The error arrives as a value, so the text does not depend on errno surviving the logging
  // calls.
  static void DuplicationFailed(int descriptor, int error) {
    VEXLAR_LOG(ERROR) << "Failed to duplicate descriptor " << descriptor
                      << " for an output pipe, errno == " << error
                      << ", description: " << std::strerror(error);
  }
  static void Opened(const std::string& name, int descriptor) {
    VEXLAR_LOG(INFO) << "The pipe " << name
                     << " has been opened for writing successfully, id == " << descriptor;
  }
  static void Closing() { VEXLAR_LOG(INFO) << "Closing output pipe"; }
  static void CloseFailed() {
    VEXLAR_LOG(WARNING) << "Failed to close descriptor of an output pipe";
  }

  // nowait refers to the stream's own nowait_, so a change made through it carries over to the
  // next WriteRaw, although this object lives for one call only.
  OutputSide(int descriptor, bool socket, bool pipe, bool& nowait)
      : descriptor_(descriptor), socket_(socket) {
    if (pipe) guard_.emplace(nowait);
  }

  // Makes one system call, which may take fewer bytes than chunk; a negative result leaves its
  // reason in errno. The socket test comes first because only send accepts MSG_NOSIGNAL.
  ssize_t Transfer(const uint8_t* at, ioSize chunk) {
    if (socket_) return send(descriptor_, at, chunk, MSG_NOSIGNAL);
    return guard_ ? guard_->Write(descriptor_, at, chunk) : write(descriptor_, at, chunk);
  }
  // A write is never cancelled.
  static constexpr bool Cancelled() { return false; }
  // Nothing to log, as Cancelled is false throughout.
  static void EndedByCancel() {}
  void Trying(ioSize chunk) const {
    VEXLAR_LOG(INFO) << "Trying to write " << chunk << " bytes to the output pipe";
  }
  void Moved(ssize_t n) const { VEXLAR_LOG(INFO) << n << " bytes have been written"; }
  // A write of 0 bytes is no progress; the same bytes are offered again.
  bool EndsAtZero() const { return false; }
  void Failed(int error) const {
    VEXLAR_LOG(ERROR) << "Write failed, errno == " << error
                      << ", descrption:" << std::strerror(error);
  }
  void Interrupted() const {
    VEXLAR_LOG(INFO) << "The write syscall has been interrupted. Trying to write again...";
  }
  void GaveUp(int /*error*/) const {}

 private:
  // Borrowed from the stream, which closes it; this object must not outlive the stream.
  int descriptor_;
  bool socket_;
  // Empty unless the descriptor is a pipe or FIFO, which is how Transfer chooses between the guard
  // and a plain write.
  std::optional<detail::SigpipeGuard> guard_;
};

}  // namespace

DataOutputPipe::DataOutputPipe(const std::string& name, bool flag)
    : DataOutputPipe(name, flag, kChunkLimit) {}

// The limit is checked in the initializer list, before the body opens anything, so a rejected
// limit leaves no descriptor behind.
DataOutputPipe::DataOutputPipe(const std::string& name, bool /*flag*/, ioSize chunkLimit)
    : chunkLimit_(detail::CheckedChunkLimit(chunkLimit, "DataOutputPipe")) {
  const detail::OpenedPipe opened = detail::OpenPipe<OutputSide>(name);
  // OpenPipe returns its failure as an errno value, with 0 for success; it becomes an exception
  // only here.
  if (opened.error != 0) {
    VEXLAR_THROW_SYSTEM_ERROR(detail::OpenError(opened.error, "Failed to open output pipe"));
  }
  descriptor_ = opened.descriptor;
  // socket_ keeps its false here: a descriptor opened by name is written through the guard if it
  // is a pipe, and plainly otherwise.
  pipe_ = detail::MediumOf(descriptor_) == detail::Medium::kPipe;
  detail::GrowBufferToward(descriptor_, chunkLimit_, OutputSide::kSocketBuffer);
}

DataOutputPipe::DataOutputPipe(void* handle) : DataOutputPipe(handle, kChunkLimit) {}

DataOutputPipe::DataOutputPipe(void* handle, ioSize chunkLimit)
    : chunkLimit_(detail::CheckedChunkLimit(chunkLimit, "DataOutputPipe")) {
  // The caller's descriptor stays the caller's to close. A failed duplication throws nothing, so
  // construction goes on with -1.
  descriptor_ = detail::DuplicateForStream<OutputSide>(handle);
  const detail::Medium medium = detail::MediumOf(descriptor_);
  socket_ = medium == detail::Medium::kSocket;
  pipe_ = medium == detail::Medium::kPipe;
  detail::GrowBufferToward(descriptor_, chunkLimit_, OutputSide::kSocketBuffer);
}

DataOutputPipe::~DataOutputPipe() { detail::ClosePipe<OutputSide>(descriptor_); }

SP<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name, bool flag) {
  return Create(name, std::make_unique<ByteDataOutputDefaultProtocol>(), flag);
}

SP<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name,
                                             std::unique_ptr<IByteDataOutputProtocol> protocol,
                                             bool /*flag*/) {
  // The literal false is enough, since no constructor acts on the flag.
  return detail::CreateBound<OutputSide>(std::move(protocol), name, false);
}

SP<IByteDataOutputEx> DataOutputPipe::Create(const std::string& name,
                                             std::unique_ptr<IByteDataOutputProtocol> protocol,
                                             bool /*flag*/, ioSize chunkLimit) {
  return detail::CreateBound<OutputSide>(std::move(protocol), name, false, chunkLimit);
}

SP<IByteDataOutputEx> DataOutputPipe::Create(void* handle,
                                             std::unique_ptr<IByteDataOutputProtocol> protocol) {
  return detail::CreateBound<OutputSide>(std::move(protocol), handle);
}

SP<IByteDataOutputEx> DataOutputPipe::Create(void* handle,
                                             std::unique_ptr<IByteDataOutputProtocol> protocol,
                                             ioSize chunkLimit) {
  return detail::CreateBound<OutputSide>(std::move(protocol), handle, chunkLimit);
}

void DataOutputPipe::SetProtocol(std::unique_ptr<IByteDataOutputProtocol> protocol) {
  // The assignment deletes the old protocol at once, so this must not be called from inside that
  // protocol's own Write.
  protocol_ = std::move(protocol);
}

ioSize DataOutputPipe::Write(const uint8_t* buffer, ioSize size) {
  if (protocol_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Protocol not defined.";
    // The return value alone does not tell a missing protocol from a write that took nothing; the
    // log line does.
    return 0;
  }
  return protocol_->Write(buffer, size);
}

bool DataOutputPipe::WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) {
  // No system call, so no guard either.
  if (size == 0) {
    // Set here too, so the caller does not read a stale count after success.
    if (moved != nullptr) *moved = 0;
    return true;
  }
  // Built anew for each call, so the guard is gone again once WriteRaw returns.
  OutputSide side(descriptor_, socket_, pipe_, nowait_);
  // With the limit at 1024, a size of 2500 goes out as 1024, 1024 and 452 bytes if each write
  // takes its whole chunk. Should the third fail, moved receives 2048 and the result is false.
  return detail::MoveChunks(side, buffer, size, size, chunkLimit_, moved);
}

}  // namespace Vexlar::Core
