// SPDX-License-Identifier: MIT
#include <VexlarIO/DataOutputFF.h>

namespace Vexlar::Core {

// Discards output: Write answers 0 whatever size was asked, which a caller comparing counts sees
// as nothing taken, and the path is the only state.
SP<IDataOutput> DataOutputFF::Create(const ioPath& path) {
  return SP<IDataOutput>(new DataOutputFF(path));
}

ioSize DataOutputFF::Write(const uint8_t*, ioSize) { return 0; }

const ioPath& DataOutputFF::GetFilename() const { return filename_; }

ioSize DataOutputFF::GetSize() const { return 0; }

void DataOutputFF::SetSize(ioSize) {}

ioSize DataOutputFF::GetPosition() const { return 0; }

void DataOutputFF::SetPosition(ioSize) {}

}  // namespace Vexlar::Core
