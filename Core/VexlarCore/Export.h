// Marks the symbols that the VexlarCore shared library exports; everything else stays hidden.
#pragma once

#define VEXLAR_CORE_API __attribute__((visibility("default")))
