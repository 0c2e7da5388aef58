// SPDX-License-Identifier: MIT
#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/TransferWhole.h"

namespace Vexlar::Core {

// Hands ReadRaw as a member pointer to the transfer loop that output shares; the null check comes
// first because the loop works through the endpoint.
ioSize ByteDataInputDefaultProtocol::Read(uint8_t* buffer, ioSize size) {
  if (endpoint_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return detail::TransferWhole(endpoint_, &IByteDataInputEx::ReadRaw, buffer, size);
}

}  // namespace Vexlar::Core
