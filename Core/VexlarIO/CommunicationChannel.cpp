#include <VexlarCore/CallStack.h>
#include <VexlarIO/CommunicationChannel.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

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

struct CommunicationChannel::Impl {
  Impl(const SP<IByteDataInput>& in, const SP<IByteDataOutput>& out, bool isThreaded)
      : threaded(isThreaded), input(in), output(out) {}

  // Reads one frame's body of length into buffer, growing it as bytes arrive; false if the input
  // ended first.
  bool ReceiveBody(std::vector<uint8_t>& buffer, uint64_t length);
  // Reads one frame's length; false if the input delivered fewer than 8 bytes.
  bool ReceiveLength(uint64_t& length);
  // Reads exactly size bytes, in as many Reads as the input needs; false if one delivers nothing.
  bool ReadFully(uint8_t* buffer, uint64_t size);
  // Under the lock: makes received the message (taking message's old storage in exchange), tells
  // the handler and wakes a reader.
  void Publish(std::vector<uint8_t>& received);
  // The worker's wait until the published message has been read (or the channel is stopping).
  void AwaitConsumption();
  bool ReaderMayGoOn() const { return dataAvailable || stopping || workerEnded; }
  bool WorkerMayGoOn() const { return !dataAvailable || stopping; }

  const bool threaded;
  boost::thread worker;  // not a thread in direct mode
  std::vector<uint8_t> message;
  SP<IByteDataInput> input;
  SP<IByteDataOutput> output;
  IDataAvailableHandler* handler = nullptr;
  uint64_t readPosition = 0;
  bool dataAvailable = false;
  bool workerEnded = false;
  bool stopping = false;  // set once the destructor interrupts the worker
  // The two predicates as last set under the lock, for spinning on without it.
  std::atomic<bool> readable{false};
  std::atomic<bool> consumed{true};
  // Under the lock: the readers and the worker sleeping on their conditions, which are signalled
  // only when somebody sleeps there.
  int readersAsleep = 0;
  int workerAsleep = 0;
  mutable boost::mutex lock;
  boost::condition_variable workerCondition;
  boost::condition_variable readerCondition;
  // How long the recent waits of readers and of the worker took, in nanoseconds (moving averages),
  // each on a cache line of its own: the one thread that waits there writes it.
  alignas(64) std::atomic<int64_t> readerWait{0};
  alignas(64) std::atomic<int64_t> workerWait{0};
  // The writers' side, on lines apart from the receiving side's. The largest frame sent in one
  // Write of the output: its transfer size when it tells one (an IByteDataOutputEx), at most
  // 64 KiB; otherwise 0.
  alignas(64) ioSize transferSize = 0;
  std::vector<uint8_t> frame;  // a Write's whole frame, built under writeLock
  boost::mutex writeLock;  // held by one Write across its length and body; taken by nothing else
};

CommunicationChannel::CommunicationChannel(const SP<IByteDataInput>& input,
                                           const SP<IByteDataOutput>& output, bool threaded)
    : impl_(std::make_unique<Impl>(input, output, threaded)) {
  // Only an output that tells its transfer size gets the length and a small body in one Write.
  if (auto* sized = dynamic_cast<IByteDataOutputEx*>(impl_->output.get())) {
    impl_->transferSize = std::min(sized->GetMaxWriteSizeAtTime(), kLargestJoinedFrame);
  }
  if (threaded) impl_->worker = boost::thread([this] { Thread(); });
}

CommunicationChannel::~CommunicationChannel() {  // NOLINT(bugprone-exception-escape)
  Impl& c = *impl_;
  if (!c.worker.joinable()) return;
  // A destroying Boost thread that has been interrupted must still wait for the worker.
  const boost::this_thread::disable_interruption uninterrupted;
  c.worker.interrupt();
  c.input->Cancel();
  {
    const boost::lock_guard<boost::mutex> guard(c.lock);
    c.stopping = true;
    c.readable.store(true, std::memory_order_release);
    c.consumed.store(true, std::memory_order_release);
    c.readerCondition.notify_one();
    c.workerCondition.notify_one();
  }
  c.worker.join();
}

SP<IDataChannel> CommunicationChannel::Create(const SP<IByteDataInput>& input,
                                              const SP<IByteDataOutput>& output, bool threaded) {
  return SP<IDataChannel>(new CommunicationChannel(input, output, threaded));
}

bool CommunicationChannel::ShouldAwakeReaderPredicate() const { return impl_->ReaderMayGoOn(); }

bool CommunicationChannel::ShouldAwakeThreadPredicate() const { return impl_->WorkerMayGoOn(); }

bool CommunicationChannel::Impl::ReadFully(uint8_t* buffer, uint64_t size) {
  for (uint64_t filled = 0; filled < size;) {
    const ioSize got = input->Read(buffer + filled, size - filled);
    if (got == 0 || got > size - filled) return false;
    filled += got;
  }
  return true;
}

bool CommunicationChannel::Impl::ReceiveLength(uint64_t& length) {
  length = 0;
  return ReadFully(reinterpret_cast<uint8_t*>(&length), sizeof length);
}

bool CommunicationChannel::Impl::ReceiveBody(std::vector<uint8_t>& buffer, uint64_t length) {
  buffer.clear();
  while (buffer.size() < length) {
    const uint64_t received = buffer.size();
    const uint64_t piece = std::min(length - received, kReceivePiece);
    buffer.resize(received + piece);
    if (!ReadFully(buffer.data() + received, piece)) return false;
  }
  return true;
}

