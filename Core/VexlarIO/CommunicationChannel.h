// SPDX-License-Identifier: MIT
// A duplex channel of framed messages over one input and one output byte stream.
#pragma once

#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <memory>

namespace Vexlar::Core {

// Sends each Write as one frame: the length as 8 bytes in native byte order, then the bytes. A
// frame of length 0 ends the receiving side.
//
// Threaded mode: a worker thread, started by the constructor, reads one frame at a time from the
// input, hands the message to the readers (the buffer it was received in changes hands, uncopied),
// calls the registered handler on the worker thread with the lock held, before any reader can take
// the message (it must only note the arrival: calling Read or SetDataAvailableHandler from it
// deadlocks; IsDataAvaliable is already true there), then wakes one reader. While the message is
// being read the worker waits for the next frame's length (from the library's own pipes it takes
// whatever of that length has arrived in the same read as the message's last bytes), and it reads
// that frame's body only after the last byte of the message has been read: one message at a time,
// so a receiver that stops reading stops the sender once the pipe fills. A reader takes the message
// in one atomic step, so while nobody sleeps a hand-off takes no lock. The worker ends
// silently at a zero length, when the input ends (a short or empty read) and when the channel is
// destroyed; it also ends when the input's Read or the handler throws or memory runs out, and then
// logs one ERROR line, "The channel's worker ended on an exception: " and the exception's what()
// (or "unknown exception"). A message still unread then can still be read. After the worker has
// ended, Write and Cancel still work, and Read and ReadHeader return 0 once no message is left.
//
// Receiving costs only what really arrives: the message's block grows by remapping as its bytes
// come, never copied and never filled ahead of them, so the peak resident memory of receiving a
// message is at most 1.25 times its bytes plus 1 MiB, whatever length its frame announced. One
// block, grown to the largest message so far, takes message after message and is kept until the
// channel is destroyed.
//
// Any number of threads may wait in Read or ReadHeader. Each arrival wakes one of them; a reader
// that leaves the message, or part of it, behind wakes the next, so no reader sleeps while a
// message is there. A reader learns the size of the message it is about to read from ReadHeader
// (or from the handler), and takes it in one or more Reads:
//
//   std::vector<uint8_t> message;
//   while (const ioSize size = channel->ReadHeader()) {  // waits; 0 once the worker has ended
//     message.resize(size);
//     channel->Read(message.data(), size);
//   }
//
// A reader waiting for a message, and the worker waiting for its message to be read, spin before
// they sleep only while the awaited events of the recent waits at their place came soon after the
// wait began (within four of this machine's thread wake-ups, as the channels measure them, and
// never more than 500 microseconds), and then for at most that long: a ping-pong between two
// processes catches each reply without a thread wake-up, a stream of messages bridges a pause of
// its sender without one, and a channel whose messages come far apart (1 ms) sleeps at once and
// costs no CPU while it waits. How soon an event came is
// told by the thread that signalled it, so slow wake-ups never switch spinning off for good. A
// process that may run on fewer than three processors (its affinity when the first channel waits)
// never spins: the threads it would wait for need those processors.
//
// Direct mode: no thread; ReadHeader reads a frame's length and Read reads the input directly.
//
// Any number of threads may Write at once: each Write puts its whole frame on the output before the
// next one starts, under a writer lock of its own that neither the worker nor Read takes, so a
// writer blocked on a full output never keeps the worker from receiving and publishing. The last
// reference must not be released on the worker thread (inside the handler): a thread cannot join
// itself, so such a destruction logs one ERROR line, "The channel was destroyed on its own worker
// thread (its last reference was released in the data-available handler): ending the process",
// and calls std::abort().
//
// How a channel ends. Receiving ends for good when the peer sends a goodbye (Write(nullptr, 0), a
// zero-length frame), when the peer closes its end of the input (it exited, or let its channel
// go), when Cancel is called (over the pipe inputs, whose Cancel interrupts a waiting read), or
// when the channel is destroyed; a message already published can still be read, then Read and
// ReadHeader return 0. Destruction interrupts the worker, cancels the input, wakes both conditions
// and joins the worker, then releases the output (closing a pipe, which ends the peer's receiving
// in turn): over the pipe inputs it returns at once whatever the peer does (silent, stopped, gone,
// or destroying its own channel), waiting only for a handler that is running. Over an input whose
// Cancel does not interrupt a waiting read, it waits until the peer writes or closes. Sending is
// not cancelled by any of these: a thread blocked in Write to a peer that has stopped reading
// stays blocked until the peer reads or goes.
class VEXLAR_IO_API CommunicationChannel final : public StreamObject<IDataChannel> {
 public:
  // A channel over input and output (both held until it is destroyed); in threaded mode its worker
  // is running when Create returns. A thread that cannot start throws boost::thread_resource_error.
  static SP<IDataChannel> Create(const SP<IByteDataInput>& input, const SP<IByteDataOutput>& output,
                                 bool threaded);
  // Builds the channel as Create does, without taking a reference to it.
  CommunicationChannel(const SP<IByteDataInput>& input, const SP<IByteDataOutput>& output,
                       bool threaded);
  // Stops and joins the worker (see the class comment); an exception from the input's Cancel, or a
  // destruction on the worker itself, ends the process instead of leaving the worker running.
  ~CommunicationChannel() override;  // NOLINT(bugprone-exception-escape)

