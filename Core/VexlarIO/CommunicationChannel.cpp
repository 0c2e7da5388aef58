// SPDX-License-Identifier: MIT
#include <VexlarCore/CallStack.h>
#include <VexlarIO/CommunicationChannel.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/throw_exception.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/ReadAhead.h"

namespace Vexlar::Core {
namespace {

// The body is read in pieces of at most this much, each into room made for it just before.
constexpr uint64_t kReceivePiece = uint64_t{1} << 20;

// The frame's length field.
constexpr ioSize kLengthBytes = sizeof(uint64_t);
// The largest frame that Write copies together to send it in one transfer: beyond it, copying the
// body would cost more than the system call it saves.
constexpr ioSize kLargestJoinedFrame = ioSize{64} << 10;

// A wait spins for at most this many thread wake-ups of this machine before it sleeps: a round trip
// between two processes costs about two (the peer's and ours), so a ping-pong's reply comes within
// the spin, and a sleep would add one more.
constexpr int64_t kSpinWakeUps = 4;
// Whatever the wake-ups cost, a wait spins at least this long (while it spins at all) and at most
// this long, so that messages 1 ms apart never keep a thread spinning through their gaps.
constexpr int64_t kShortestSpinNs = 10'000;
constexpr int64_t kLongestSpinNs = 500'000;
// The events count at most this late in the estimate, so that after a quiet spell a few quick
// events bring the spinning back.
constexpr int64_t kLatestCountedEventNs = 2 * kLongestSpinNs;
// What a wake-up is taken to cost until sleepers have measured it, and the most that one
// measurement counts for.
constexpr int64_t kAssumedWakeUpNs = 25'000;
constexpr int64_t kLongestCountedWakeUpNs = kLongestSpinNs;
// Spinning needs processors to spare: with fewer than this many to run on, the process's threads
// would spin on the processors that the threads they wait for need, so its waits sleep at once.
constexpr int kLeastProcessorsToSpin = 3;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Takes the channel's lock, spinning a little while another thread holds it: a thread about to
// sleep, a waker and the worker telling the handler each hold it briefly, and a sleep on the lock
// would cost a thread wake-up.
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

// A moving average over the last few (about eight) samples.
void Average(std::atomic<int64_t>& average, int64_t sample) {
  const int64_t before = average.load(std::memory_order_relaxed);
  const int64_t after = before + (sample - before) / 8;
  if (after != before) average.store(after, std::memory_order_relaxed);
}

// How long a thread wake-up takes on this machine, from the signal to the sleeper running, as the
// channels' sleepers measure it (a moving average, in nanoseconds); one machine, one figure.
std::atomic<int64_t> wakeUpNs{kAssumedWakeUpNs};

bool ProcessorsToSpare() {
  static const bool spare = [] {
    cpu_set_t processors;
    return sched_getaffinity(0, sizeof processors, &processors) == 0 &&
           CPU_COUNT(&processors) >= kLeastProcessorsToSpin;
  }();
  return spare;
}

// One wait of a reader for a message, or of the worker for its message to be read, as adaptive
// mutexes wait. What decides is how soon the awaited event came after the wait began (the
// estimate, a moving average over the recent waits at this place), never how long the waiting
// thread then took to run again: a wait spins while recent events came within a few of this
// machine's wake-ups, and for at most that long, so that a ping-pong catches its reply and a stream
// bridges its sender's pauses without a wake-up, while a channel with sparse traffic sleeps at
// once. A sleeper learns when its event came from the thread that signalled it, so slow wake-ups
// never switch the spinning off.
class AdaptiveWait {
 public:
  explicit AdaptiveWait(std::atomic<int64_t>& estimate) : estimate_(estimate) {}
  ~AdaptiveWait() {
    int64_t came = 0;
    if (start_ >= 0) came = (eventAt_ >= start_ ? eventAt_ : NowNs()) - start_;
    Average(estimate_, std::min(came, kLatestCountedEventNs));
  }
  AdaptiveWait(const AdaptiveWait&) = delete;
  AdaptiveWait& operator=(const AdaptiveWait&) = delete;

