// SPDX-License-Identifier: MIT
// The transfer protocol that makes one raw transfer.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>

#include <cstdint>

namespace Vexlar::Core {

namespace detail {
class ReadAhead;  // the channel's reads of the library's own pipes
}  // namespace detail

// Makes exactly one ReadRaw call on its endpoint and returns the count the endpoint stored, also
// when it reported failure (0 when it stored nothing). A count above the size asked is no count
// the caller could trust with its buffer: such a call counts as a failed transfer and gives 0, as
// the default protocol ignores it too. Without an endpoint it logs an ERROR and returns 0. Holds no
// lock and no state besides the endpoint.
class VEXLAR_IO_API ByteDataInputRawProtocol : public virtual IByteDataInputProtocol {
 public:
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The endpoint to drive, or null to unbind; borrowed, never released or deleted.
  void SetByteDataInput(IByteDataInputEx* endpoint) override { endpoint_ = endpoint; }

 private:
  friend class detail::ReadAhead;  // asks which stream the protocol reads
  IByteDataInputEx* endpoint_ = nullptr;
};

}  // namespace Vexlar::Core
