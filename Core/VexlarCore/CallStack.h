// SPDX-License-Identifier: MIT
// Call-stack text for error reports, and the per-thread scope records that it includes.
#pragma once

#include <VexlarCore/Export.h>

#include <string>

namespace Vexlar {

// Describes the calling thread's call stack: first its open StackDebugInfo scopes, innermost
// first, then one line per frame with the function name where the binary has symbols and the
// source file and line where it has debug information.
VEXLAR_CORE_API std::string GetCallStack();

namespace Core::StackDebugInfo {

// A scope record: while it lives, the calling thread's call-stack text names it. Records nest; each
// must be destroyed on the thread that made it, innermost first, which a local variable guarantees.
// The two strings are borrowed and must outlive the record (string literals in practice).
class VEXLAR_CORE_API Descr {
 public:
  // Names the scope with file and function until the record is destroyed.
  Descr(const char* file, const char* function);
  ~Descr();
  Descr(const Descr&) = delete;
  Descr& operator=(const Descr&) = delete;

  const char* file() const { return file_; }          // the file given at construction
  const char* function() const { return function_; }  // the function given at construction
  // The record this one is nested in, or null for the thread's outermost.
  const Descr* outer() const { return outer_; }

 private:
  const char* file_;
  const char* function_;
  const Descr* outer_;
};

}  // namespace Core::StackDebugInfo
}  // namespace Vexlar
