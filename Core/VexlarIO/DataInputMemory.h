// SPDX-License-Identifier: MIT
// Random-access input over a block of memory that the caller owns.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>

namespace Vexlar::Core {

// Reads a caller's memory block in place: nothing is copied at creation, and each Read copies
// the bytes the block holds at that moment. Not safe for concurrent use; callers lock.
//
// Example:
//
//   static const uint8_t kBlock[] = {1, 2, 3, 4};
//   Vexlar::SP<Vexlar::Core::IDataInput> in = Vexlar::Core::DataInputMemory::Create(kBlock, 4);
//   uint8_t last[2];
//   in->SetPosition(2);
//   const Vexlar::ioSize got = in->Read(last, 2);  // 2: last holds {3, 4}; the next Read gives 0
class VEXLAR_IO_API DataInputMemory final : public StreamObject<IDataInput, false> {
 public:
  // A stream over the size bytes at data, at position 0. The block stays the caller's, unchanged
  // and unfreed, and must stay allocated while any SP to the stream lives. Nothing is checked:
  // data may be null only when size is 0.
  static SP<IDataInput> Create(const uint8_t* data, ioSize size);

  // Copies the smaller of size and the bytes left from the position; 0 at the end. buffer may
  // overlap the block: the bytes delivered are those the block held when the call began. Never
  // throws.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The empty path.
  const ioPath& GetFilename() const override;
  ioSize GetSize() const override;
  ioSize GetPosition() const override;
  // Accepts any position up to and including the size. Beyond it, throws an IOException that
  // carries only SeekInfo (the rejected position), and the position stays as it was.
  void SetPosition(ioSize position) override;

 private:
  DataInputMemory(const uint8_t* data, ioSize size);

  const uint8_t* data_;
  ioSize size_;
  ioSize position_ = 0;
  ioPath filename_;
};

}  // namespace Vexlar::Core