  // Returns once ready() holds, or once the spin that the estimate allows is over.
  template <class Ready>
  void Spin(Ready ready) {
    if (ready()) return;
    start_ = NowNs();
    if (!ProcessorsToSpare()) return;
    const int64_t limit = std::clamp(kSpinWakeUps * wakeUpNs.load(std::memory_order_relaxed),
                                     kShortestSpinNs, kLongestSpinNs);
    const int64_t expected = estimate_.load(std::memory_order_relaxed);
    if (expected > limit) return;
    const int64_t until = start_ + limit;
    // The clock is read every few rounds only, so that the event is seen as soon as it comes.
    for (unsigned round = 1; !ready(); ++round) {
      if (round % 16 == 0 && NowNs() >= until) return;
      Pause();
    }
  }

  // After a sleep: the awaited event came at eventAt, and the sleeper was signalled at
  // signalledAt (0 where the signal came later than the event, from another reader). Times from
  // before this wait belong to an earlier one and count for nothing.
  void Woken(int64_t eventAt, int64_t signalledAt) {
    if (start_ < 0 || eventAt < start_) return;
    eventAt_ = eventAt;
    if (signalledAt >= start_) {
      Average(wakeUpNs, std::min(NowNs() - signalledAt, kLongestCountedWakeUpNs));
    }
  }

 private:
  std::atomic<int64_t>& estimate_;
  int64_t start_ = -1;    // when the wait began; -1 while the awaited event was there at once
  int64_t eventAt_ = -1;  // when the event came, as the thread that signalled it told
};

// Counts a thread in count while it sleeps on a condition, under the channel's lock, so that the
// thread that could wake it signals the condition only when somebody sleeps there.
class Sleeper {
 public:
  // The count goes up before the sleeper tests its predicate, and a waker changes the state before
  // it reads the count (both sequentially consistent): either the sleeper sees the change or the
  // waker sees the sleeper.
  explicit Sleeper(std::atomic<int>& count) : count_(count) { ++count_; }
  ~Sleeper() { --count_; }  // the wait has taken the lock again, even when it throws
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

 private:
  std::atomic<int>& count_;
};

// The bytes of one message, in an anonymous mapping of its own. It grows by mremap, which moves
// pages instead of copying them, and the kernel supplies a page only once a byte is written into
// it: a block costs the memory of the bytes that arrived, never of room reserved ahead of them.
// Its storage stays when it is cleared.
class Block {
 public:
  Block() = default;
  ~Block() {
    if (data_ != nullptr) munmap(data_, capacity_);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  void Swap(Block& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }
  void Clear() { size_ = 0; }

  // Room for n more bytes after size(); throws std::bad_alloc when the mapping cannot grow.
  uint8_t* MakeRoom(uint64_t n) {
    if (capacity_ - size_ < n) Reserve(size_ + n);
    return data_ + size_;
  }
  // Counts n bytes written into the room as the block's.
  void Grow(uint64_t n) { size_ += n; }

 private:
  void Reserve(uint64_t needed) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const auto pages = [](uint64_t bytes) { return (bytes + page - 1) / page * page; };
    // Doubling costs address space only, and keeps a message growing by pieces to a few remaps.
    for (const uint64_t capacity : {pages(std::max(needed, 2 * capacity_)), pages(needed)}) {
      if (capacity < needed) continue;
      void* grown = data_ == nullptr ? mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
      if (grown != MAP_FAILED) {
        data_ = static_cast<uint8_t*>(grown);
        capacity_ = capacity;
        return;
      }
    }
    BOOST_THROW_EXCEPTION(std::bad_alloc());
  }

  uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

// The channel whose worker runs on this thread, if any: its destructor must not run here.
thread_local const CommunicationChannel* t_workerOf = nullptr;

}  // namespace

struct CommunicationChannel::Impl {
  Impl(const SP<IByteDataInput>& in, const SP<IByteDataOutput>& out, bool isThreaded)
      : threaded(isThreaded), input(in), output(out), readAhead(in.get()) {}

