// SPDX-License-Identifier: MIT
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/TransferWhole.h"

namespace Vexlar::Core {

// Supplies WriteRaw as the step that TransferWhole repeats, so the stopping rules match those for
// input; a missing endpoint is turned away before the loop starts.
ioSize ByteDataOutputDefaultProtocol::Write(const uint8_t* buffer, ioSize size) {
  if (endpoint_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  return detail::TransferWhole(endpoint_, &IByteDataOutputEx::WriteRaw, buffer, size);
}

}  // namespace Vexlar::Core
