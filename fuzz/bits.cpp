// SPDX-License-Identifier: MIT
// Fuzzes DataBitOutput and DataBitInput over string streams against a plain model of the
// MSB-first bit layout; writes and reads interleave over one live string.
#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>

#include <cstdint>
#include <string>

#include "FuzzInput.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::IOException;

// What the writer and reader must do, one bit at a time.
struct Model {
  // Unflushed bits stay out of this string, so it can be compared with the real output after every
  // operation.
  std::string bytes;  // every completed byte, as the output string must hold it
  uint8_t writeCurrent = 0;
  int writeBits = 0;  // bits in writeCurrent, 0 to 7

  size_t readPosition = 0;  // bytes fetched by the reader
  uint8_t readCurrent = 0;
  ioSize readBitsLeft = 0;

  // Bits enter at the low end, so the first one put ends up as the most significant bit of its
  // byte.
  void PutBit(int bit) {
    writeCurrent = static_cast<uint8_t>((writeCurrent << 1) | bit);
    if (++writeBits == 8) {
      bytes.push_back(static_cast<char>(writeCurrent));
      writeCurrent = 0;
      writeBits = 0;
    }
  }

  // The value supplies at most 8 bits, and a larger count is made up with leading zeros.
  // WriteBits(5, 10) puts two zeros and then 00000101, while WriteBits(5, 2) keeps only the low
  // bits 01.
  void WriteBits(uint8_t value, ioSize count) {
    for (ioSize i = 8; i < count; ++i) PutBit(0);
    const int kept = count < 8 ? static_cast<int>(count) : 8;
    for (int i = kept - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }

  void Flush() {
    while (writeBits != 0) PutBit(0);
  }

  // False when the fetch fails, leaving no bits pending.
  bool Fetch() {
    // Running out is not final: a later write can append to bytes, and the next fetch then
    // succeeds.
    if (readPosition >= bytes.size()) {
      readBitsLeft = 0;
      return false;
    }
    readCurrent = static_cast<uint8_t>(bytes[readPosition++]);
    readBitsLeft = 8;
    return true;
  }

  // False when the read must throw.
  bool ReadBits(ioSize count, uint64_t* value) {
    // An oversized count is refused before any bit is consumed, whereas running out of bytes
    // midway loses the bits already taken.
    if (count > 64) return false;
    *value = 0;
    for (ioSize i = 0; i < count; ++i) {
      if (readBitsLeft == 0 && !Fetch()) return false;
      // Decrementing first makes the remaining count the shift. With 0xB4 (10110100) fetched,
      // three bits use shifts 7, 6 and 5, giving 101, or 5.
      --readBitsLeft;
      *value = (*value << 1) | ((readCurrent >> readBitsLeft) & 1u);
    }
    return true;
  }

  bool ReadBitsInt(ioSize count, uint8_t* value) {
    if (count > 8) return false;
    // The fetch comes before the count is compared, so even a count of 0 moves to a new byte, or
    // fails when there is none.
    if (readBitsLeft == 0 && !Fetch()) return false;
    // Unlike ReadBits, this never crosses a byte boundary: asking for 4 bits with 3 pending fails
    // and leaves those 3 in place.
    if (count > readBitsLeft) return false;
    uint64_t wide = 0;
    ReadBits(count, &wide);
    *value = static_cast<uint8_t>(wide);
    return true;
  }

  ioSize BitsLeft() const {
    const size_t whole = readPosition < bytes.size() ? bytes.size() - readPosition : 0;
    return readBitsLeft + 8 * static_cast<ioSize>(whole);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexlar_fuzz::FuzzInput in(data, size);
  std::string storage;
  // Both streams share storage, so the reader can reach a byte as soon as the writer completes it.
  SP<Vexlar::Core::IDataOutput> output = Vexlar::Core::DataOutputString::Create(&storage);
  SP<Vexlar::Core::IDataInput> input = Vexlar::Core::DataInputString::Create(&storage);
  Vexlar::Core::DataBitOutput writer(output);
  Vexlar::Core::DataBitInput reader(input);
  Model model;

  while (!in.Empty() && model.bytes.size() < 64 * 1024) {
    const uint8_t op = in.Byte();
    switch (op % 7) {
      case 0: {
        const uint8_t value = in.Byte();
        // Counts run from 0 to 40, reaching past the 8 bits a value holds.
        const ioSize count = in.Byte() % 41;
        writer.WriteBits(value, count);
        model.WriteBits(value, count);
        break;
      }
      case 1: {
        size_t taken = 0;
        const uint8_t* bytes = in.Take(in.Byte() % 32, &taken);
        writer.WriteData(bytes, taken);
        for (size_t i = 0; i < taken; ++i) model.WriteBits(bytes[i], 8);
        break;
      }
      case 2:
        writer.Flush();
        model.Flush();
        break;
      case 3: {
        // Counts from 65 to 70 exercise the refusal above 64.
        const ioSize count = in.Byte() % 71;
        uint64_t expected = 0;
        const bool ok = model.ReadBits(count, &expected);
        try {
          const uint64_t got = reader.ReadBits(count);
          VEXLAR_FUZZ_CHECK(ok && got == expected);
        } catch (const IOException&) {
          VEXLAR_FUZZ_CHECK(!ok);
        }
        break;
      }
      case 4: {
        const ioSize count = in.Byte() % 11;
        uint8_t expected = 0;
        const bool ok = model.ReadBitsInt(count, &expected);
        try {
          const uint8_t got = reader.ReadBitsInt(count);
          VEXLAR_FUZZ_CHECK(ok && got == expected);
        } catch (const IOException&) {
          VEXLAR_FUZZ_CHECK(!ok);
        }
        break;
      }
      case 5:
        reader.SkipBitsToNextByte();
        // The pending byte was already counted when fetched, so readPosition stays put.
        model.readBitsLeft = 0;
        break;
      case 6:
        VEXLAR_FUZZ_CHECK(reader.BitsLeft() == model.BitsLeft());
        break;
    }
    VEXLAR_FUZZ_CHECK(storage == model.bytes);
    // Holds after failed reads too, and shows that the reader fetches no byte ahead of need.
    VEXLAR_FUZZ_CHECK(input->GetPosition() == model.readPosition);
  }
  return 0;
}
