// SPDX-License-Identifier: MIT
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <functional>
#include <string>

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

// The buffer is made count bytes long and then cut to what Read returned, so a short read gives a
// shorter string and a read at the end gives an empty one.
std::string ReadString(IDataInput& stream, ioSize count) {
  std::string out(count, '\0');
  out.resize(stream.Read(reinterpret_cast<uint8_t*>(out.data()), count));
  return out;
}

// The length comes from the string, not from a terminator, so zero bytes inside it are written
// too.
ioSize WriteString(IDataOutput& stream, const std::string& bytes) {
  return stream.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The position that a refused SetPosition reported, after checking it carried nothing else.
template <class Stream>
ioSize RefusedSeek(Stream& stream, ioSize position) {
  // Only IOException is handled; another type escapes and fails the test. The result is 0 both
  // when nothing was thrown and when the seek tag is absent, so callers must try nonzero
  // positions.
  try {
    stream.SetPosition(position);
  } catch (const IOException& e) {
    // get_error_info returns null for a tag the exception does not carry.
    EXPECT_EQ(boost::get_error_info<Vexlar::DescriptionInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<Vexlar::CallStackInfo>(e), nullptr);
    EXPECT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    const unsigned long long* seek = boost::get_error_info<SeekInfo>(e);
    return seek != nullptr ? *seek : 0;
  }
  ADD_FAILURE() << "no throw for " << position;
  return 0;
}

TEST(DataInputString, ReadsTheStringAsItIsAtEachCall) {
  std::string text = "hello";
  SP<IDataInput> in = DataInputString::Create(&text);
  in->SetPosition(2);
  EXPECT_EQ(ReadString(*in, 10), "llo");
  EXPECT_EQ(in->GetPosition(), 5u);
  EXPECT_EQ(ReadString(*in, 10), "");
  // Growing the string may move its characters to a new buffer, so the stream has to reach them
  // through the string object. It resumes at 5 and finds six more bytes.
  text += " world";
  EXPECT_EQ(in->GetSize(), 11u);
  EXPECT_EQ(ReadString(*in, 100), " world");
}

TEST(DataInputString, AnEmptyStringAcceptsOnlyPositionZero) {
  const std::string empty;
  SP<IDataInput> in = DataInputString::Create(&empty);
  EXPECT_EQ(in->GetSize(), 0u);
  EXPECT_EQ(ReadString(*in, 4), "");
  in->SetPosition(0);
  EXPECT_EQ(RefusedSeek(*in, 1), 1u);
  EXPECT_TRUE(in->GetFilename().empty());
}

TEST(DataInputString, RefusedSeekKeepsThePositionAndNamesItsSource) {
  const std::string text = "abc";
  SP<IDataInput> in = DataInputString::Create(&text);
  // A position equal to the size is valid and reads nothing; 4, one further, is the first to be
  // refused.
  in->SetPosition(3);
  EXPECT_EQ(ReadString(*in, 1), "");
  in->SetPosition(1);
  EXPECT_EQ(RefusedSeek(*in, 4), 4u);
  EXPECT_EQ(in->GetPosition(), 1u);
  try {
    in->SetPosition(~ioSize{0});
  } catch (const IOException& e) {
    // The recorded path starts at Core/, not at a build directory.
    EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), "Core/VexlarIO/DataInputString.cpp");
  }
}

TEST(DataInputString, AStringShortenedBelowThePositionReadsNothing) {
  std::string text = "abcdef";
  SP<IDataInput> in = DataInputString::Create(&text);
  in->SetPosition(5);
  // The position, 5, is now beyond the size, 2. An unsigned 2 - 5 would wrap to a huge remainder,
  // so Read has to compare before subtracting. The 0xEE fill shows that the buffer was left alone.
  text = "ab";
  uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(in->Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], 0xEE);
  EXPECT_EQ(in->GetPosition(), 5u);
  // 3 was valid for the old six characters but is past the current two.
  EXPECT_EQ(RefusedSeek(*in, 3), 3u) << "seeks follow the string's current size";
  in->SetPosition(1);
  EXPECT_EQ(ReadString(*in, 8), "b");
}

