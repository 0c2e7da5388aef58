// SPDX-License-Identifier: MIT
// The byte copy of the memory and string streams. Internal.
#pragma once

#include <VexlarIO/Interfaces.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace Vexlar::Core::detail {

// Copies count bytes as if from a copy of the source taken first: a caller's buffer may overlap
// the stream's storage. The bit reader and writer move one byte per call, so that case skips the
// library call; memmove never sees zero bytes, whose pointers may be null.
inline void CopyBytes(uint8_t* to, const uint8_t* from, ioSize count) {
  if (count == 1) {
    *to = *from;
  } else if (count != 0) {
    std::memmove(to, from, count);
  }
}

// Whether the count bytes at from share a byte with the length bytes at storage. std::less gives
// a total order even to pointers into different objects, where < does not.
inline bool Overlaps(const uint8_t* from, ioSize count, const uint8_t* storage, ioSize length) {
  const std::less<const uint8_t*> before;
  return count != 0 && length != 0 && before(from, storage + length) &&
         before(storage, from + count);
}

}  // namespace Vexlar::Core::detail
