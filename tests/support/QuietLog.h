// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_QUIETLOG_H_
#define VEXLAR_TESTS_SUPPORT_QUIETLOG_H_

#include <glog/logging.h>

namespace vexlar_test {

// Keeps glog's INFO lines off (FLAGS_minloglevel at WARNING) while it lives, for storms and soaks
// that would otherwise spend most of their time formatting the streams' per-call lines. The flag
// is a plain global: make it before any thread of the test starts and drop it after all have
// ended.
class QuietLog {
 public:
  QuietLog() : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = google::GLOG_WARNING; }
  ~QuietLog() { FLAGS_minloglevel = saved_; }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  const int saved_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_QUIETLOG_H_
