// SPDX-License-Identifier: MIT
#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdlib>
#include <iostream>
#include <random>
#include <stdexcept>

#include "support/Fakes.h"

namespace {

using testing::ElementsAre;
using testing::StartsWith;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;
using vexlar_test::RecordingInput;
using vexlar_test::RecordingOutput;

// Takes ints so that values above 0x7F need no casts at the call. Zero bytes are kept too, where a
// C string literal would end at the first one.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes.push_back(static_cast<char>(value));
  return bytes;
}

// A reader over bytes held by the fixture, so the string outlives the stream.
class BitInputTest : public testing::Test {
 protected:
  // The input reads through a pointer to bytes_, so a second call changes the data under any
  // earlier reader; use one reader at a time. input_ stays in the fixture so that a test can ask
  // for its position and see how many bytes the reader has fetched.
  DataBitInput Over(std::string bytes) {
    bytes_ = std::move(bytes);
    input_ = DataInputString::Create(&bytes_);
    return DataBitInput(input_);
  }
  std::string bytes_;
  SP<IDataInput> input_;
};

TEST_F(BitInputTest, ReadsTheWorkedExample) {
  // The bits are 10110100 00111100. The first three are 101, which is 5; the next seven are 10100
  // from the first byte and 00 from the second, together 1010000 or 0x50. That leaves 111100
  // pending.
  DataBitInput reader = Over(Bytes({0xB4, 0x3C}));
  EXPECT_EQ(reader.BitsLeft(), 16u);
  EXPECT_EQ(reader.ReadBits(3), 5u);
  EXPECT_EQ(reader.BitsLeft(), 13u);
  EXPECT_EQ(reader.ReadBits(7), 0x50u);
  EXPECT_EQ(reader.BitsLeft(), 6u) << "six bits of the second byte pending";
  EXPECT_EQ(input_->GetPosition(), 2u);
}

TEST_F(BitInputTest, WholeBytesComeOutBigEndianWithoutReadAhead) {
  const std::string data = Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x42});
  const struct {
    ioSize count;
    uint64_t value;
  } kCases[] = {{8, 0x01}, {16, 0x0123}, {24, 0x012345}, {64, 0x0123456789ABCDEFull}};
  for (const auto& c : kCases) {
    DataBitInput reader = Over(data);
    EXPECT_EQ(reader.ReadBits(c.count), c.value) << c.count;
    EXPECT_EQ(input_->GetPosition(), c.count / 8) << "no byte fetched ahead";
    // BitsLeft counts what the input still holds: after 24 of the 72 bits, 8 * (9 - 3) = 48.
    EXPECT_EQ(reader.BitsLeft(), 8 * (data.size() - c.count / 8));
  }
}

TEST_F(BitInputTest, ByteBoundaryCases) {
  // Each case reads its widths in order over F0 0F AA; -1 stands for SkipBitsToNextByte.
  const struct {
    const char* name;
    std::vector<int> widths;
    std::vector<uint64_t> values;
    ioSize position_after;
  } kCases[] = {
      {"two nibbles end on the boundary", {4, 4}, {0xF, 0x0}, 1},
      {"zero bits at a boundary fetch nothing", {8, 0, 0}, {0xF0, 0, 0}, 1},
      {"a field crossing into the next byte", {6, 4}, {0x3C, 0x0}, 2},
      {"single bits", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 0}, 1},
      {"skip drops the rest of a byte", {3, -1, 8}, {7, 0, 0x0F}, 2},
      {"skip at a boundary skips nothing", {-1, 8, -1, 8}, {0, 0xF0, 0, 0x0F}, 2},
      {"a field spanning three bytes", {4, 16}, {0xF, 0x00FA}, 3},
      {"seven then seventeen", {7, 17}, {0x78, 0x0FAA}, 3},
  };
  for (const auto& c : kCases) {
    DataBitInput reader = Over(Bytes({0xF0, 0x0F, 0xAA}));
    for (size_t i = 0; i < c.widths.size(); ++i) {
      // A skip still uses up index i, so values carries an unused 0 in that place to keep the two
      // lists in step.
      if (c.widths[i] < 0) {
        reader.SkipBitsToNextByte();
        continue;
      }
      EXPECT_EQ(reader.ReadBits(c.widths[i]), c.values[i]) << c.name << ", field " << i;
    }
    EXPECT_EQ(input_->GetPosition(), c.position_after) << c.name;
  }
}

