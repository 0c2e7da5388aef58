// SPDX-License-Identifier: MIT
#include "support/LogCapture.h"

#include <utility>

namespace vexlar_test {

// Logging threads append to one vector and test threads read it, with a single mutex guarding both
// sides. send() stores a line and then signals the condition variable on which WaitFor() sleeps.
// Lines() and Texts() build their results under the lock and return copies, which stay valid while
// logging continues or after Clear().
LogCapture::LogCapture() { google::AddLogSink(this); }

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char* full_filename,
                      const char* base_filename, int line, const google::LogMessageTime& /*time*/,
                      const char* message, size_t message_len) {
  // The text is bounded by message_len, not by a terminating null. The copying happens before the
  // lock, so readers wait only for the push.
  LogLine entry{severity, full_filename, base_filename, line, std::string(message, message_len)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(entry));
  }
  line_added_.notify_all();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  texts.reserve(lines_.size());
  for (const LogLine& line : lines_) texts.push_back(line.text);
  return texts;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

bool LogCapture::WaitFor(std::function<bool(const std::vector<LogLine>&)> pred,
                         std::chrono::milliseconds deadline) const {
  // steady_clock: a wall-clock jump must neither end the wait early nor stretch it.
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::mutex> lock(mutex_);
  // The mutex is released while this sleeps, which lets send() append. At the deadline pred is
  // evaluated once more, and that result is returned.
  return line_added_.wait_until(lock, until, [&] { return pred(lines_); });
}

}  // namespace vexlar_test
