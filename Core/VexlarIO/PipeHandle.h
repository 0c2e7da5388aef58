// Pipe handles: the opaque pointer-sized values that stand for an open descriptor.
#pragma once

#include <cstdint>

namespace Vexlar::Core {

// A pipe handle designates an open descriptor of this process (a pipe, a FIFO, a socket, a
// terminal or a file): its value is the descriptor plus one, so that a null handle designates
// none. A stream built from a handle takes a duplicate of its own (close-on-exec) and closes only
// that; the descriptor behind the handle stays the caller's. A handle whose descriptor is not open
// gives the stream no descriptor (-1): its transfers then fail with the logged error.
inline void* PipeHandleFromDescriptor(int descriptor) {
  return descriptor < 0 ? nullptr : reinterpret_cast<void*>(static_cast<intptr_t>(descriptor) + 1);
}

// The descriptor that handle designates, or -1 for a null handle.
inline int DescriptorFromPipeHandle(void* handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

}  // namespace Vexlar::Core
