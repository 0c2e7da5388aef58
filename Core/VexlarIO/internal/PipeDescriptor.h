// Descriptor plumbing shared by the pipe streams. Internal.
#pragma once

#include <VexlarIO/PipeHandle.h>
#include <fcntl.h>

namespace Vexlar::Core::detail {

// A close-on-exec duplicate of the descriptor that handle designates, or -1 when it designates
// none: the stream closes only its own copy.
inline int DuplicateHandle(void* handle) {
  const int descriptor = DescriptorFromPipeHandle(handle);
  return descriptor < 0 ? -1 : fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
}

}  // namespace Vexlar::Core::detail
