#include <VexlarCore/CallStack.h>
#include <VexlarIO/CommunicationChannel.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <exception>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {
namespace {

// The body grows by at most this much ahead of the bytes that really arrived.
constexpr uint64_t kReceivePiece = uint64_t{1} << 20;

// The frame's length field.
constexpr ioSize kLengthBytes = sizeof(uint64_t);
// The largest frame that Write copies together to send it in one transfer: beyond it, copying the
// body would cost more than the system call it saves.
constexpr ioSize kLargestJoinedFrame = ioSize{64} << 10;

// The longest that a wait spins before it sleeps: about one round trip between two processes.
constexpr int64_t kSpinLimitNs = 100'000;
// A wait whose recent waits were all but instant still spins this long before it sleeps.
constexpr int64_t kShortestSpinNs = 10'000;
// Waits count at most this long in the estimate, so that after a quiet spell a few quick events
// bring the spinning back.
constexpr int64_t kLongestCountedWaitNs = 4 * kSpinLimitNs;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes the channel's lock, spinning a little while another thread holds it: the reader and the
// worker each hold it only for a few instructions, and a sleep on the lock would cost a thread
// wake-up.
void Lock(boost::unique_lock<boost::mutex>& guard) {
  for (int round = 0; round < 100; ++round) {
    if (guard.try_lock()) return;
    Pause();
  }
  guard.lock();
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One wait of a reader for a message, or of the worker for its message to be read, as adaptive
// mutexes wait: it spins only while the recent waits at its place were short (the estimate, a
// moving average of their lengths), for about twice their length, so that a ping-pong catches its
// reply without a thread wake-up and a channel with sparse traffic sleeps at once. How long the
// wait took, spinning or sleeping, goes into the estimate when it ends.
class AdaptiveWait {
 public:
  explicit AdaptiveWait(std::atomic<int64_t>& estimate) : estimate_(estimate) {}
  ~AdaptiveWait() {
    const int64_t took = start_ < 0 ? 0 : std::min(NowNs() - start_, kLongestCountedWaitNs);
    const int64_t before = estimate_.load(std::memory_order_relaxed);
    const int64_t after = before + (took - before) / 8;
    if (after != before) estimate_.store(after, std::memory_order_relaxed);
  }
  AdaptiveWait(const AdaptiveWait&) = delete;
  AdaptiveWait& operator=(const AdaptiveWait&) = delete;

  // Returns once ready() holds, or once the spin that the estimate allows is over.
  template <class Ready>
  void Spin(Ready ready) {
    if (ready()) return;
    start_ = NowNs();
    const int64_t expected = estimate_.load(std::memory_order_relaxed);
    if (expected > kSpinLimitNs) return;
    const int64_t until = start_ + std::min(kSpinLimitNs, 2 * expected + kShortestSpinNs);
    // The clock is read every few rounds only, so that the event is seen as soon as it comes.
    for (unsigned round = 1; !ready(); ++round) {
      if (round % 16 == 0 && NowNs() >= until) return;
      Pause();
    }
  }

 private:
  std::atomic<int64_t>& estimate_;
  int64_t start_ = -1;  // when the wait began; -1 while the awaited event was there at once
};

// Counts a thread in count while it sleeps on a condition, under the channel's lock, so that the
// thread that could wake it signals the condition only when somebody sleeps there.
class Sleeper {
 public:
  explicit Sleeper(int& count) : count_(count) { ++count_; }
  ~Sleeper() { --count_; }  // the wait has taken the lock again, even when it throws
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

 private:
  int& count_;
};

}  // namespace

CommunicationChannel::CommunicationChannel(const SP<IByteDataInput>& input,
                                           const SP<IByteDataOutput>& output, bool threaded)
    : threaded_(threaded), input_(input), output_(output) {
  // Only an output that tells its transfer size gets the length and a small body in one Write.
  if (auto* sized = dynamic_cast<IByteDataOutputEx*>(output_.get())) {
    transferSize_ = std::min(sized->GetMaxWriteSizeAtTime(), kLargestJoinedFrame);
  }
  if (threaded_) worker_ = boost::make_shared<boost::thread>([this] { Thread(); });
}

CommunicationChannel::~CommunicationChannel() {  // NOLINT(bugprone-exception-escape)
  if (worker_ == nullptr) return;
  // A destroying Boost thread that has been interrupted must still wait for the worker.
  const boost::this_thread::disable_interruption uninterrupted;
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

void CommunicationChannel::Publish(std::vector<uint8_t>& received) {
  boost::unique_lock<boost::mutex> guard(lock_, boost::defer_lock);
  Lock(guard);
  // The message changes hands instead of being copied; the worker goes on with the buffer of the
  // message before, which has been read to its end.
  message_.swap(received);
  readPosition_ = 0;
  dataAvailable_ = true;
  consumed_.store(false, std::memory_order_relaxed);
  readable_.store(true, std::memory_order_release);
  if (handler_ != nullptr) handler_->OnDataAvailable(message_.size());
  // Signalled once the lock is free, so that the reader it wakes does not sleep again on the lock.
  const bool wake = readersAsleep_ != 0;
  guard.unlock();
  if (wake) readerCondition_.notify_one();
}

void CommunicationChannel::AwaitConsumption() {
  AdaptiveWait wait(workerWait_);
  wait.Spin([this] { return consumed_.load(std::memory_order_acquire); });
  // Only the worker makes a message unread again, so once it has been read the worker may go on
  // without the lock.
  if (consumed_.load(std::memory_order_acquire)) return;
  boost::unique_lock<boost::mutex> guard(lock_, boost::defer_lock);
  Lock(guard);
  if (ShouldAwakeThreadPredicate()) return;
  const Sleeper sleeper(workerAsleep_);
  workerCondition_.wait(guard, [this] { return ShouldAwakeThreadPredicate(); });
}

void CommunicationChannel::Thread() {
  const StackDebugInfo::Descr scope("Core/VexlarIO/CommunicationChannel", "Thread");
  std::vector<uint8_t> received;
  try {
    boost::this_thread::interruption_point();
    uint64_t length = 0;
    if (ReceiveLength(length) && length != 0) {
      while (ReceiveBody(received, length)) {
        boost::this_thread::interruption_point();
        Publish(received);
        boost::this_thread::interruption_point();
        // The next length is awaited while the reader takes this message, so that the worker of a
        // quiet channel sleeps in the input alone; the body waits until the message has been read.
        if (!ReceiveLength(length) || length == 0) break;
        AwaitConsumption();
        boost::this_thread::interruption_point();
      }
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
  boost::unique_lock<boost::mutex> guard(lock_, boost::defer_lock);
  {
    AdaptiveWait wait(readerWait_);
    wait.Spin([this] { return readable_.load(std::memory_order_acquire); });
    Lock(guard);
    if (!ShouldAwakeReaderPredicate()) {
      const Sleeper sleeper(readersAsleep_);
      readerCondition_.wait(guard, [this] { return ShouldAwakeReaderPredicate(); });
    }
  }
  if (!dataAvailable_) return 0;
  const ioSize count = std::min<ioSize>(size, message_.size() - readPosition_);
  if (count != 0) std::memcpy(buffer, message_.data() + readPosition_, count);
  readPosition_ += count;
  if (readPosition_ == message_.size()) {
    dataAvailable_ = false;
    readable_.store(stopping_ || workerEnded_, std::memory_order_relaxed);
    consumed_.store(true, std::memory_order_release);
    readPosition_ = 0;
    // Signalled once the lock is free, as in Publish.
    const bool wake = workerAsleep_ != 0;
    guard.unlock();
    if (wake) workerCondition_.notify_one();
  }
  return count;
}

ioSize CommunicationChannel::Write(const uint8_t* buffer, ioSize size) {
  // Only writers take this lock: a writer blocked on a full output must not keep the worker from
  // publishing, or two processes each waiting for the other to read could deadlock.
  const boost::lock_guard<boost::mutex> guard(writeLock_);
  const uint64_t length = size;
  if (transferSize_ >= kLengthBytes && size <= transferSize_ - kLengthBytes) {
    // One transfer of the output, so one system call of a pipe, for the whole frame.
    const size_t frame = kLengthBytes + size;
    if (frame_.size() < frame) frame_.resize(frame);
    std::memcpy(frame_.data(), &length, kLengthBytes);
    if (size != 0) std::memcpy(frame_.data() + kLengthBytes, buffer, size);
    const ioSize sent = output_->Write(frame_.data(), frame);
    return sent > kLengthBytes ? std::min<ioSize>(sent - kLengthBytes, size) : 0;
  }
  if (output_->Write(reinterpret_cast<const uint8_t*>(&length), kLengthBytes) != kLengthBytes) {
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
