// SPDX-License-Identifier: MIT
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {

// Judges one ReadRaw call by its stored count alone: for a size of 4, a stored 3 returns 3 and a
// stored 6 returns 0.
ioSize ByteDataInputRawProtocol::Read(uint8_t* buffer, ioSize size) {
  ioSize count = 0;
  if (endpoint_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  endpoint_->ReadRaw(buffer, size, &count);
  return count <= size ? count : 0;
}

}  // namespace Vexlar::Core
