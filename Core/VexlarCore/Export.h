// SPDX-License-Identifier: MIT
// Marks the symbols that the VexlarCore shared library exports; everything else stays hidden. Every
// public header includes it first, so an older standard than C++17 stops at its first line.
#pragma once

#if __cplusplus < 201703L
#error "VexlarIO needs C++17 or later: compile with -std=c++17 or a later standard"
// The missing header ends the compilation here, before the headers fail on C++17 names.
#include <VexlarIO-needs-C++17>
#endif

#define VEXLAR_CORE_API __attribute__((visibility("default")))