TEST_F(BitInputTest, ZeroBitsAtTheEndAreNoError) {
  // With no byte to fetch, a read of 0 bits must return before it touches the input.
  DataBitInput reader = Over("");
  EXPECT_EQ(reader.ReadBits(0), 0u);
  EXPECT_EQ(reader.BitsLeft(), 0u);
}

TEST_F(BitInputTest, RunningOutThrowsAnUntaggedIOExceptionAndLeavesNothingPending) {
  DataBitInput reader = Over(Bytes({0xAB}));
  EXPECT_EQ(reader.ReadBits(4), 0xAu);
  try {
    // The low nibble 0xB is still pending and is taken first; the missing byte is noticed only
    // after that, so the failed read has used those four bits up.
    reader.ReadBits(12);
    FAIL() << "no throw";
  } catch (const IOException& e) {
    EXPECT_EQ(boost::get_error_info<Vexlar::DescriptionInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<Vexlar::CallStackInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<SeekInfo>(e), nullptr);
    // The exception carries none of the tags checked above, yet it does carry the source file it
    // was thrown from.
    EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), "Core/VexlarIO/DataBitInput.cpp");
  }
  EXPECT_EQ(reader.BitsLeft(), 0u) << "the consumed low nibble is gone";
  // The input looks at the string itself, so bytes appended here become readable by the same
  // reader.
  bytes_ += Bytes({0xC3});
  EXPECT_EQ(reader.ReadBits(8), 0xC3u) << "a later read fetches afresh";
}

TEST_F(BitInputTest, RefusedCountsChangeNothing) {
  DataBitInput reader = Over(Bytes({0xB4, 0x3C}));
  // ReadBitsInt works within a single byte, so 9 bits can never be served, and the count is
  // refused before any fetch.
  EXPECT_THROW(reader.ReadBitsInt(9), IOException);
  EXPECT_EQ(input_->GetPosition(), 0u) << "nothing fetched";
  // Takes 10110 from 10110100, which is 0x16, and leaves 100 pending. That is why 4 bits are
  // refused next, why BitsLeft is 3 + 8 = 11, and why the later read of 3 bits gives 4.
  EXPECT_EQ(reader.ReadBits(5), 0x16u);
  EXPECT_THROW(reader.ReadBitsInt(4), IOException) << "only 3 bits pending";
  EXPECT_THROW(reader.ReadBits(65), IOException);
  EXPECT_EQ(reader.BitsLeft(), 11u);
  EXPECT_EQ(reader.ReadBitsInt(3), 4u);
  // Unlike ReadBits(0), this loads a byte when none is pending, even though it hands out no bits.
  EXPECT_EQ(reader.ReadBitsInt(0), 0u) << "fetches the next byte";
  EXPECT_EQ(input_->GetPosition(), 2u);
  EXPECT_EQ(reader.BitsLeft(), 8u);
  EXPECT_EQ(reader.ReadBitsInt(8), 0x3Cu);
}

TEST(DataBitInput, FetchesEachByteWithItsOwnOneByteRead) {
  SP<RecordingInput> input(new RecordingInput(std::string(9, '\x55')));
  DataBitInput reader(input);
  EXPECT_EQ(reader.ReadBits(64), 0x5555555555555555ull);
  EXPECT_EQ(reader.ReadBits(1), 0u);
  // 64 bits take eight bytes and the single bit takes the ninth, so there are nine reads of size 1
  // and no larger one.
  EXPECT_EQ(input->reads(), std::vector<ioSize>(9, 1));
}

TEST(DataBitInput, TheInputsOwnExceptionPassesThrough) {
  SP<RecordingInput> input(new RecordingInput(std::string(2, '\xFF')));
  DataBitInput reader(input);
  EXPECT_EQ(reader.ReadBits(3), 7u);
  input->ThrowOnNext(1);
  // Nine bits need the five pending ones and four from the next byte. The five are taken before
  // the fetch throws, while the second byte stays unread in the input.
  EXPECT_THROW(reader.ReadBits(9), std::runtime_error);
  EXPECT_EQ(reader.BitsLeft(), 8u) << "the five pending bits are gone; one byte is left";
}

