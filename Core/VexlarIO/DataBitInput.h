// SPDX-License-Identifier: MIT
// Reading values of 0 to 64 bits, most significant bit first, from a random-access input.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>

#include <cstdint>

namespace Vexlar::Core {

// Reads bit fields from the input's current position onwards, most significant bit first; a value
// spanning bytes comes out big-endian. Each byte is fetched with one one-byte Read when its first
// bit is needed: no read-ahead, no seeking, so after a byte-aligned read the input stands just past
// the last byte consumed. A plain value class, not a stream. Not safe for concurrent use; it takes
// no lock, and neither the reader nor its input may be used from two threads at once.
//
// After a failed fetch (the input delivered no byte) no bits are pending: a later read fetches
// afresh, and the bits the failing ReadBits had consumed are lost with its partial result.
//
// Example:
//
//   static const uint8_t kByte[] = {0xA5};  // 1010 0101
//   Vexlar::Core::DataBitInput bits(Vexlar::Core::DataInputMemory::Create(kByte, 1));
//   const uint64_t high = bits.ReadBits(3);  // 0b101
//   const uint64_t low = bits.ReadBits(5);   // 0b00101; a further ReadBits throws IOException
class VEXLAR_IO_API DataBitInput {
 public:
  // Holds a reference to input until destroyed. Reads nothing. Throws std::invalid_argument (with
  // the call stack in its text) for a null input.
  explicit DataBitInput(const SP<IDataInput>& input);

  // The next count bits (0 to 64), right-aligned; ReadBits(0) returns 0 and touches nothing.
  // Throws an IOException without tags when the input runs out of bytes, or when count is above
  // 64, then before consuming anything. The input's own exceptions pass through unchanged.
  uint64_t ReadBits(ioSize count) {
    if (count <= bitsLeft_) {
      bitsLeft_ -= count;
      return static_cast<uint64_t>((current_ >> bitsLeft_) & ((1u << count) - 1));
    }
    return ReadBitsAcrossBytes(count);
  }

  // One step within one byte: count bits (0 to 8), fetching a byte first when none is pending
  // (even for count 0). Throws an IOException without tags, changing nothing, for a count above 8
  // or above the bits left of a partly consumed byte; and as ReadBits when the fetch fails.
  uint8_t ReadBitsInt(ioSize count);

  // The bits that can still be read: those pending plus 8 for each byte between the input's
  // position and its size (none when the input stands at or past its end). Reads nothing.
  ioSize BitsLeft() const;

  // Drops the pending bits of a partly consumed byte; at a byte boundary it changes nothing.
  void SkipBitsToNextByte() { bitsLeft_ = 0; }

 private:
  // ReadBits when the pending bits do not cover count.
  uint64_t ReadBitsAcrossBytes(ioSize count);
  // Fetches the next byte into current_ with one one-byte Read; throws if none arrives.
  void FetchByte();

  SP<IDataInput> input_;
  uint8_t current_ = 0;
  ioSize bitsLeft_ = 0;  // unconsumed low bits of current_, 0 to 8
};

}  // namespace Vexlar::Core
