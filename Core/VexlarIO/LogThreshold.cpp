// SPDX-License-Identifier: MIT
#include <VexlarIO/LogThreshold.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {

namespace {

// Seen only through the two functions below, so the library exports no variable of its own.
std::atomic<int> log_threshold{google::GLOG_INFO};

}  // namespace

// One relaxed store and load: the threshold orders nothing else, and a line may follow the old
// value for as long as the new one takes to reach another thread.
void SetLogThreshold(int severity) {
  static_assert(std::is_same_v<google::LogSeverity, int>,
                "the exported functions keep glog's own signature");
  log_threshold.store(std::clamp(severity, int{google::GLOG_INFO}, int{google::GLOG_FATAL}),
                      std::memory_order_relaxed);
}

int GetLogThreshold() { return log_threshold.load(std::memory_order_relaxed); }

}  // namespace Vexlar::Core