void CommunicationChannel::Impl::Publish(std::vector<uint8_t>& received) {
  boost::unique_lock<boost::mutex> guard(lock, boost::defer_lock);
  Lock(guard);
  // The message changes hands instead of being copied; the worker goes on with the buffer of the
  // message before, which has been read to its end.
  message.swap(received);
  readPosition = 0;
  dataAvailable = true;
  consumed.store(false, std::memory_order_relaxed);
  readable.store(true, std::memory_order_release);
  if (handler != nullptr) handler->OnDataAvailable(message.size());
  // Signalled once the lock is free, so that the reader it wakes does not sleep again on the lock.
  const bool wake = readersAsleep != 0;
  guard.unlock();
  if (wake) readerCondition.notify_one();
}

void CommunicationChannel::Impl::AwaitConsumption() {
  AdaptiveWait wait(workerWait);
  wait.Spin([this] { return consumed.load(std::memory_order_acquire); });
  // Only the worker makes a message unread again, so once it has been read the worker may go on
  // without the lock.
  if (consumed.load(std::memory_order_acquire)) return;
  boost::unique_lock<boost::mutex> guard(lock, boost::defer_lock);
  Lock(guard);
  if (WorkerMayGoOn()) return;
  const Sleeper sleeper(workerAsleep);
  workerCondition.wait(guard, [this] { return WorkerMayGoOn(); });
}

void CommunicationChannel::Thread() {
  const StackDebugInfo::Descr scope("Core/VexlarIO/CommunicationChannel", "Thread");
  Impl& c = *impl_;
  std::vector<uint8_t> received;
  try {
    boost::this_thread::interruption_point();
    uint64_t length = 0;
    if (c.ReceiveLength(length) && length != 0) {
      while (c.ReceiveBody(received, length)) {
        boost::this_thread::interruption_point();
        c.Publish(received);
        boost::this_thread::interruption_point();
        // The next length is awaited while the reader takes this message, so that the worker of a
        // quiet channel sleeps in the input alone; the body waits until the message has been read.
        if (!c.ReceiveLength(length) || length == 0) break;
        c.AwaitConsumption();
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
  const boost::lock_guard<boost::mutex> guard(c.lock);
  c.workerEnded = true;
  c.readable.store(true, std::memory_order_release);
  c.readerCondition.notify_all();
}

ioSize CommunicationChannel::Read(uint8_t* buffer, ioSize size) {
  Impl& c = *impl_;
  if (!c.threaded) return c.input->Read(buffer, size);
  boost::unique_lock<boost::mutex> guard(c.lock, boost::defer_lock);
  {
    AdaptiveWait wait(c.readerWait);
    wait.Spin([&c] { return c.readable.load(std::memory_order_acquire); });
    Lock(guard);
    if (!c.ReaderMayGoOn()) {
      const Sleeper sleeper(c.readersAsleep);
      c.readerCondition.wait(guard, [&c] { return c.ReaderMayGoOn(); });
    }
  }
  if (!c.dataAvailable) return 0;
  const ioSize count = std::min<ioSize>(size, c.message.size() - c.readPosition);
  if (count != 0) std::memcpy(buffer, c.message.data() + c.readPosition, count);
  c.readPosition += count;
  if (c.readPosition == c.message.size()) {
    c.dataAvailable = false;
    c.readable.store(c.stopping || c.workerEnded, std::memory_order_relaxed);
    c.consumed.store(true, std::memory_order_release);
    c.readPosition = 0;
    // Signalled once the lock is free, as in Publish.
    const bool wake = c.workerAsleep != 0;
    guard.unlock();
    if (wake) c.workerCondition.notify_one();
  }
  return count;
}

ioSize CommunicationChannel::Write(const uint8_t* buffer, ioSize size) {
  Impl& c = *impl_;
  // Only writers take this lock: a writer blocked on a full output must not keep the worker from
  // publishing, or two processes each waiting for the other to read could deadlock.
  const boost::lock_guard<boost::mutex> guard(c.writeLock);
  const uint64_t length = size;
  if (c.transferSize >= kLengthBytes && size <= c.transferSize - kLengthBytes) {
    // One transfer of the output, so one system call of a pipe, for the whole frame.
    const size_t frame = kLengthBytes + size;
    if (c.frame.size() < frame) c.frame.resize(frame);
    std::memcpy(c.frame.data(), &length, kLengthBytes);
    if (size != 0) std::memcpy(c.frame.data() + kLengthBytes, buffer, size);
    const ioSize sent = c.output->Write(c.frame.data(), frame);
    return sent > kLengthBytes ? std::min<ioSize>(sent - kLengthBytes, size) : 0;
  }
  if (c.output->Write(reinterpret_cast<const uint8_t*>(&length), kLengthBytes) != kLengthBytes) {
    return 0;
  }
  return c.output->Write(buffer, size);
}

void CommunicationChannel::Cancel() { impl_->input->Cancel(); }

void CommunicationChannel::SetDataAvailableHandler(IDataAvailableHandler* handler) {
  const boost::lock_guard<boost::mutex> guard(impl_->lock);
  impl_->handler = handler;
}

bool CommunicationChannel::IsDataAvaliable() const {
  const boost::lock_guard<boost::mutex> guard(impl_->lock);
  return impl_->dataAvailable;
}

ioSize CommunicationChannel::ReadHeader() {
  uint64_t length = 0;
  return impl_->ReceiveLength(length) ? length : 0;
}

}  // namespace Vexlar::Core
