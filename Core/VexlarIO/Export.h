// Marks the symbols that the VexlarIO shared library exports; everything else stays hidden.
#pragma once

#define VEXLAR_IO_API __attribute__((visibility("default")))
