// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputFF.h>

namespace Vexlar::Core {

// An input without bytes: Read returns 0 and leaves the buffer untouched, size and position are
// always 0, and seeks have no effect.
SP<IDataInput> DataInputFF::Create(const ioPath& path) {
  return SP<IDataInput>(new DataInputFF(path));
}

ioSize DataInputFF::Read(uint8_t*, ioSize) { return 0; }

const ioPath& DataInputFF::GetFilename() const { return filename_; }

ioSize DataInputFF::GetSize() const { return 0; }

ioSize DataInputFF::GetPosition() const { return 0; }

void DataInputFF::SetPosition(ioSize) {}

}  // namespace Vexlar::Core
