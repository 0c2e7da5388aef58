// main() for every test program: glog delivers each line to sinks (LogCapture) but writes
// neither log files nor stderr, so test output stays readable.

#include <glog/logging.h>
#include <gtest/gtest.h>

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
