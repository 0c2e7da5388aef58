// SPDX-License-Identifier: MIT
// Placeholder streams that carry only a file name.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>

namespace Vexlar::Core {

// An output that stores nothing and reports a file name, for passing a name where a stream is
// expected. It never touches the file system, and no operation fails.
class VEXLAR_IO_API DataOutputFF final : public StreamObject<IDataOutput> {
 public:
  // A placeholder that reports path, held by the SP it returns.
  static SP<IDataOutput> Create(const ioPath& path);
  // Public so a placeholder can also be built in place; only Create's result is reference-counted.
  explicit DataOutputFF(const ioPath& path) : filename_(path) {}

  // Takes no byte: returns 0.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // The path given at creation.
  const ioPath& GetFilename() const override;
  // Always 0.
  ioSize GetSize() const override;
  // Does nothing.
  void SetSize(ioSize size) override;
  // Always 0.
  ioSize GetPosition() const override;
  // Accepts any position and does nothing.
  void SetPosition(ioSize position) override;

 private:
  ioPath filename_;
};

}  // namespace Vexlar::Core