TEST(DataOutputString, OverwritesExtendsAndResizesInPlace) {
  std::string text = "abcd";
  SP<IDataOutput> out = DataOutputString::Create(&text);
  EXPECT_TRUE(text == "abcd") << "creating reads and changes nothing";
  // The rows run in order on one string and one stream, so each starts from the state the row
  // above left. Shrinking "axyz!" to 2 pulls the position back from 5 to 2, while growing to 4
  // adds two zero bytes and leaves the position at 2.
  const struct {
    const char* step;
    std::function<void()> action;
    // Values with zero bytes are built with an explicit length, since a plain literal would stop
    // at the first one. "ax\0" and "12" are separate literals because \012 would be read as a
    // single octal escape.
    std::string expected;
    ioSize position;
  } kSteps[] = {
      {"overwrite inside", [&] { out->SetPosition(1), WriteString(*out, "xyz"); }, "axyz", 4},
      {"append", [&] { EXPECT_EQ(WriteString(*out, "!"), 1u); }, "axyz!", 5},
      {"shrink", [&] { out->SetSize(2); }, "ax", 2},
      {"grow", [&] { out->SetSize(4); }, std::string("ax\0\0", 4), 2},
      {"cross the end", [&] { out->SetPosition(3), WriteString(*out, "12"); },
       std::string("ax\0"
                   "12",
                   5),
       5},
      {"empty write", [&] { EXPECT_EQ(WriteString(*out, ""), 0u); },
       std::string("ax\0"
                   "12",
                   5),
       5},
      {"empty write from null", [&] { EXPECT_EQ(out->Write(nullptr, 0), 0u); },
       std::string("ax\0"
                   "12",
                   5),
       5},
  };
  for (const auto& step : kSteps) {
    step.action();
    EXPECT_EQ(text, step.expected) << step.step;
    EXPECT_EQ(out->GetSize(), step.expected.size()) << step.step;
    EXPECT_EQ(out->GetPosition(), step.position) << step.step;
  }
  EXPECT_TRUE(out->GetFilename().empty());
}

TEST(DataOutputString, RefusedSeekKeepsThePosition) {
  std::string text = "ab";
  SP<IDataOutput> out = DataOutputString::Create(&text);
  out->SetPosition(2);
  EXPECT_EQ(RefusedSeek(*out, 3), 3u);
  EXPECT_EQ(out->GetPosition(), 2u);
}

TEST(DataOutputString, AStringShortenedBelowThePositionGetsAZeroGap) {
  std::string text = "abcdef";
  SP<IDataOutput> out = DataOutputString::Create(&text);
  out->SetPosition(5);
  text = "ab";
  // The write grows the string from 2 to 6 bytes: indexes 2 to 4 become zero and Z lands at 5.
  EXPECT_EQ(WriteString(*out, "Z"), 1u);
  EXPECT_EQ(text, std::string("ab\0\0\0Z", 6));
  EXPECT_EQ(out->GetPosition(), 6u);
}

TEST(DataOutputString, AnEmptyWriteFromNullStillFillsAGapTheCallerLeft) {
  std::string text = "abcdef";
  SP<IDataOutput> out = DataOutputString::Create(&text);
  out->SetPosition(4);
  text = "ab";
  // Even with no bytes to store, the string is grown to position + 0 = 4, which adds two zero
  // bytes. The null pointer is acceptable because the count is 0.
  EXPECT_EQ(out->Write(nullptr, 0), 0u);
  EXPECT_EQ(text, std::string("ab\0\0", 4));
  EXPECT_EQ(out->GetPosition(), 4u);
}

// What writing count bytes taken from text at source must make of text when written at position:
// the source copied aside first, then the plain steps of a write (grow with zero bytes, overwrite).
std::string AfterWrite(std::string text, ioSize position, size_t source, size_t count) {
  // text is a by-value copy, so working out the expectation leaves the string under test
  // untouched.
  const std::string taken = text.substr(source, count);
  // Growth only: a write that ends inside the string keeps its tail. Position 30 with 20 bytes
  // turns 40 characters into 50.
  if (text.size() < position + count) text.resize(position + count, '\0');
  text.replace(position, count, taken);
  return text;
}

