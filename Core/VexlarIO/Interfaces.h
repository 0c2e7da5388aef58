// SPDX-License-Identifier: MIT
// The abstract stream interfaces that every stream of the library is reached through.
//
// Streams are heap objects created by static Create factories, which return an SP holding the
// caller's one reference; the object lives until the last SP to it goes. Every base below is a
// public virtual base, so an object has one IRefCountable and at most one ILockable however many
// interfaces lead to them. No operation synchronises: callers that share a random-access stream
// between threads bracket their calls with Lock and Unlock. Buffers are always borrowed: a stream
// never keeps a pointer to a buffer passed to one of its calls.
#pragma once

#include <VexlarCore/Lock.h>
#include <VexlarCore/RefCount.h>
#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>

#include <boost/intrusive_ptr.hpp>
#include <cstdint>

namespace Vexlar {

// Every byte count, size and position of the stream operations.
using ioSize = uint64_t;

// The smart pointer that every factory returns; copying it adds a reference, dropping it releases.
template <class T>
using SP = boost::intrusive_ptr<T>;

namespace Core {

// A sequence of bytes read from its start.
class VEXLAR_IO_API IByteDataInput : public virtual IRefCountable {
 public:
  // Stores up to size bytes at buffer (which must hold size bytes) and returns how many it
  // stored. Whether fewer than size means the end of data is said by each class.
  virtual ioSize Read(uint8_t* buffer, ioSize size) = 0;
  // Asks a blocked or future Read to give up. Does nothing unless a class says otherwise.
  virtual void Cancel() {}
};

// A sink of bytes.
class VEXLAR_IO_API IByteDataOutput : public virtual IRefCountable {
 public:
  // Takes up to size bytes from buffer and returns how many it took.
  virtual ioSize Write(const uint8_t* buffer, ioSize size) = 0;
  // Asks a blocked or future Write to give up. Does nothing unless a class says otherwise.
  virtual void Cancel() {}
};

// Random-access input over a finite byte sequence. Read returns fewer bytes than asked only at the
// end of the sequence (or, for files, on a read error).
class VEXLAR_IO_API IDataInput : public virtual IByteDataInput,
                                 public virtual IRefCountable,
                                 public virtual ILockable {
 public:
  // The path the stream was made for; empty for memory and string streams. The reference stays
  // valid as long as the stream.
  virtual const ioPath& GetFilename() const = 0;
  // Length of the sequence in bytes.
  virtual ioSize GetSize() const = 0;
  // Offset of the byte that the next Read returns first.
  virtual ioSize GetPosition() const = 0;
  // Makes position the offset of the next Read. Each class says which positions it rejects.
  virtual void SetPosition(ioSize position) = 0;
};

// Random-access output over a byte sequence.
class VEXLAR_IO_API IDataOutput : public virtual IByteDataOutput,
                                  public virtual IRefCountable,
                                  public virtual ILockable {
 public:
  // As for IDataInput.
  virtual const ioPath& GetFilename() const = 0;
  // Length of the written sequence, as the class keeps it.
  virtual ioSize GetSize() const = 0;
  // Sets the length of the sequence.
  virtual void SetSize(ioSize size) = 0;
  // Offset at which the next Write lands.
  virtual ioSize GetPosition() const = 0;
  // Makes position the offset of the next Write.
  virtual void SetPosition(ioSize position) = 0;
};

// The raw side of an input pipe, driven by a transfer protocol.
class VEXLAR_IO_API IByteDataInputEx : public virtual IByteDataInput {
 public:
  // One raw transfer of up to size bytes into buffer. Stores the count moved through moved unless
  // moved is null; returns true exactly when all size bytes were moved.
  virtual bool ReadRaw(uint8_t* buffer, ioSize size, ioSize* moved) = 0;
  // The largest count that one system read moves.
  virtual ioSize GetMaxReadSizeAtTime() = 0;
};

// The raw side of an output pipe, driven by a transfer protocol.
class VEXLAR_IO_API IByteDataOutputEx : public virtual IByteDataOutput {
 public:
  // One raw transfer of up to size bytes from buffer. Stores the count moved through moved unless
  // moved is null; returns true exactly when all size bytes were moved.
  virtual bool WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) = 0;
  // The largest count that one system write moves.
  virtual ioSize GetMaxWriteSizeAtTime() = 0;
};

// One object that carries both directions. Its classes override both Cancels with one.
class VEXLAR_IO_API IByteDataInputOutput : public virtual IRefCountable,
                                           public virtual IByteDataInput,
                                           public virtual IByteDataOutput {};

class IDataAvailableHandler;

// An input that delivers framed messages and tells a handler when one arrives.
class VEXLAR_IO_API INotifyingByteDataInput : public virtual IByteDataInput,
                                              public virtual IRefCountable {
 public:
  // Registers the handler to be told of arriving data, replacing the previous one; null registers
  // none. The handler stays the caller's and must outlive its registration.
  virtual void SetDataAvailableHandler(IDataAvailableHandler* handler) = 0;
  // Whether received data is waiting to be read.
  virtual bool IsDataAvaliable() const = 0;
  // Reads the length header that precedes a message on the underlying input and returns it.
  virtual ioSize ReadHeader() = 0;
};

// A two-way message channel.
class VEXLAR_IO_API IDataChannel : public virtual INotifyingByteDataInput,
                                   public virtual IByteDataOutput,
                                   public virtual IRefCountable {};

// How an input pipe shapes one Read. Not reference-counted: a protocol belongs to exactly one pipe,
// which owns it and deletes it through this interface.
class VEXLAR_IO_API IByteDataInputProtocol {
 public:
  virtual ~IByteDataInputProtocol() = default;
  // Reads through the raw input given to SetByteDataInput; returns the count obtained.
  virtual ioSize Read(uint8_t* buffer, ioSize size) = 0;
  // The raw input to drive: borrowed, and it must outlive its use here (it owns the protocol).
  virtual void SetByteDataInput(IByteDataInputEx* input) = 0;
};

// How an output pipe shapes one Write; owned like IByteDataInputProtocol.
class VEXLAR_IO_API IByteDataOutputProtocol {
 public:
  virtual ~IByteDataOutputProtocol() = default;
  // Writes through the raw output given to SetByteDataOutput; returns the count written.
  virtual ioSize Write(const uint8_t* buffer, ioSize size) = 0;
  // The raw output to drive: borrowed, and it must outlive its use here (it owns the protocol).
  virtual void SetByteDataOutput(IByteDataOutputEx* output) = 0;
};

// Implemented by the library's callers to hear of messages arriving on a channel.
class VEXLAR_IO_API IDataAvailableHandler {
 public:
  // Called on the channel's worker thread after a message of size bytes has been stored.
  virtual void OnDataAvailable(ioSize size) = 0;
  virtual ~IDataAvailableHandler() = default;
};

}  // namespace Core
}  // namespace Vexlar
