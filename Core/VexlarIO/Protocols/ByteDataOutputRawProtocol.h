// SPDX-License-Identifier: MIT
// The transfer protocol that makes one raw transfer.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>

#include <cstdint>

namespace Vexlar::Core {

// Makes exactly one WriteRaw call on its endpoint and returns the count the endpoint stored, also
// when it reported failure (0 when it stored nothing). A count above the size asked is no count
// the caller could trust with its buffer: such a call counts as a failed transfer and gives 0, as
// the default protocol ignores it too. Without an endpoint it logs an ERROR and returns 0. Holds no
// lock and no state besides the endpoint.
class VEXLAR_IO_API ByteDataOutputRawProtocol : public virtual IByteDataOutputProtocol {
 public:
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // The endpoint to drive, or null to unbind; borrowed, never released or deleted.
  void SetByteDataOutput(IByteDataOutputEx* endpoint) override { endpoint_ = endpoint; }

 private:
  IByteDataOutputEx* endpoint_ = nullptr;
};

}  // namespace Vexlar::Core
