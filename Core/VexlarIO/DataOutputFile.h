// SPDX-License-Identifier: MIT
// Random-access output to a file on disk.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <cstdio>
#include <memory>

namespace Vexlar::Core {

// Writes a file through standard I/O (mode "wb", opened close-on-exec so that programs the process
// starts do not inherit it), every Write reaching the system before it returns. Every system
// failure is thrown as an IOException carrying only DescriptionInfo, the system's text for the
// error. Not safe for concurrent use; callers lock around each SetPosition and Write pair.
//
// Example:
//
//   Vexlar::SP<Vexlar::Core::IDataOutput> out =
//       Vexlar::Core::DataOutputFile::Create(Vexlar::ioPath("/tmp/greeting.txt"));  // truncates
//   static const uint8_t kText[] = {'h', 'i', '\n'};
//   out->Write(kText, sizeof kText);  // on disk when Write returns
//   out->SetPosition(0);
//   out->Write(kText, 1);  // overwrites the first byte
class VEXLAR_IO_API DataOutputFile final : public StreamObject<IDataOutput> {
 public:
  // Creates the directories leading to path, then creates the file or empties an existing one.
  // Throws the IOException when the file cannot be opened (no permission, a directory, a missing
  // directory that could not be made) or cannot be positioned; a file created before such a
  // failure stays on disk.
  static SP<IDataOutput> Create(const ioPath& path);

  // The handle's deleter: closes file unless it is null.
  static void Fclose(FILE* file);

  // Whether the file is open; always true for a stream that Create returned. The constructor is
  // private, so every stream that reaches a caller is open and held by an SP.
  bool Good() const { return file_ != nullptr; }

  // Writes size bytes at the position and hands them to the system; returns the count written.
  // Throws the IOException when the system fails (a full device, for one); the bytes may then be
  // partly written. A size of 0 does nothing and returns 0; buffer may then be null.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // The path exactly as given to Create.
  const ioPath& GetFilename() const override;
  // The file's length as written so far (including any SetSize), as the system reports it.
  ioSize GetSize() const override;
  // Truncates the file to size or extends it with zero bytes. A position beyond the new size is
  // pulled back to it; a position within it stays. Throws the IOException when the system refuses.
  void SetSize(ioSize size) override;
  // The file position; the largest ioSize if the system cannot tell it.
  ioSize GetPosition() const override;
  // Moves to position; past the end too, where the next Write leaves zero bytes in the gap.
  // Throws the IOException for a position the system rejects (2^63 or more), which stays as it was.
  void SetPosition(ioSize position) override;

 private:
  // Prepares the directories and opens, measures and rewinds the file; throws on failure.
  explicit DataOutputFile(const ioPath& path);

  ioPath filename_;
  std::shared_ptr<FILE> file_;
  ioSize size_ = 0;  // the length measured at opening: 0, since opening empties the file
};

}  // namespace Vexlar::Core
