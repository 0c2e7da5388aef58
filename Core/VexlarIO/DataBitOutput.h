// SPDX-License-Identifier: MIT
// Writing values of a few bits, most significant bit first, to a random-access output.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>

#include <cstdint>

namespace Vexlar::Core {

// Packs bit fields into bytes, most significant bit first (the order DataBitInput reads them),
// writing each byte with one one-byte Write at the output's position as soon as its eighth bit
// arrives; Flush pads a partial byte with zero bits. Destroying the writer writes nothing:
// unflushed bits are lost. A plain value class, not a stream. Not safe for concurrent use; it takes
// no lock.
//
// The writer throws nothing of its own (only WriteData's copy may fail for lack of memory) and does
// not examine Write's result. When the output's Write throws, the completed byte stays pending:
// the next WriteBits or WriteData with a non-zero count writes it again before taking new bits (a
// count of 0 and Flush do not).
//
// Example:
//
//   std::string bytes;
//   Vexlar::Core::DataBitOutput bits(Vexlar::Core::DataOutputString::Create(&bytes));
//   bits.WriteBits(0b101, 3);
//   bits.WriteBits(0b00101, 5);  // bytes == "\xA5"
//   bits.WriteBits(1, 1);
//   bits.Flush();  // pads with zeros: bytes == "\xA5\x80"
class VEXLAR_IO_API DataBitOutput {
 public:
  // Holds a reference to output until destroyed. Writes nothing. Throws std::invalid_argument (with
  // the call stack in its text) for a null output.
  explicit DataBitOutput(const SP<IDataOutput>& output);

  // Appends the low count bits of value, most significant first. value has eight bits, so a count
  // above 8 appends count - 8 zero bits and then all of value; any count is accepted.
  void WriteBits(uint8_t value, ioSize count) {
    if (count < freeBits_) {
      current_ = static_cast<uint8_t>((static_cast<unsigned>(current_) << count) |
                                      (value & ((1u << count) - 1)));
      freeBits_ -= count;
      return;
    }
    if (count != 0) WriteBitsCompletingBytes(value, count);
  }

  // Appends size whole bytes as WriteBits(byte, 8) would, each with its own one-byte Write. data
  // may lie in the output's own storage: the bytes written are those data held when the call
  // began, taken into a copy first (on the heap above 256 bytes; std::bad_alloc passes through,
  // before anything is written, if that copy cannot be made).
  void WriteData(const uint8_t* data, ioSize size);

  // Completes a partial byte with zero bits and writes it; does nothing when no bit is pending.
  // Does not flush the output stream itself.
  void Flush();

 private:
  // WriteBits when count reaches or passes the end of the current byte.
  void WriteBitsCompletingBytes(uint8_t value, ioSize count);
  // Writes the completed current byte and starts an empty one; if Write throws, it stays pending.
  void EmitByte();

  SP<IDataOutput> output_;
  uint8_t current_ = 0;
  ioSize freeBits_ = 8;  // 1 to 8 between calls; 0 only while a completed byte awaits a retry
};

}  // namespace Vexlar::Core
