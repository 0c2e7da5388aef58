// SPDX-License-Identifier: MIT
#include <VexlarCore/ioPath.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/TempDir.h"

namespace {

using Vexlar::ioPath;

TEST(ioPath, DefaultIsEmpty) {
  EXPECT_TRUE(ioPath().empty());
  EXPECT_EQ(ioPath().utf8string(), "");
  // The cast picks the const char* constructor; a null pointer must give the empty path and not
  // fail.
  EXPECT_EQ(ioPath(static_cast<const char*>(nullptr)), ioPath());
}

TEST(ioPath, EveryConstructorKeepsTheUtf8Text) {
  // Mixes two-byte and three-byte UTF-8 characters with spaces, so a conversion through a narrower
  // character set would lose text.
  const std::string text = "/tmp/Grüße an 日本/file name.bin";
  EXPECT_EQ(ioPath(text).utf8string(), text);
  EXPECT_EQ(ioPath(text.c_str()).utf8string(), text);
  EXPECT_EQ(ioPath(std::filesystem::path(text)).utf8string(), text);
  EXPECT_FALSE(ioPath(text).empty());
}

TEST(ioPath, ParentPath) {
  // A trailing slash counts as an empty last part, so the parent of /a/b/ is /a/b. A top-level
  // name stops at the root, and a bare name or an empty path has an empty parent.
  const struct {
    const char* path;
    const char* parent;
  } kCases[] = {
      {"/a/b/c.txt", "/a/b"}, {"a/b", "a"},   {"/a", "/"}, {"file", ""}, {"", ""},
      {"/a/b/", "/a/b"},      {"/ä/ö", "/ä"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ioPath(c.path).parent_path().utf8string(), c.parent) << c.path;
  }
}

TEST(ioPath, ComparesAsText) {
  EXPECT_EQ(ioPath("a/b"), ioPath(std::string("a/b")));
  EXPECT_NE(ioPath("a/b"), ioPath("a/c"));
  EXPECT_LT(ioPath("a/b"), ioPath("a/c"));
  EXPECT_FALSE(ioPath("a/c") < ioPath("a/b"));
}

TEST(ioPath, CreateDirectoriesMakesEveryMissingLevel) {
  vexlar_test::TempDir dir;
  const ioPath deep(dir.File("x/y z/ü"));
  EXPECT_TRUE(ioPath::create_directories(deep));
  EXPECT_TRUE(std::filesystem::is_directory(deep.utf8string()));
  // Differs from std::filesystem::create_directories, which returns false when it had nothing to
  // create; here true means that the directory is there.
  EXPECT_TRUE(ioPath::create_directories(deep)) << "an existing directory is fine";
}

TEST(ioPath, CreateDirectoriesReportsFailureWithoutThrowing) {
  vexlar_test::TempDir dir;
  // The temporary stream closes at the end of this statement, so the file exists before the calls
  // below.
  std::ofstream(dir.File("plain")) << "a file, not a directory";
  // Three ways to fail, each reported as false: a parent that is a plain file, a target that is
  // itself a plain file, and an empty path.
  EXPECT_FALSE(ioPath::create_directories(ioPath(dir.File("plain/sub"))));
  EXPECT_FALSE(ioPath::create_directories(ioPath(dir.File("plain"))));
  EXPECT_FALSE(ioPath::create_directories(ioPath()));
}

}  // namespace
