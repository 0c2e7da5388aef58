// The library's logging helper: VEXLAR_LOG(INFO) << ... behaves exactly as glog's LOG(INFO) << ...
// except that a line below FLAGS_minloglevel, which glog would drop, or below the library's own
// threshold (SetLogThreshold), is never built, so the operands after << are not even evaluated.
// Internal to the library; never installed.
#pragma once

#include <VexlarIO/Export.h>
#include <glog/logging.h>

#include <atomic>

namespace Vexlar::Core::detail {

// The threshold behind SetLogThreshold and GetLogThreshold, always within GLOG_INFO..GLOG_FATAL.
// Exported only so that the check below reads the one variable from every binary that uses this
// header (the tests too); it is no part of the API.
extern VEXLAR_IO_API std::atomic<google::LogSeverity> log_threshold;

// One relaxed load: logging orders nothing else, and a line may follow the old threshold for as
// long as the new one takes to reach this thread.
inline bool LogIsOn(google::LogSeverity severity) {
  return severity >= log_threshold.load(std::memory_order_relaxed) && severity >= FLAGS_minloglevel;
}

}  // namespace Vexlar::Core::detail

// LOG_IF, so that a line that is built keeps the caller's __FILE__ and __LINE__.
#define VEXLAR_LOG(severity) \
  LOG_IF(severity, ::Vexlar::Core::detail::LogIsOn(::google::GLOG_##severity))
