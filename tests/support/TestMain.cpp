// SPDX-License-Identifier: MIT
// main() for every test program: glog delivers each line to sinks (LogCapture) but writes
// neither log files nor stderr, so test output stays readable.

#include <glog/logging.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define VEXLAR_TEST_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEXLAR_TEST_UNDER_TSAN 1
#endif
#endif

#ifdef VEXLAR_TEST_UNDER_TSAN
// glog stamps every line through mktime, whose tzset frees and copies glibc's saved TZ text under a
// lock inside glibc that ThreadSanitizer cannot see; two threads logging at once then look like a
// race in glibc. Only that glibc function is suppressed; nothing of the library is hidden.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n";
}
#endif

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // An empty base name is glog's way of switching a severity's log file off.
  for (google::LogSeverity severity = 0; severity < google::NUM_SEVERITIES; ++severity) {
    google::SetLogDestination(severity, "");
  }
  FLAGS_logtostderr = false;
  FLAGS_logtostdout = false;
  FLAGS_alsologtostderr = false;
  // FATAL still reaches stderr so a crash explains itself in the ctest log.
  google::SetStderrLogging(google::GLOG_FATAL);
  // Sinks only see lines at or above this level.
  FLAGS_minloglevel = 0;

  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  google::ShutdownGoogleLogging();
  return result;
}
