// SPDX-License-Identifier: MIT
// The library's logging helper: VEXLAR_LOG(INFO) << ... behaves exactly as glog's LOG(INFO) << ...
// except that a line below FLAGS_minloglevel, which glog would drop, or below the library's own
// threshold (SetLogThreshold), is never built, so the operands after << are not even evaluated.
// Internal to the library; never installed.
#pragma once

#include <VexlarIO/LogThreshold.h>
#include <glog/logging.h>

namespace Vexlar::Core::detail {

// Asks the library's one threshold through its public function, so every binary that uses this
// header (the tests too) reads the same value and the library exports no variable for it. glog's
// own level is asked first, so a line that glog drops costs no call at all.
inline bool LogIsOn(google::LogSeverity severity) {
  return severity >= FLAGS_minloglevel && severity >= GetLogThreshold();
}

}  // namespace Vexlar::Core::detail

// LOG_IF, so that a line that is built keeps the caller's __FILE__ and __LINE__.
#define VEXLAR_LOG(severity) \
  LOG_IF(severity, ::Vexlar::Core::detail::LogIsOn(::google::GLOG_##severity))
