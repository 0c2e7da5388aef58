// SPDX-License-Identifier: MIT
// Random-access input over a file on disk.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>
#include <cstdio>

namespace Vexlar::Core {

// Reads a file through standard I/O (mode "rb", opened close-on-exec so that programs the process
// starts do not inherit it). The size is measured once, at opening: a file that grows or shrinks
// later keeps its old GetSize while Read sees the current content, including bytes appended after
// an earlier Read reached the end. Not safe for concurrent use; callers lock around each
// SetPosition and Read pair.
//
// Example:
//
//   #include <vector>
//
//   Vexlar::SP<Vexlar::Core::IDataInput> in =
//       Vexlar::Core::DataInputFile::Create(Vexlar::ioPath("/etc/hostname"));  // or IOException
//   std::vector<uint8_t> bytes(in->GetSize());
//   const Vexlar::ioSize got = in->Read(bytes.data(), bytes.size());  // the whole file
class VEXLAR_IO_API DataInputFile final : public StreamObject<IDataInput> {
 public:
  // Opens path for reading. Throws an IOException carrying FilenameInfo (the path),
  // DescriptionInfo "Can not open file for reading", DetailsInfo (the system's error text) and
  // CallStackInfo when the file cannot be opened, including when path names a directory (EISDIR).
  static SP<IDataInput> Create(const ioPath& path);

  // Whether the file is open; always true for a stream that Create returned. The constructor is
  // private, so every stream that reaches a caller is open and held by an SP.
  bool Good() const { return file_ != nullptr; }

  // Reads up to size bytes at the position. Fewer at the end of the file, 0 at or past it; a
  // system read error also shows only as a short count. A size of 0 reads nothing and buffer may
  // then be null. Never throws.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The path exactly as given to Create.
  const ioPath& GetFilename() const override;
  // The file's length when it was opened.
  ioSize GetSize() const override;
  // The file position; the largest ioSize if the system cannot tell it.
  ioSize GetPosition() const override;
  // Moves to position, past the end too (a Read there returns 0). A position the system rejects
  // (2^63 or more) is ignored and the position stays where it was. Never throws.
  void SetPosition(ioSize position) override;

 private:
  // Opens the file; a failure leaves the stream !Good() with errno telling why.
  explicit DataInputFile(const ioPath& path);
  ~DataInputFile() override;

  ioPath filename_;
  FILE* file_ = nullptr;
  ioSize size_ = 0;
};

}  // namespace Vexlar::Core
