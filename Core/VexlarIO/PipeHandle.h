// SPDX-License-Identifier: MIT
// Pipe handles: the opaque pointer-sized values that stand for an open descriptor.
#pragma once

#include <VexlarIO/Export.h>  // for its check of the language standard

#include <climits>
#include <cstdint>

namespace Vexlar::Core {

// A pipe handle designates an open descriptor of this process (a pipe, a FIFO, a socket, a
// terminal or a file): its value is the descriptor plus one, so that a null handle designates
// none. A stream built from a handle takes a duplicate of its own (close-on-exec) and closes only
// that; the descriptor behind the handle stays the caller's. A handle whose descriptor is not open
// gives the stream no descriptor (-1): its transfers then fail with the logged error. So does a
// handle whose value stands for no descriptor number at all (below 0 or above INT_MAX once the
// one is taken off): it is never cut down to a number that might be open.
inline void* PipeHandleFromDescriptor(int descriptor) {
  return descriptor < 0 ? nullptr : reinterpret_cast<void*>(static_cast<intptr_t>(descriptor) + 1);
}

// The descriptor that handle designates, or -1 for a null handle and for a value that does not
// fit a descriptor.
inline int DescriptorFromPipeHandle(void* handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value - 1 > static_cast<uintptr_t>(INT_MAX)) return -1;
  return static_cast<int>(value - 1);
}

}  // namespace Vexlar::Core
