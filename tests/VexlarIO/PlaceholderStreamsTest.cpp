// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputFF.h>
#include <VexlarIO/DataOutputFF.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/TempDir.h"

namespace {

using Vexlar::ioPath;
using Vexlar::SP;
using namespace Vexlar::Core;

// The path lies in a directory that does not exist, and both streams must still come back from
// Create, report that path as their name and turn each transfer, resize or seek into a no-op.
TEST(PlaceholderStreams, CarryTheNameAndNeverTouchTheFile) {
  vexlar_test::TempDir dir;
  const std::string path = dir.File("sub/never created.bin");
  SP<IDataInput> in = DataInputFF::Create(path);
  SP<IDataOutput> out = DataOutputFF::Create(path);
  EXPECT_EQ(in->GetFilename().utf8string(), path);
  EXPECT_EQ(out->GetFilename().utf8string(), path);

  uint8_t buffer[100];
  // The fill value lets the checks on bytes 0 and 99 show that a Read returning 0 also left the
  // buffer alone.
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  EXPECT_EQ(in->Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(buffer[99], 0xEE);
  in->SetPosition(1000);
  EXPECT_EQ(in->GetPosition(), 0u);
  EXPECT_EQ(in->GetSize(), 0u);

  out->SetSize(10);
  EXPECT_EQ(out->Write(buffer, 5), 0u);
  out->SetPosition(1000);
  EXPECT_EQ(out->GetSize(), 0u);
  EXPECT_EQ(out->GetPosition(), 0u);

  // Creating the file would first need its parent directory, so checking "sub" covers both.
  EXPECT_FALSE(std::filesystem::exists(dir.File("sub")));
}

TEST(PlaceholderStreams, AnEmptyPathStaysEmpty) {
  EXPECT_TRUE(DataInputFF::Create(ioPath())->GetFilename().empty());
  EXPECT_TRUE(DataOutputFF::Create(ioPath())->GetFilename().empty());
}

TEST(PlaceholderStreams, PublicConstructorsBuildTheSameStream) {
  // These objects live on the stack and no SP holds them, so the count stays at 0.
  const DataInputFF in(ioPath("a/b"));
  const DataOutputFF out(ioPath("c"));
  EXPECT_EQ(in.GetFilename(), ioPath("a/b"));
  EXPECT_EQ(out.GetFilename(), ioPath("c"));
  EXPECT_EQ(in.GetRefCount(), 0u) << "only Create's result is counted";
}

}  // namespace