// Writes from a string into itself, through each writer that copies into it: the stream's Write
// and the bit writer's WriteData at a byte boundary (one byte a Write, each growing the string).
TEST(DataOutputString, AWriteFromTheStringItselfWritesTheBytesAsTheyWereBeforeTheCall) {
  // In each row source + count stays within the string as it is after any shortening, or the
  // pointer would run past its end. The first row catches a plain forward copy: its seventh byte
  // comes from index 10, which by then holds the 'e' from index 4 instead of 'k'.
  const struct {
    const char* name;
    ioSize position;
    size_t shorten_to;  // the caller's own resize after positioning; 0 for none
    size_t source;
    size_t count;
  } kCases[] = {
      {"inside, source before the destination", 10, 0, 4, 12},
      {"inside, source after the destination", 4, 0, 10, 12},
      {"inside, onto itself", 7, 0, 7, 9},
      {"straddling the end, source apart", 30, 0, 2, 20},
      {"straddling the end, source overlapping", 30, 0, 25, 15},
      {"appending the whole string to itself", 40, 0, 0, 40},
      {"appending its own last byte", 40, 0, 39, 1},
      {"past a gap the caller made, the whole string", 40, 12, 0, 12},
      {"past a gap the caller made, part of it", 30, 20, 5, 15},
  };
  const struct {
    const char* name;
    // Receives a raw pointer into the very string the stream writes to, which a reallocation
    // during the call would leave dangling.
    std::function<void(const SP<IDataOutput>&, const uint8_t*, size_t)> write;
  } kWriters[] = {
      {"Write", [](const SP<IDataOutput>& out, const uint8_t* data,
                   size_t count) { EXPECT_EQ(out->Write(data, count), count); }},
      {"DataBitOutput::WriteData", [](const SP<IDataOutput>& out, const uint8_t* data,
                                      size_t count) { DataBitOutput(out).WriteData(data, count); }},
  };
  // Without spare capacity every growth moves the string; with it, growth zero-fills in place.
  for (const bool spare_capacity : {false, true}) {
    for (const auto& writer : kWriters) {
      for (const auto& c : kCases) {
        const std::string where = std::string(writer.name) + ", " + c.name +
                                  (spare_capacity ? ", spare capacity" : ", no spare capacity");
        // Forty characters, all different, so a byte copied from the wrong index shows up. The
        // positions in kCases rely on this length.
        std::string text = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
        // Far above the longest result, 80 bytes, so no case reallocates.
        if (spare_capacity) text.reserve(4096);
        SP<IDataOutput> out = DataOutputString::Create(&text);
        out->SetPosition(c.position);
        // Must follow SetPosition, which would refuse a position past the shortened end.
        if (c.shorten_to != 0) text.resize(c.shorten_to);
        // Computed before the write, while text still holds the source bytes.
        const std::string expected = AfterWrite(text, c.position, c.source, c.count);

        // data() is taken only now, after reserve and resize, so the pointer is valid when the
        // call begins.
        writer.write(out, reinterpret_cast<const uint8_t*>(text.data()) + c.source, c.count);
        EXPECT_EQ(text, expected) << where;
        EXPECT_EQ(out->GetPosition(), c.position + c.count) << where;
      }
    }
  }
}

TEST(DataOutputString, AWriteThatCannotFitChangesNothing) {
  std::string text = "abc";
  SP<IDataOutput> out = DataOutputString::Create(&text);
  out->SetPosition(1);
  const uint8_t byte = 0;
  // Position 1 plus the largest ioSize wraps to 0, so an unchecked sum would seem to fit. The
  // refusal must also come before the data is read, since only one byte stands behind the pointer.
  EXPECT_THROW(out->Write(&byte, ~ioSize{0}), std::length_error);
  EXPECT_THROW(out->SetSize(~ioSize{0}), std::length_error);
  EXPECT_EQ(text, "abc");
  EXPECT_EQ(out->GetPosition(), 1u);
}

TEST(StringStreams, ANullStringIsRejectedAtCreate) {
  // Takes create as a generic callable so that one body checks both stream classes.
  const auto check = [](auto create, const char* text) {
    try {
      create();
      ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument& e) {
      // The newline pins the message as the whole first line; the function name checked next may
      // come from the text after it.
      EXPECT_THAT(e.what(), StartsWith(std::string(text) + "\n"));
      EXPECT_THAT(e.what(), HasSubstr("Create"));
      // This cross-cast works only if the thrown object derives from both std::invalid_argument
      // and boost::exception.
      EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr) << "thrown the Boost way";
    }
  };
  check([] { DataInputString::Create(nullptr); }, "DataInputString: null string");
  check([] { DataOutputString::Create(nullptr); }, "DataOutputString: null string");
}

TEST(StringStreams, WhatTheOutputWritesTheInputReads) {
  std::string shared;
  SP<IDataOutput> out = DataOutputString::Create(&shared);
  SP<IDataInput> in = DataInputString::Create(&shared);
  // Each stream keeps its own position over the shared string: this moves the output to 6 while
  // the input is still at 0. The second write then fills 6 to 11, just where the input continues.
  WriteString(*out, "first ");
  EXPECT_EQ(ReadString(*in, 100), "first ");
  WriteString(*out, "second");
  EXPECT_EQ(ReadString(*in, 100), "second");
}

}  // namespace
