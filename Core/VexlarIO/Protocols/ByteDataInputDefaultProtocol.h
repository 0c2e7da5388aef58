// SPDX-License-Identifier: MIT
// The transfer protocol that fills a whole request.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>

#include <cstdint>

namespace Vexlar::Core {

namespace detail {
class ReadAhead;  // the channel's reads of the library's own pipes
}  // namespace detail

// Repeats ReadRaw on its endpoint until the whole request has moved or a call reports failure, and
// returns the bytes of the successful calls. It also stops, as on a failure, when the endpoint
// reports success without moving a byte of a non-empty request or more bytes than it was asked
// for, so a misbehaving endpoint cannot keep it looping. A size of 0 still makes one call. Without
// an endpoint it logs an ERROR and returns 0. Holds no lock and no state besides the endpoint.
class VEXLAR_IO_API ByteDataInputDefaultProtocol : public virtual IByteDataInputProtocol {
 public:
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The endpoint to drive, or null to unbind; borrowed, never released or deleted.
  void SetByteDataInput(IByteDataInputEx* endpoint) override { endpoint_ = endpoint; }

 private:
  friend class detail::ReadAhead;  // asks which stream the protocol reads
  IByteDataInputEx* endpoint_ = nullptr;
};

}  // namespace Vexlar::Core