  // Reads one frame's body of length into buffer, growing it as bytes arrive; false if the input
  // ended first.
  bool ReceiveBody(Block& buffer, uint64_t length);
  // Reads one frame's length, starting with the bytes of it read ahead; false if the input
  // delivered fewer than 8 bytes.
  bool ReceiveLength(uint64_t& length);
  // Reads exactly size bytes, in as many Reads as the input needs; false if one delivers nothing.
  bool ReadFully(uint8_t* buffer, uint64_t size);
  // Reads the size bytes that end a body into buffer, which has room for 8 more, and keeps as read
  // ahead what came with them of the next frame's length: from the library's own pipes a message
  // and the next length that has arrived behind it take one system call.
  bool ReadBodyEnd(uint8_t* buffer, uint64_t size);
  // Makes received the message (taking message's old storage in exchange), tells the handler
  // and hands the message to the readers.
  void Publish(Block& received);
  // The worker's wait until the published message has been read (or the channel is stopping).
  void AwaitConsumption();
  // Read's and ReadHeader's way in: waits for a message and takes it, so that no other reader
  // touches it meanwhile, or returns false once none is left and none will come.
  bool TakeMessage();
  // Hands the taken message back to the readers with what is left of it, waking another reader
  // that sleeps meanwhile: each wake-up reaches one reader, who passes it on.
  void LeaveMessage();
  // Ends the taken message, which has been read to its last byte, and wakes the worker.
  void FinishMessage();
  // After a change of the state: wakes one sleeper on condition, if any, stamping at (under the
  // lock) when it was signalled.
  void Wake(std::atomic<int>& asleep, boost::condition_variable& condition, int64_t* at);
  // Wakes every reader, once no message will come.
  void WakeAllReaders();

  // The state word: the message's phase in its low bits, and two flags that stay set for good.
  static constexpr uint32_t kEmpty = 0;      // no message: the worker owns the storage
  static constexpr uint32_t kOffered = 1;    // a message that any reader may take
  static constexpr uint32_t kTaken = 2;      // a message that one reader is reading
  static constexpr uint32_t kAnnounced = 3;  // a message whose handler runs, not yet offered
  static constexpr uint32_t kPhase = 3;
  static constexpr uint32_t kStopping = 4;     // the destructor is stopping the worker
  static constexpr uint32_t kWorkerEnded = 8;  // no message will come after the present one
  static bool ReaderMayGoOn(uint32_t state) {
    return (state & kPhase) == kOffered || ((state & kPhase) == kEmpty && state != kEmpty);
  }
  static bool WorkerMayGoOn(uint32_t state) {
    return (state & kPhase) == kEmpty || (state & kStopping) != 0;
  }

