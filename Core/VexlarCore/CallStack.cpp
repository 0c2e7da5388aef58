// SPDX-License-Identifier: MIT
#include <VexlarCore/CallStack.h>

#include <boost/stacktrace.hpp>
#include <sstream>

namespace Vexlar {
namespace Core::StackDebugInfo {
namespace {

// The innermost open scope of this thread; each record links to the one it encloses.
thread_local const Descr* innermost = nullptr;

}  // namespace

Descr::Descr(const char* file, const char* function)
    : file_(file), function_(function), outer_(innermost) {
  innermost = this;
}

Descr::~Descr() { innermost = outer_; }

}  // namespace Core::StackDebugInfo

std::string GetCallStack() {
  std::ostringstream text;
  using Core::StackDebugInfo::innermost;
  if (innermost != nullptr) {
    text << "Scopes:\n";
    for (const auto* scope = innermost; scope != nullptr; scope = scope->outer()) {
      text << "  " << scope->function() << " (" << scope->file() << ")\n";
    }
  }
  // Skip this function's own frame; the caller's frame comes first.
  text << "Stack:\n" << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  return text.str();
}

}  // namespace Vexlar
