#include <VexlarIO/LogThreshold.h>

#include <algorithm>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {

namespace detail {

std::atomic<google::LogSeverity> log_threshold{google::GLOG_INFO};

}  // namespace detail

void SetLogThreshold(google::LogSeverity severity) {
  detail::log_threshold.store(std::clamp(severity, google::GLOG_INFO, google::GLOG_FATAL),
                              std::memory_order_relaxed);
}

google::LogSeverity GetLogThreshold() {
  return detail::log_threshold.load(std::memory_order_relaxed);
}

}  // namespace Vexlar::Core
