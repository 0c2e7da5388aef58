#include "VexlarIO/internal/Log.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace {

using vexlar_test::LogCapture;

// Sets FLAGS_minloglevel for one test and restores it afterwards.
class MinLogLevel {
 public:
  explicit MinLogLevel(int level) : saved_(FLAGS_minloglevel) { FLAGS_minloglevel = level; }
  ~MinLogLevel() { FLAGS_minloglevel = saved_; }

 private:
  int saved_;
};

int evaluations = 0;
int Counted() { return ++evaluations; }

TEST(VexlarLog, ReachesSinksExactlyAsPlainGlogDoes) {
  LogCapture capture;
  // clang-format off
  LOG(WARNING) << "pipe " << 7 << " moved " << 2.5;        const int plain_line = __LINE__;
  VEXLAR_LOG(WARNING) << "pipe " << 7 << " moved " << 2.5; const int ours_line = __LINE__;
  // clang-format on
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto& plain = lines[0];
  const auto& ours = lines[1];
  EXPECT_EQ(ours.severity, plain.severity);
  EXPECT_EQ(ours.file, plain.file);
  EXPECT_EQ(ours.base_file, plain.base_file);
  EXPECT_EQ(ours.text, plain.text);
  EXPECT_EQ(plain.line, plain_line);
  EXPECT_EQ(ours.line, ours_line);
  EXPECT_EQ(ours.text, "pipe 7 moved 2.5");
  EXPECT_EQ(ours.file, "tests/VexlarIO/LogTest.cpp") << "paths are relative to the tree";
}

TEST(VexlarLog, LogsEachSeverityAtItsLevel) {
  LogCapture capture;
  VEXLAR_LOG(INFO) << "i";
  VEXLAR_LOG(WARNING) << "w";
  VEXLAR_LOG(ERROR) << "e";
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].severity, google::GLOG_INFO);
  EXPECT_EQ(lines[1].severity, google::GLOG_WARNING);
  EXPECT_EQ(lines[2].severity, google::GLOG_ERROR);
}

TEST(VexlarLog, BuildsNoMessageBelowTheMinimumLevel) {
  const MinLogLevel warnings_and_up(google::GLOG_WARNING);
  LogCapture capture;
  evaluations = 0;
  VEXLAR_LOG(INFO) << "dropped " << Counted();
  EXPECT_EQ(evaluations, 0) << "the message of a dropped line must not be built";
  VEXLAR_LOG(WARNING) << "kept " << Counted();
  EXPECT_EQ(evaluations, 1);
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0].text, "kept 1");
}

TEST(VexlarLog, ActsAsOneStatementInsideAnIf) {
  LogCapture capture;
  bool took_else = false;
  if (evaluations < 0)
    VEXLAR_LOG(ERROR) << "never";
  else
    took_else = true;
  EXPECT_TRUE(took_else);
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
