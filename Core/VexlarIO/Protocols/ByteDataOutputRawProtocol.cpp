// SPDX-License-Identifier: MIT
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {

// Makes one WriteRaw call and reports its count, which starts at 0 so that an endpoint leaving it
// untouched reads as nothing written.
ioSize ByteDataOutputRawProtocol::Write(const uint8_t* buffer, ioSize size) {
  ioSize count = 0;
  if (endpoint_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  endpoint_->WriteRaw(buffer, size, &count);
  return count <= size ? count : 0;
}

}  // namespace Vexlar::Core
