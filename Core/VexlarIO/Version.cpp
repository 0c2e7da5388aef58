// SPDX-License-Identifier: MIT
#include <VexlarIO/Version.h>

namespace Vexlar::Core {

// The library's own copy of the header's string, fixed when the library was compiled.
const char* GetVersionString() { return VEXLARIO_VERSION_STRING; }

}  // namespace Vexlar::Core
