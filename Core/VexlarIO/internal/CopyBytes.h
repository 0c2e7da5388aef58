// The byte copy of the memory and string streams. Internal.
#pragma once

#include <VexlarIO/Interfaces.h>

#include <cstdint>
#include <cstring>

namespace Vexlar::Core::detail {

// Copies count bytes. The bit reader and writer move one byte per call, so that case skips the
// library call; memcpy never sees zero bytes, whose pointers may be null.
inline void CopyBytes(uint8_t* to, const uint8_t* from, ioSize count) {
  if (count == 1) {
    *to = *from;
  } else if (count != 0) {
    std::memcpy(to, from, count);
  }
}

}  // namespace Vexlar::Core::detail
