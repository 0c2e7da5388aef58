// SPDX-License-Identifier: MIT
// Random-access output into a string that the caller owns.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <string>

namespace Vexlar::Core {

// Overwrites and extends the caller's string in place, working on the string as it is at each
// call. Not safe for concurrent use; callers lock, and nobody may change the string while a call
// runs.
//
// Example:
//
//   std::string text;
//   Vexlar::SP<Vexlar::Core::IDataOutput> out = Vexlar::Core::DataOutputString::Create(&text);
//   static const uint8_t kBytes[] = {'o', 'k'};
//   out->Write(kBytes, 2);  // text == "ok"
class VEXLAR_IO_API DataOutputString final : public StreamObject<IDataOutput> {
 public:
  // A stream over *str at position 0; reads nothing of it. The string stays the caller's and must
  // outlive the stream. Throws std::invalid_argument (with the call stack in its text) for a null
  // str.
  static SP<IDataOutput> Create(std::string* str);

  // Copies the size bytes over the string from the position, first growing the string with zero
  // bytes to position + size where it is shorter (so a caller that shortened the string below the
  // position finds the gap zero-filled); returns size. If the string cannot grow, the standard
  // library's exception passes through and string and position are unchanged. buffer may lie in
  // the string itself (appending the string to itself, say): the bytes written are those buffer
  // held when the call began.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // The empty path.
  const ioPath& GetFilename() const override;
  // The string's current size.
  ioSize GetSize() const override;
  // Resizes the string (growing with zero bytes) and pulls a position beyond size back to it.
  void SetSize(ioSize size) override;
  ioSize GetPosition() const override;
  // Accepts 0 to the string's current size. Beyond it throws an IOException carrying only
  // SeekInfo (the rejected position), and the position stays as it was.
  void SetPosition(ioSize position) override;

 private:
  explicit DataOutputString(std::string* str) : string_(str) {}

  std::string* string_;
  ioSize position_ = 0;
  ioPath filename_;
};

}  // namespace Vexlar::Core
