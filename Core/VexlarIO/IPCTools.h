// SPDX-License-Identifier: MIT
// Unique names for temporary files and named pipes.
//
// Example:
//
//   #include <sys/stat.h>
//
//   #include <cstdio>
//
//   const std::string fifo = Vexlar::Core::GeneratePipeName();
//   if (mkfifo(fifo.c_str(), 0600) != 0) perror("mkfifo");  // the caller creates it...
//   std::remove(fifo.c_str());                              // ...and removes it afterwards
#pragma once

#include <VexlarIO/Export.h>

#include <string>

namespace Vexlar::Core {

// A path in the system's temporary directory that names nothing at the moment of the call. Its
// last component starts with (as much as the system keeps of) a fresh random UUID, followed by the
// system's own unique suffix, so names drawn at once in several threads or processes differ.
// Creates nothing: the caller creates the file or FIFO (mkfifo fails on a name taken meanwhile).
// Seeds a new random generator on every call, so it suits the occasional name, not a tight loop.
// Throws a CoreException carrying DescriptionInfo "Failed to generate temp name" and
// CallStackInfo when the system supplies no name. Safe to call from any thread.
VEXLAR_IO_API std::string GenerateTempFileName();

// Exactly what GenerateTempFileName returns, for a FIFO.
VEXLAR_IO_API std::string GeneratePipeName();

}  // namespace Vexlar::Core
