// The library's logging helper: VEXLAR_LOG(INFO) << ... behaves exactly as glog's LOG(INFO) << ...
// except that a line below FLAGS_minloglevel, which glog would drop, is never built, so the
// operands after << are not even evaluated. Internal to the library; never installed.
#pragma once

#include <glog/logging.h>

namespace Vexlar::Core::detail {

inline bool LogIsOn(google::LogSeverity severity) { return severity >= FLAGS_minloglevel; }

}  // namespace Vexlar::Core::detail

#define VEXLAR_LOG(severity) \
  LOG_IF(severity, ::Vexlar::Core::detail::LogIsOn(::google::GLOG_##severity))
