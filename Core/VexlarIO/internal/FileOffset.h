// SPDX-License-Identifier: MIT
// Conversions between stream positions and the system's signed file offsets. Internal.
#pragma once

#include <VexlarIO/Interfaces.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace Vexlar::Core::detail {

// fseeko to position from the start of file. A position beyond the largest offset fails as the
// system fails an invalid offset (EINVAL) instead of wrapping to a negative one.
inline int SeekTo(FILE* file, ioSize position) {
  if (position > static_cast<ioSize>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    return -1;
  }
  return fseeko(file, static_cast<off_t>(position), SEEK_SET);
}

// ftello of file as an ioSize: a failure (-1) becomes the largest ioSize.
inline ioSize TellOf(FILE* file) { return static_cast<ioSize>(ftello(file)); }

}  // namespace Vexlar::Core::detail