  // Threaded: waits until a message is present, then hands out the smaller of size and what is left
  // of it and returns that count; the call that takes its last byte lets the worker read the next
  // frame. Returns 0 without waiting further when no message is present and the channel is being
  // destroyed or its worker has ended. Read of 0 waits for a message and consumes nothing. A Read
  // that leaves bytes behind wakes another waiting reader. Direct: the input's Read.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // Sends one frame and returns the output's count for the message bytes. Over an output that is
  // an IByteDataOutputEx, whose GetMaxWriteSizeAtTime (asked once, at construction) the length and
  // the bytes fit together, the frame goes in one Write of the output, so one system call of a
  // pipe, and the count is what the output took beyond the 8 length bytes (0 if it did not take
  // them all); frames of more than 64 KiB never go so, since copying the bytes together would cost
  // more than the system call saved. Otherwise the length and the bytes are two Writes; if the
  // output does not take the whole length, no body follows and 0 is returned. The bytes on the
  // output are the same either way. Blocks while another thread's Write is sending its frame; safe
  // from any number of threads.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // The input's Cancel, from any thread: over the pipe inputs it ends receiving for good (a worker
  // or a direct-mode Read or ReadHeader waiting in the input returns at once, and the worker ends).
  // The output is left alone.
  void Cancel() override;
  // Registers handler (or none, for null). Once this returns, the previous handler is neither being
  // called nor called again. The handler stays the caller's and must outlive its registration.
  void SetDataAvailableHandler(IDataAvailableHandler* handler) override;
  // Whether a message is present and not yet read to its end; always false in direct mode.
  bool IsDataAvaliable() const override;
  // Threaded: waits for a message as Read(buffer, 0) does and returns the count of its bytes not
  // yet read, or 0 once no message is left and the worker has ended; it never touches the input,
  // which is the worker's, and consumes nothing. Direct: reads one frame's length from the input (0
  // when it delivers fewer than 8 bytes); the caller then reads that many bytes with Read.
  ioSize ReadHeader() override;

  // The channel's own machinery, not for callers. \internal A reader may go on (a message is
  // present, or the worker is ending).
  bool ShouldAwakeReaderPredicate() const;
  // The channel's own machinery, not for callers. \internal The worker may go on (the message was
  // consumed, or it is interrupted).
  bool ShouldAwakeThreadPredicate() const;

  // The channel's own machinery, not for callers. \internal The worker's body. It is the channel's
  // own virtual operation, yet the class is final and must stay so: the constructor starts the
  // worker, which calls Thread() at once, before a subclass's part of the object would be built,
  // so no override could run safely.
  virtual void Thread();

 private:
  // The worker, its buffers, the lock and the conditions, defined where they are used.
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace Vexlar::Core
