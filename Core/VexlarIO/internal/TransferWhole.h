// SPDX-License-Identifier: MIT
// The loop that both default protocols share. Internal.
#pragma once

#include <VexlarIO/Interfaces.h>

namespace Vexlar::Core::detail {

// Calls (endpoint->*raw)(buffer + total, remaining, &count) until size bytes have moved or a call
// reports failure, and returns the bytes of the successful calls. An endpoint that claims success
// without progress on a non-empty request, or with more than it was asked, ends the loop too.
template <class Endpoint, class Byte>
ioSize TransferWhole(Endpoint* endpoint, bool (Endpoint::*raw)(Byte*, ioSize, ioSize*),
                     Byte* buffer, ioSize size) {
  ioSize total = 0;
  ioSize remaining = size;
  do {
    ioSize count = 0;
    if (!(endpoint->*raw)(buffer + total, remaining, &count)) return total;
    if (count > remaining || (count == 0 && remaining != 0)) return total;
    total += count;
    remaining -= count;
  } while (remaining != 0);
  return total;
}

}  // namespace Vexlar::Core::detail