TEST(DataBitInput, BitsLeftIsZeroForAnInputPastItsEnd) {
  SP<RecordingInput> input(new RecordingInput("ab"));
  DataBitInput reader(input);
  // The input holds 2 bytes, so an unsigned 2 - 5 would wrap to a huge count; the result must stop
  // at 0.
  input->SetPosition(5);
  EXPECT_EQ(reader.BitsLeft(), 0u);
}

TEST(BitStreams, NullStreamsAreRejectedAtConstruction) {
  try {
    // With parentheses in place of the braces, this line would declare a function and construct
    // nothing.
    DataBitInput reader{SP<IDataInput>()};
    ADD_FAILURE() << "no throw";
  } catch (const std::invalid_argument& e) {
    // Only the start is compared, up to and including the line break; whatever follows in the
    // message is left open.
    EXPECT_THAT(e.what(), StartsWith("DataBitInput: null input\n"));
  }
  try {
    DataBitOutput writer{SP<IDataOutput>()};
    ADD_FAILURE() << "no throw";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), StartsWith("DataBitOutput: null output\n"));
  }
}

class BitOutputTest : public testing::Test {
 protected:
  // Must stay declared before writer_: members are initialised in order of declaration, and the
  // writer is built from this output.
  SP<RecordingOutput> output_{new RecordingOutput};
  DataBitOutput writer_{output_};
};

TEST_F(BitOutputTest, WritesTheWorkedExampleAndReadsItBack) {
  // 5 in three bits is 101 and 80 in seven bits is 1010000. The first eight bits, 10110100, go out
  // as 0xB4 as soon as they are complete; the remaining 00 waits for Flush, which pads it with
  // zeros to 0x00.
  writer_.WriteBits(5, 3);
  EXPECT_TRUE(output_->writes().empty());
  writer_.WriteBits(80, 7);
  EXPECT_THAT(output_->writes(), ElementsAre(Bytes({0xB4})));
  writer_.Flush();
  EXPECT_THAT(output_->writes(), ElementsAre(Bytes({0xB4}), Bytes({0x00})));

  // Needs a named string that lives as long as the reader, since the input reads it through a
  // pointer.
  std::string written = output_->writes()[0] + output_->writes()[1];
  DataBitInput reader(DataInputString::Create(&written));
  EXPECT_EQ(reader.ReadBits(3), 5u);
  EXPECT_EQ(reader.ReadBits(7), 80u);
}

