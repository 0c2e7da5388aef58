// SPDX-License-Identifier: MIT
// Random-access input over a string that the caller owns.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <string>

namespace Vexlar::Core {

// Reads the caller's string in place, as it is at each call: bytes the caller appends between
// calls are read, and GetSize follows the string. Not safe for concurrent use; callers lock, and
// nobody may change the string while a call runs.
//
// Example:
//
//   const std::string text = "abc";
//   Vexlar::SP<Vexlar::Core::IDataInput> in = Vexlar::Core::DataInputString::Create(&text);
//   uint8_t first;
//   in->Read(&first, 1);  // 'a'; text must outlive the stream
class VEXLAR_IO_API DataInputString final : public StreamObject<IDataInput> {
 public:
  // A stream over *str at position 0. The string stays the caller's and must outlive the stream.
  // Throws std::invalid_argument (with the call stack in its text) for a null str.
  static SP<IDataInput> Create(const std::string* str);

  // Copies the smaller of size and the bytes left from the position; 0 at the end, and also when
  // the caller has shortened the string below the position. buffer may overlap the string: the
  // bytes delivered are those the string held when the call began. Never throws.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The empty path.
  const ioPath& GetFilename() const override;
  // The string's current size.
  ioSize GetSize() const override;
  ioSize GetPosition() const override;
  // Accepts 0 to the string's current size. Beyond it throws an IOException carrying only
  // SeekInfo (the rejected position), and the position stays as it was.
  void SetPosition(ioSize position) override;

 private:
  explicit DataInputString(const std::string* str) : string_(str) {}

  const std::string* string_;
  ioSize position_ = 0;
  ioPath filename_;
};

}  // namespace Vexlar::Core