  const bool threaded;
  boost::thread worker;  // not a thread in direct mode
  SP<IByteDataInput> input;
  SP<IByteDataOutput> output;
  // The worker's: how it reads the input, and the bytes of the next frame's length that it read
  // with the message before (never more: the next body stays in the input until this message has
  // been read, which keeps the flow control).
  detail::ReadAhead readAhead;
  uint8_t lengthAhead[sizeof(uint64_t)] = {};
  ioSize lengthBytesAhead = 0;
  // What the worker and the readers hand each other, on one line: a hand-off moves this line and
  // the message's bytes, and nothing else, while nobody sleeps. The message and the read position
  // belong to the worker while the phase is kEmpty and to the reader that took it while kTaken.
  alignas(64) std::atomic<uint32_t> state{kEmpty};
  uint64_t readPosition = 0;
  Block message;
  // The sleepers on the two conditions (changed under the lock), which are signalled only when
  // somebody sleeps there, and the handler (set under the lock): the worker and the readers read
  // them on every hand-off, so they sit on a line that only sleeps and registrations write.
  alignas(64) std::atomic<int> readersAsleep{0};
  std::atomic<int> workerAsleep{0};
  std::atomic<IDataAvailableHandler*> handler{nullptr};
  // Guards sleeping and waking, the handler's calls and its registration.
  alignas(64) mutable boost::mutex lock;
  // Under the lock, set only while somebody sleeps: when the message was published and when a
  // sleeping reader was last signalled, and when the message was consumed (also the worker's
  // signal), on the steady clock in nanoseconds.
  int64_t publishedAt = 0;
  int64_t readerSignalledAt = 0;
  int64_t consumedAt = 0;
  boost::condition_variable workerCondition;
  boost::condition_variable readerCondition;
  // How soon after they began the recent waits of readers and of the worker saw their events, in
  // nanoseconds (moving averages), each on a cache line of its own: the thread that waits there
  // writes it.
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
  // A thread cannot join itself, and the handler that released the channel holds its lock: no
  // way out but the one that the header promises.
  if (t_workerOf == this) {
    VEXLAR_LOG(ERROR) << "The channel was destroyed on its own worker thread (its last reference "
                         "was released in the data-available handler): ending the process";
    std::abort();
  }
  Impl& c = *impl_;
  if (!c.worker.joinable()) return;
  // A destroying Boost thread that has been interrupted must still wait for the worker.
  const boost::this_thread::disable_interruption uninterrupted;
  c.worker.interrupt();
  c.input->Cancel();
  c.state.fetch_or(Impl::kStopping);
  {
    const boost::lock_guard<boost::mutex> guard(c.lock);
    c.readerCondition.notify_one();
    c.workerCondition.notify_one();
  }
  c.worker.join();
}

SP<IDataChannel> CommunicationChannel::Create(const SP<IByteDataInput>& input,
                                              const SP<IByteDataOutput>& output, bool threaded) {
  return SP<IDataChannel>(new CommunicationChannel(input, output, threaded));
}

bool CommunicationChannel::ShouldAwakeReaderPredicate() const {
  const uint32_t state = impl_->state.load(std::memory_order_acquire);
  return (state & Impl::kPhase) != Impl::kEmpty ||
         (state & (Impl::kStopping | Impl::kWorkerEnded)) != 0;
}

bool CommunicationChannel::ShouldAwakeThreadPredicate() const {
  return Impl::WorkerMayGoOn(impl_->state.load(std::memory_order_acquire));
}

bool CommunicationChannel::Impl::ReadFully(uint8_t* buffer, uint64_t size) {
  for (uint64_t filled = 0; filled < size;) {
    const ioSize got = input->Read(buffer + filled, size - filled);
    if (got == 0 || got > size - filled) return false;
    filled += got;
  }
  return true;
}

bool CommunicationChannel::Impl::ReadBodyEnd(uint8_t* buffer, uint64_t size) {
  DataInputPipe* pipe = readAhead.Pipe();
  if (pipe == nullptr) return ReadFully(buffer, size);
  ioSize placed = 0;
  if (!detail::ReadAhead::Read(*pipe, buffer, size, size + kLengthBytes, &placed)) return false;
  lengthBytesAhead = placed - size;
  std::memcpy(lengthAhead, buffer + size, lengthBytesAhead);
  return true;
}

bool CommunicationChannel::Impl::ReceiveLength(uint64_t& length) {
  length = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(&length);
  const ioSize ahead = std::exchange(lengthBytesAhead, 0);
  std::memcpy(bytes, lengthAhead, ahead);
  return ReadFully(bytes + ahead, sizeof length - ahead);
}

bool CommunicationChannel::Impl::ReceiveBody(Block& buffer, uint64_t length) {
  buffer.Clear();
  while (buffer.size() < length) {
    const uint64_t left = length - buffer.size();
    const uint64_t piece = std::min(left, kReceivePiece);
    const bool end = piece == left;
    uint8_t* room = buffer.MakeRoom(end ? piece + kLengthBytes : piece);
    if (!(end ? ReadBodyEnd(room, piece) : ReadFully(room, piece))) return false;
    buffer.Grow(piece);
  }
  return true;
}

void CommunicationChannel::Impl::Wake(std::atomic<int>& asleep,
                                      boost::condition_variable& condition, int64_t* at) {
  if (asleep.load() == 0) return;
  {
    // Taken even when nothing is stamped: a sleeper that has tested its predicate holds the lock
    // until its wait has begun.
    const boost::lock_guard<boost::mutex> guard(lock);
    if (at != nullptr) *at = NowNs();
  }
  condition.notify_one();
}

void CommunicationChannel::Impl::Publish(Block& received) {
  // The message is the worker's until it is offered.
  message.Swap(received);
  readPosition = 0;
  if (handler.load(std::memory_order_acquire) == nullptr) {
    state.fetch_or(kOffered);
  } else {
    // The handler runs under the lock, so that once SetDataAvailableHandler has returned the one
    // it replaced is neither running nor called again, while the message is there but not yet
    // offered: no reader has it before the handler has been told.
    state.fetch_or(kAnnounced);
    // Offered however the handler returns: a handler that throws ends the worker, not the message.
    struct Offer {
      std::atomic<uint32_t>& state;
      ~Offer() { state.fetch_xor(kAnnounced ^ kOffered); }
    } offer{state};
    boost::unique_lock<boost::mutex> guard(lock, boost::defer_lock);
    Lock(guard);
    if (IDataAvailableHandler* told = handler.load(std::memory_order_relaxed)) {
      told->OnDataAvailable(message.size());
    }
  }
  if (readersAsleep.load() == 0) return;
  {
    const boost::lock_guard<boost::mutex> guard(lock);
    publishedAt = readerSignalledAt = NowNs();
  }
  readerCondition.notify_one();
}

void CommunicationChannel::Impl::AwaitConsumption() {
  AdaptiveWait wait(workerWait);
  wait.Spin([this] { return WorkerMayGoOn(state.load(std::memory_order_acquire)); });
  if (WorkerMayGoOn(state.load(std::memory_order_acquire))) return;
  boost::unique_lock<boost::mutex> guard(lock, boost::defer_lock);
  Lock(guard);
  const Sleeper sleeper(workerAsleep);
  workerCondition.wait(guard, [this] { return WorkerMayGoOn(state.load()); });
  wait.Woken(consumedAt, consumedAt);
}

bool CommunicationChannel::Impl::TakeMessage() {
  AdaptiveWait wait(readerWait);
  const auto take = [this](uint32_t seen) {
    // Offered: take it; empty with a flag: nothing is left; taken: another reader has it.
    while ((seen & kPhase) == kOffered) {
      if (state.compare_exchange_weak(seen, seen ^ (kOffered | kTaken),
                                      std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  };
  wait.Spin([this] { return ReaderMayGoOn(state.load(std::memory_order_acquire)); });
  for (;;) {
    uint32_t seen = state.load(std::memory_order_acquire);
    if (take(seen)) return true;
    seen = state.load(std::memory_order_acquire);
    if ((seen & kPhase) == kEmpty && seen != kEmpty) return false;
    if (ReaderMayGoOn(seen)) continue;
    boost::unique_lock<boost::mutex> guard(lock, boost::defer_lock);
    Lock(guard);
    const Sleeper sleeper(readersAsleep);
    readerCondition.wait(guard, [this] { return ReaderMayGoOn(state.load()); });
    wait.Woken(publishedAt, readerSignalledAt == publishedAt ? publishedAt : 0);
  }
}

void CommunicationChannel::Impl::LeaveMessage() {
  state.fetch_xor(kOffered | kTaken);
  Wake(readersAsleep, readerCondition, &readerSignalledAt);
}

void CommunicationChannel::Impl::FinishMessage() {
  readPosition = 0;
  const uint32_t before = state.fetch_and(~kPhase);
  Wake(workerAsleep, workerCondition, &consumedAt);
  // The last message of a channel whose worker has ended or is stopping: the readers that waited
  // for it to be handed back now find nothing left.
  if ((before & (kStopping | kWorkerEnded)) != 0) WakeAllReaders();
}

void CommunicationChannel::Impl::WakeAllReaders() {
  const boost::lock_guard<boost::mutex> guard(lock);
  readerCondition.notify_all();
}

void CommunicationChannel::Thread() {
  const StackDebugInfo::Descr scope("Core/VexlarIO/CommunicationChannel", "Thread");
  Impl& c = *impl_;
  t_workerOf = this;
  Block received;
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
        // The storage of the message just read takes the next one, so that one block, grown to the
        // largest message, serves them all.
        received.Swap(c.message);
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
  c.state.fetch_or(Impl::kWorkerEnded);
  c.WakeAllReaders();
}

ioSize CommunicationChannel::Read(uint8_t* buffer, ioSize size) {
  Impl& c = *impl_;
  if (!c.threaded) return c.input->Read(buffer, size);
  if (!c.TakeMessage()) return 0;
  const ioSize count = std::min<ioSize>(size, c.message.size() - c.readPosition);
  if (count != 0) std::memcpy(buffer, c.message.data() + c.readPosition, count);
  c.readPosition += count;
  if (c.readPosition == c.message.size()) {
    c.FinishMessage();
  } else {
    c.LeaveMessage();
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
  impl_->handler.store(handler, std::memory_order_release);
}

bool CommunicationChannel::IsDataAvaliable() const {
  return (impl_->state.load(std::memory_order_acquire) & Impl::kPhase) != Impl::kEmpty;
}

ioSize CommunicationChannel::ReadHeader() {
  Impl& c = *impl_;
  if (!c.threaded) {
    uint64_t length = 0;
    return c.ReceiveLength(length) ? length : 0;
  }
  // The worker alone reads the input: a reader learns what is left of the message it has.
  if (!c.TakeMessage()) return 0;
  const ioSize left = c.message.size() - c.readPosition;
  c.LeaveMessage();
  return left;
}

}  // namespace Vexlar::Core
