#include <VexlarCore/CallStack.h>
#include <VexlarIO/CommunicationChannel.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstring>
#include <exception>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {
namespace {

// The body grows by at most this much ahead of the bytes that really arrived.
constexpr uint64_t kReceivePiece = uint64_t{1} << 20;

// How long a reader, or the worker waiting for its message to be read, spins before it sleeps.
// The awaited event usually comes within one round trip between the processes, and a sleep would
// add a thread wake-up to it.
constexpr std::chrono::microseconds kSpinBeforeSleep(100);

// Spins until done() holds or kSpinBeforeSleep has passed.
template <class Done>
void SpinBriefly(Done done) {
  const auto end = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  while (!done() && std::chrono::steady_clock::now() < end) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

CommunicationChannel::CommunicationChannel(const SP<IByteDataInput>& input,
                                           const SP<IByteDataOutput>& output, bool threaded)
    : threaded_(threaded), input_(input), output_(output) {
  if (threaded_) worker_ = boost::make_shared<boost::thread>([this] { Thread(); });
}

CommunicationChannel::~CommunicationChannel() {
  if (worker_ == nullptr) return;
  worker_->interrupt();
  input_->Cancel();
  {
    const boost::lock_guard<boost::mutex> guard(lock_);
    stopping_ = true;
    readable_.store(true, std::memory_order_release);
    consumed_.store(true, std::memory_order_release);
    readerCondition_.notify_one();
    workerCondition_.notify_one();
  }
  worker_->join();
  worker_.reset();
}

SP<IDataChannel> CommunicationChannel::Create(const SP<IByteDataInput>& input,
                                              const SP<IByteDataOutput>& output, bool threaded) {
  return SP<IDataChannel>(new CommunicationChannel(input, output, threaded));
}

bool CommunicationChannel::ShouldAwakeReaderPredicate() const {
  return dataAvailable_ || stopping_ || workerEnded_;
}

bool CommunicationChannel::ShouldAwakeThreadPredicate() const {
  return !dataAvailable_ || stopping_;
}

bool CommunicationChannel::ReadFully(uint8_t* buffer, uint64_t size) {
  for (uint64_t filled = 0; filled < size;) {
    const ioSize got = input_->Read(buffer + filled, size - filled);
    if (got == 0 || got > size - filled) return false;
    filled += got;
  }
  return true;
}

bool CommunicationChannel::ReceiveLength(uint64_t& length) {
  length = 0;
  return ReadFully(reinterpret_cast<uint8_t*>(&length), sizeof length);
}

bool CommunicationChannel::ReceiveBody(std::vector<uint8_t>& buffer, uint64_t length) {
  buffer.clear();
  while (buffer.size() < length) {
    const uint64_t received = buffer.size();
    const uint64_t piece = std::min(length - received, kReceivePiece);
    buffer.resize(received + piece);
    if (!ReadFully(buffer.data() + received, piece)) return false;
  }
  return true;
}

void CommunicationChannel::Thread() {
  const StackDebugInfo::Descr scope("Core/VexlarIO/CommunicationChannel", "Thread");
  std::vector<uint8_t> received;
  try {
    for (;;) {
      boost::this_thread::interruption_point();
      uint64_t length = 0;
      if (!ReceiveLength(length) || length == 0 || !ReceiveBody(received, length)) break;
      boost::this_thread::interruption_point();
      {
        const boost::lock_guard<boost::mutex> guard(lock_);
        message_.assign(received.begin(), received.end());
        readPosition_ = 0;
        dataAvailable_ = true;
        consumed_.store(false, std::memory_order_relaxed);
        readable_.store(true, std::memory_order_release);
        if (handler_ != nullptr) handler_->OnDataAvailable(length);
        readerCondition_.notify_one();
      }
      boost::this_thread::interruption_point();
      SpinBriefly([this] { return consumed_.load(std::memory_order_acquire); });
      {
        boost::unique_lock<boost::mutex> guard(lock_);
        workerCondition_.wait(guard, [this] { return ShouldAwakeThreadPredicate(); });
      }
      boost::this_thread::interruption_point();
    }
  } catch (const boost::thread_interrupted&) {
  } catch (const std::exception& e) {
    // The input or the handler threw, or the message did not fit in memory: the worker ends as
    // at a zero length, and the channel stays usable for Write and Cancel.
    VEXLAR_LOG(ERROR) << "The channel's worker ended on an exception: " << e.what();
  } catch (...) {
    VEXLAR_LOG(ERROR) << "The channel's worker ended on an exception: unknown exception";
  }
  const boost::lock_guard<boost::mutex> guard(lock_);
  workerEnded_ = true;
  readable_.store(true, std::memory_order_release);
  readerCondition_.notify_all();
}

ioSize CommunicationChannel::Read(uint8_t* buffer, ioSize size) {
  if (!threaded_) return input_->Read(buffer, size);
  SpinBriefly([this] { return readable_.load(std::memory_order_acquire); });
  boost::unique_lock<boost::mutex> guard(lock_);
  readerCondition_.wait(guard, [this] { return ShouldAwakeReaderPredicate(); });
  if (!dataAvailable_) return 0;
  const ioSize count = std::min<ioSize>(size, message_.size() - readPosition_);
  if (count != 0) std::memcpy(buffer, message_.data() + readPosition_, count);
  readPosition_ += count;
  if (readPosition_ == message_.size()) {
    dataAvailable_ = false;
    readable_.store(stopping_ || workerEnded_, std::memory_order_relaxed);
    consumed_.store(true, std::memory_order_release);
    readPosition_ = 0;
    workerCondition_.notify_one();
  }
  return count;
}

ioSize CommunicationChannel::Write(const uint8_t* buffer, ioSize size) {
  // Only writers take this lock: a writer blocked on a full output must not keep the worker from
  // publishing, or two processes each waiting for the other to read could deadlock.
  const boost::lock_guard<boost::mutex> guard(writeLock_);
  const uint64_t length = size;
  if (output_->Write(reinterpret_cast<const uint8_t*>(&length), sizeof length) != sizeof length) {
    return 0;
  }
  return output_->Write(buffer, size);
}

void CommunicationChannel::Cancel() { input_->Cancel(); }

void CommunicationChannel::SetDataAvailableHandler(IDataAvailableHandler* handler) {
  const boost::lock_guard<boost::mutex> guard(lock_);
  handler_ = handler;
}

bool CommunicationChannel::IsDataAvaliable() const {
  const boost::lock_guard<boost::mutex> guard(lock_);
  return dataAvailable_;
}

ioSize CommunicationChannel::ReadHeader() {
  uint64_t length = 0;
  return ReceiveLength(length) ? length : 0;
}

}  // namespace Vexlar::Core