TEST_F(BitOutputTest, Cases) {
  // Each entry lists the Write calls one by one, so how the bytes are split into calls is checked
  // along with their values. Twelve bits of 0xFF are 0000 and then 11111111: 0x0F goes out at
  // once, and 1111 stays pending until Flush pads it to 0xF0.
  const struct {
    const char* name;
    std::function<void(DataBitOutput&)> steps;
    std::vector<std::string> writes;
  } kCases[] = {
      {"flush of a fresh writer", [](DataBitOutput& w) { w.Flush(); }, {}},
      {"zero bits", [](DataBitOutput& w) { w.WriteBits(0xFF, 0), w.Flush(); }, {}},
      {"one bit, flushed", [](DataBitOutput& w) { w.WriteBits(1, 1), w.Flush(); }, {Bytes({0x80})}},
      {"a whole byte goes out at once",
       [](DataBitOutput& w) { w.WriteBits(0xAB, 8); },
       {Bytes({0xAB})}},
      {"flush after an aligned byte",
       [](DataBitOutput& w) { w.WriteBits(0xAB, 8), w.Flush(); },
       {Bytes({0xAB})}},
      {"twelve bits of FF", [](DataBitOutput& w) { w.WriteBits(0xFF, 12); }, {Bytes({0x0F})}},
      {"twelve bits of FF, flushed",
       [](DataBitOutput& w) { w.WriteBits(0xFF, 12), w.Flush(); },
       {Bytes({0x0F}), Bytes({0xF0})}},
      {"forty bits: zeros, then the value",
       [](DataBitOutput& w) { w.WriteBits(0xC5, 40); },
       {Bytes({0}), Bytes({0}), Bytes({0}), Bytes({0}), Bytes({0xC5})}},
      {"only the low bits of the value count",
       [](DataBitOutput& w) { w.WriteBits(0xF1, 1), w.Flush(); },
       {Bytes({0x80})}},
      {"aligned data, byte by byte",
       [](DataBitOutput& w) {
         const uint8_t data[] = {1, 2, 3};
         w.WriteData(data, 3);
       },
       {Bytes({1}), Bytes({2}), Bytes({3})}},
      {"data straddling bytes",
       [](DataBitOutput& w) {
         const uint8_t zero = 0;
         // The bits are 1 and then eight zeros: 10000000 goes out as 0x80, and one zero bit stays
         // pending without being written.
         w.WriteBits(1, 1), w.WriteData(&zero, 1);
       },
       {Bytes({0x80})}},
      {"no data, from null",
       [](DataBitOutput& w) { w.WriteBits(1, 1), w.WriteData(nullptr, 0), w.Flush(); },
       {Bytes({0x80})}},
      {"data straddling bytes, flushed",
       [](DataBitOutput& w) {
         const uint8_t zero = 0;
         w.WriteBits(1, 1), w.WriteData(&zero, 1), w.Flush();
       },
       {Bytes({0x80}), Bytes({0x00})}},
  };
  for (const auto& c : kCases) {
    SP<RecordingOutput> output(new RecordingOutput);
    {
      // The inner block destroys the writer before the writes are compared. Bits still pending are
      // dropped then, so a caller who wants them must call Flush.
      DataBitOutput writer(output);
      c.steps(writer);
    }
    EXPECT_EQ(output->writes(), c.writes) << c.name << " (destroying the writer adds nothing)";
  }
}

TEST_F(BitOutputTest, AByteWhoseWriteThrewIsWrittenByTheNextNonEmptyCall) {
  output_->ThrowOnNext(1);
  // The byte is complete but could not be written, so the writer keeps it. It goes out ahead of
  // the new bit at the next call that has bits to write.
  EXPECT_THROW(writer_.WriteBits(0xAB, 8), std::runtime_error);
  writer_.WriteBits(1, 0);
  writer_.WriteData(nullptr, 0);
  writer_.Flush();
  EXPECT_TRUE(output_->writes().empty()) << "neither a count of 0 nor Flush retries it";
  writer_.WriteBits(1, 1);
  EXPECT_THAT(output_->writes(), ElementsAre(Bytes({0xAB})));
  // Only the new 1 bit is pending by now, padded to 0x80; the kept byte is not written twice.
  writer_.Flush();
  EXPECT_THAT(output_->writes(), ElementsAre(Bytes({0xAB}), Bytes({0x80})));
}

TEST_F(BitOutputTest, AFlushWhoseWriteThrewIsRetriedByData) {
  // Two one-bits padded by Flush make 11000000, or 0xC0. The writer keeps this padded byte when
  // the write fails, so the data that follows starts on a byte boundary and 0x5A goes out whole.
  writer_.WriteBits(3, 2);
  output_->ThrowOnNext(1);
  EXPECT_THROW(writer_.Flush(), std::runtime_error);
  const uint8_t byte = 0x5A;
  writer_.WriteData(&byte, 1);
  EXPECT_THAT(output_->writes(), ElementsAre(Bytes({0xC0}), Bytes({0x5A})));
}

