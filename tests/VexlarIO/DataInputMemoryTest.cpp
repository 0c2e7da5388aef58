// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/Exceptions.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/exception/get_error_info.hpp>

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

// Checks the stream that reads from a block of memory. The fixture wraps ten bytes whose values
// equal their indexes, so what a read returns also tells where it began. Most reads go through
// ReadChecked, which looks for stray writes as well. Unlike the file stream, this one refuses a
// seek past the end with an exception.
class DataInputMemoryTest : public testing::Test {
 protected:
  std::array<uint8_t, 10> block_{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Has to be declared after block_, since it is initialised with that array's address and goes on
  // reading from it.
  SP<IDataInput> stream_ = DataInputMemory::Create(block_.data(), block_.size());
};

// Reads count bytes into a buffer prefilled with a sentinel, checking nothing beyond the result
// was touched; returns the bytes read.
std::vector<uint8_t> ReadChecked(IDataInput& stream, ioSize count) {
  // Eight spare bytes catch an overrun, and the check starts at got, so a short read must leave
  // the rest alone: with count 100 and 6 bytes read, 102 bytes still hold 0xEE.
  std::vector<uint8_t> buffer(count + 8, 0xEE);
  const ioSize got = stream.Read(buffer.data(), count);
  EXPECT_LE(got, count);
  for (size_t i = got; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE) << "byte " << i;
  buffer.resize(got);
  return buffer;
}

TEST_F(DataInputMemoryTest, ReadsUpToTheEndThenNothing) {
  // The rows run in order on one stream, so each starts at the position the row before it left.
  const struct {
    ioSize count;
    std::vector<uint8_t> expected;
    ioSize position_after;
  } kSteps[] = {
      {4, {0, 1, 2, 3}, 4},
      {0, {}, 4},
      {100, {4, 5, 6, 7, 8, 9}, 10},
      {1, {}, 10},
  };
  for (const auto& step : kSteps) {
    EXPECT_EQ(ReadChecked(*stream_, step.count), step.expected) << "read of " << step.count;
    EXPECT_EQ(stream_->GetPosition(), step.position_after);
  }
}

TEST_F(DataInputMemoryTest, SeeksAnywhereUpToAndIncludingTheEnd) {
  EXPECT_EQ(stream_->GetSize(), 10u);
  stream_->SetPosition(7);
  EXPECT_EQ(ReadChecked(*stream_, 2), (std::vector<uint8_t>{7, 8}));
  stream_->SetPosition(10);
  EXPECT_EQ(stream_->GetPosition(), 10u);
  EXPECT_TRUE(ReadChecked(*stream_, 5).empty());
  stream_->SetPosition(0);
  EXPECT_EQ(ReadChecked(*stream_, 1), std::vector<uint8_t>{0});
}

TEST_F(DataInputMemoryTest, SeekPastTheEndThrowsAndKeepsThePosition) {
  stream_->SetPosition(3);
  // 11 is the smallest refused position, because 10, the end itself, is allowed. The two huge
  // values would expose a bounds check that wraps or compares as signed.
  for (const ioSize bad : {ioSize{11}, ioSize{1} << 63, ~ioSize{0}}) {
    try {
      stream_->SetPosition(bad);
      ADD_FAILURE() << "no throw for " << bad;
    } catch (const IOException& e) {
      ASSERT_NE(boost::get_error_info<SeekInfo>(e), nullptr);
      EXPECT_EQ(*boost::get_error_info<SeekInfo>(e), bad);
    }
    EXPECT_EQ(stream_->GetPosition(), 3u);
  }
  EXPECT_EQ(ReadChecked(*stream_, 1), std::vector<uint8_t>{3});
}

TEST_F(DataInputMemoryTest, ReadsTheBlockAsItIsAtEachCall) {
  EXPECT_EQ(ReadChecked(*stream_, 2), (std::vector<uint8_t>{0, 1}));
  // Changing a byte after the stream has begun reading rules out both a copy made at creation and
  // any read-ahead.
  block_[2] = 42;
  EXPECT_EQ(ReadChecked(*stream_, 1), std::vector<uint8_t>{42});
}

TEST_F(DataInputMemoryTest, HasNoFilename) { EXPECT_TRUE(stream_->GetFilename().empty()); }

TEST(DataInputMemory, AnEmptyBlockNeedsNoData) {
  SP<IDataInput> stream = DataInputMemory::Create(nullptr, 0);
  EXPECT_EQ(stream->GetSize(), 0u);
  stream->SetPosition(0);
  EXPECT_TRUE(ReadChecked(*stream, 16).empty());
  EXPECT_EQ(stream->Read(nullptr, 0), 0u) << "neither pointer is used";
  // With a size of zero, position 0 is both start and end, so 1 is already too far.
  EXPECT_THROW(stream->SetPosition(1), IOException);
}

TEST(DataInputMemory, StreamsOverOneBlockAreIndependent) {
  static const uint8_t kBlock[] = {10, 20, 30};
  SP<IDataInput> a = DataInputMemory::Create(kBlock, 3);
  SP<IDataInput> b = DataInputMemory::Create(kBlock, 3);
  EXPECT_EQ(ReadChecked(*a, 2), (std::vector<uint8_t>{10, 20}));
  EXPECT_EQ(ReadChecked(*b, 1), std::vector<uint8_t>{10});
  EXPECT_EQ(a->GetPosition(), 2u);
}

}  // namespace
