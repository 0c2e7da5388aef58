// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_LOGCAPTURE_H_
#define VEXLAR_TESTS_SUPPORT_LOGCAPTURE_H_

#include <glog/logging.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexlar_test {

// One log line as glog handed it to a sink.
struct LogLine {
  google::LogSeverity severity;
  // The file name exactly as glog passes it to a sink, i.e. the logging site's __FILE__; the
  // build maps the source root away, so inside the tree this is relative (tests/...).
  std::string file;
  // What follows the last '/' of `file`.
  std::string base_file;
  int line;
  // The message without glog's prefix or trailing newline.
  std::string text;
};

// Records every glog line sent in the process while it is alive, from any thread.
//
// Lines below FLAGS_minloglevel never reach sinks; the test main sets it to 0 so nothing is lost.
// Only lines logged in this process are seen: a forked child logs into its own copy.
class LogCapture : public google::LogSink {
 public:
  // Registers with glog at once, so lines logged after construction are captured.
  LogCapture();
  // Unregisters; glog's own locking guarantees no send() is still running when this returns.
  ~LogCapture() override;

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Called by glog with its logging lock held; never call it directly.
  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename,
            int line, const google::LogMessageTime& time, const char* message,
            size_t message_len) override;
  // Keeps glog's other (deprecated) overload visible so overriding one does not hide it.
  using google::LogSink::send;

  // A copy of the lines captured so far, oldest first.
  std::vector<LogLine> Lines() const;
  // Only the texts of Lines(), for matching with gmock.
  std::vector<std::string> Texts() const;
  // Forgets every line captured so far.
  void Clear();

  // Blocks until pred holds for the captured lines or `deadline` has passed, and returns whether
  // it held. pred is checked at once, then after every new line, under the capture's lock: it
  // must not log or call this object, or the logging thread and this one deadlock.
  bool WaitFor(std::function<bool(const std::vector<LogLine>&)> pred,
               std::chrono::milliseconds deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable line_added_;
  std::vector<LogLine> lines_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_LOGCAPTURE_H_