// Off a byte boundary every byte of WriteData straddles two output bytes; taken from the string
// the output grows, each must still be the byte the string held when WriteData began.
TEST(DataBitOutput, WriteDataFromTheOutputsOwnStringOffAByteBoundary) {
  for (const ioSize lead : {ioSize{1}, ioSize{3}, ioSize{7}}) {
    std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    // Asks for no spare capacity, so that the first byte written is likely to move the string and
    // free the memory the source pointer refers to.
    text.shrink_to_fit();
    const std::string before = text;
    SP<IDataOutput> out = DataOutputString::Create(&text);
    // Starts at the end, so the writes append and the original 40 bytes stay in place as the front
    // of the expected text.
    out->SetPosition(text.size());
    {
      DataBitOutput writer(out);
      writer.WriteBits(0xFF, lead);
      writer.WriteData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      writer.Flush();
    }
    // The model: the lead one-bits, then every byte of the string as it was, then zero padding.
    std::vector<bool> bits(lead, true);
    for (const char byte : before) {
      // Highest bit first, the order in which the writer puts bits into a byte.
      for (int i = 7; i >= 0; --i) bits.push_back((static_cast<uint8_t>(byte) >> i) & 1);
    }
    while (bits.size() % 8 != 0) bits.push_back(false);
    // With a lead of 1 there are 1 + 40 * 8 = 321 bits, padded to 328. That adds 41 bytes to the
    // original 40.
    std::string expected = before;
    for (size_t i = 0; i < bits.size(); i += 8) {
      uint8_t byte = 0;
      for (size_t j = 0; j < 8; ++j) byte = static_cast<uint8_t>((byte << 1) | bits[i + j]);
      expected.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(text, expected) << lead << " lead bits";
  }
}

// The value of the count bits at offset in a big-endian bit string.
uint64_t FieldOf(const std::vector<bool>& bits, size_t offset, size_t count) {
  // Shifts the bits in from the right, first bit highest: 1, 0, 1 gives 1, 2, 5. A count of 0
  // gives 0. The caller must keep offset + count within bits, as the index is not checked, and
  // count at 64 or less, or the top bits are lost.
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value = (value << 1) | bits[offset + i];
  return value;
}

TEST(BitStreams, RandomFieldsRoundTripAndMatchAPlainBitString) {
  // Set VEXLAR_SEED to repeat a failed run. Base 0 lets strtoul take decimal, 0x hex or octal with
  // a leading 0.
  const char* from_env = std::getenv("VEXLAR_SEED");
  const uint32_t seed = from_env != nullptr
                            ? static_cast<uint32_t>(std::strtoul(from_env, nullptr, 0))
                            : std::random_device()();
  std::cout << "VEXLAR_SEED=" << seed << std::endl;
  SCOPED_TRACE("replay with VEXLAR_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  // Write random fields through the writer, building the expected bit string independently.
  std::string written;
  std::vector<bool> bits;
  {
    DataBitOutput writer(DataOutputString::Create(&written));
    for (int field = 0; field < 5000; ++field) {
      const ioSize count = std::uniform_int_distribution<int>(0, 8)(random);
      // All eight bits are random, also those above count, so the writer must ignore what lies
      // beyond the field.
      const uint8_t value = static_cast<uint8_t>(random());
      // Tests before it decrements, so the unsigned i runs from count - 1 down to 0 and the loop
      // is skipped for a count of 0.
      for (ioSize i = count; i-- > 0;) bits.push_back((value >> i) & 1);
      writer.WriteBits(value, count);
    }
    // Needed before the writer goes away, because its destructor would drop the last partial byte.
    writer.Flush();
  }
  while (bits.size() % 8 != 0) bits.push_back(false);
  // An ASSERT, so that the loop below cannot index past the end of bits when the sizes differ.
  ASSERT_EQ(written.size() * 8, bits.size());
  for (size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(static_cast<uint8_t>(written[i]), FieldOf(bits, 8 * i, 8)) << "byte " << i;
  }

  // Read the bytes back in fields of other random widths, checked against the bit string.
  DataBitInput reader(DataInputString::Create(&written));
  size_t offset = 0;
  for (;;) {
    const ioSize count = std::uniform_int_distribution<int>(0, 64)(random);
    // The first field that does not fit must throw, and it ends the test, since a failed read uses
    // up the pending bits and offset would no longer match. At the exact end a count of 0 still
    // fits and the loop draws again.
    if (offset + count > bits.size()) {
      EXPECT_THROW(reader.ReadBits(count), IOException);
      break;
    }
    ASSERT_EQ(reader.ReadBits(count), FieldOf(bits, offset, count)) << "at bit " << offset;
    offset += count;
    ASSERT_EQ(reader.BitsLeft(), bits.size() - offset);
  }
}

}  // namespace
