// SPDX-License-Identifier: MIT
// Behaviour that every random-access input stream shares, run over each implementation and over
// several read sizes.
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/Exceptions.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <functional>
#include <memory>
#include <string>

#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

// An input stream over given bytes, with whatever keeps those bytes alive while it is read.
struct InputUnderTest {
  // Declared before stream on purpose: members are destroyed in reverse order, so the stream goes
  // first, while the bytes or folder it was made from still exist.
  std::shared_ptr<const void> storage;
  SP<IDataInput> stream;
};

struct InputKind {
  const char* name;
  // Each call builds fresh storage and a new stream, so no test sees a position left behind by
  // another.
  std::function<InputUnderTest(const std::string& bytes)> make;
  // Memory and strings refuse a position past the end; a file, like the system, accepts it.
  bool refuses_seek_past_end;

  // GoogleTest finds this friend by argument-dependent lookup and prints the name in place of the
  // object's raw bytes.
  friend void PrintTo(const InputKind& kind, std::ostream* out) { *out << kind.name; }
};

const InputKind kInputKinds[] = {
    {"Memory",
     [](const std::string& bytes) {
       // The string lives on the heap so that its address and its data() stay put when the result
       // is returned. A short string held by value keeps its characters inside itself, and they
       // would move with it.
       auto copy = std::make_shared<const std::string>(bytes);
       return InputUnderTest{
           copy,
           DataInputMemory::Create(reinterpret_cast<const uint8_t*>(copy->data()), copy->size())};
     },
     true},
    {"File",
     [](const std::string& bytes) {
       auto dir = std::make_shared<const vexlar_test::TempDir>();
       // EXPECT rather than ASSERT, because ASSERT expands to a plain return, which does not
       // compile in a lambda that returns a value.
       EXPECT_TRUE(vexlar_test::WriteFile(dir->File("input"), bytes));
       return InputUnderTest{dir, DataInputFile::Create(dir->File("input"))};
     },
     false},
    {"String",
     [](const std::string& bytes) {
       auto copy = std::make_shared<const std::string>(bytes);
       return InputUnderTest{copy, DataInputString::Create(copy.get())};
     },
     true},
};

// Deterministic, so a test can call it again with the same size to get the expected bytes. Each
// byte is the top eight bits of the state, since the low bits of such a generator repeat after
// short periods.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 0x9E3779B9u;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

class InputStreamContract : public testing::TestWithParam<std::tuple<InputKind, ioSize>> {
 protected:
  InputUnderTest Make(const std::string& bytes) const {
    return std::get<0>(GetParam()).make(bytes);
  }
  ioSize chunk() const { return std::get<1>(GetParam()); }

  static std::string ReadString(IDataInput& stream, ioSize count) {
    std::string out(count, '\0');
    // Shrinks the buffer to the count that Read returned, so the length of the result is what
    // callers check.
    out.resize(stream.Read(reinterpret_cast<uint8_t*>(out.data()), count));
    return out;
  }
};

TEST_P(InputStreamContract, ReadsEveryByteInOrderThenReportsTheEnd) {
  // Empty, a single byte, one less than the largest read size, and a size that needs several reads
  // even at 4096.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{10000}}) {
    const std::string bytes = Pattern(size);
    InputUnderTest input = Make(bytes);
    ASSERT_EQ(input.stream->GetSize(), size);
    std::string all;
    for (;;) {
      // Cannot wrap below zero: each earlier piece was asserted to be no longer than what was
      // left.
      const ioSize left = size - all.size();
      const std::string piece = ReadString(*input.stream, chunk());
      // Short reads before the end are not allowed. With 10000 bytes and a read size of 4096 the
      // pieces are 4096, 4096, 1808 and then 0.
      ASSERT_EQ(piece.size(), std::min(chunk(), left)) << "at " << all.size();
      if (piece.empty()) break;
      all += piece;
      ASSERT_EQ(input.stream->GetPosition(), all.size());
    }
    EXPECT_EQ(all, bytes);
    EXPECT_TRUE(ReadString(*input.stream, chunk()).empty()) << "the end stays the end";
  }
}

TEST_P(InputStreamContract, ReadReachingPastTheEndReturnsTheRest) {
  const std::string bytes = Pattern(100);
  InputUnderTest input = Make(bytes);
  input.stream->SetPosition(97);
  // Three bytes remain at 97 and the smallest request is 1 + 3 = 4, so every read size reaches
  // past the end; substr clips its count in the same way.
  EXPECT_EQ(ReadString(*input.stream, chunk() + 3), bytes.substr(97, chunk() + 3));
  EXPECT_EQ(input.stream->GetPosition(), std::min<ioSize>(100, 97 + chunk() + 3));
}

TEST_P(InputStreamContract, SeekToTheEndThenReadGivesNothing) {
  const std::string bytes = Pattern(100);
  InputUnderTest input = Make(bytes);
  input.stream->SetPosition(100);
  EXPECT_EQ(input.stream->GetPosition(), 100u);
  EXPECT_TRUE(ReadString(*input.stream, chunk()).empty());
  // Having met the end must not stick: after seeking back, the stream delivers bytes again.
  input.stream->SetPosition(10);
  EXPECT_EQ(ReadString(*input.stream, chunk()), bytes.substr(10, chunk()));
}

TEST_P(InputStreamContract, SeekPastTheEndIsRefusedOrReadsNothing) {
  InputUnderTest input = Make(Pattern(100));
  // A start other than 0 lets the last check tell an untouched position from one that was reset.
  input.stream->SetPosition(40);
  if (!std::get<0>(GetParam()).refuses_seek_past_end) {
    input.stream->SetPosition(101);
    EXPECT_EQ(input.stream->GetPosition(), 101u);
    EXPECT_TRUE(ReadString(*input.stream, chunk()).empty());
    return;
  }
  try {
    input.stream->SetPosition(101);
    FAIL() << "no throw";
  } catch (const IOException& e) {
    // Must be an ASSERT, since the next line dereferences this pointer.
    ASSERT_NE(boost::get_error_info<SeekInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<SeekInfo>(e), 101u);
  }
  EXPECT_EQ(input.stream->GetPosition(), 40u);
}

TEST(InputStreams, AReadOfNothingIntoNullChangesNothing) {
  for (const InputKind& kind : kInputKinds) {
    InputUnderTest input = kind.make(Pattern(10));
    for (const ioSize position : {ioSize{0}, ioSize{4}, ioSize{10}}) {
      input.stream->SetPosition(position);
      EXPECT_EQ(input.stream->Read(nullptr, 0), 0u) << kind.name << " at " << position;
      EXPECT_EQ(input.stream->GetPosition(), position) << kind.name;
    }
    input.stream->SetPosition(4);
    uint8_t byte = 0;
    EXPECT_EQ(input.stream->Read(&byte, 1), 1u) << kind.name;
    // The cast matters where char is signed: a pattern byte of 128 or more would otherwise compare
    // as negative.
    EXPECT_EQ(byte, static_cast<uint8_t>(Pattern(10)[4])) << kind.name;
  }
}

// The streams that read storage the caller can also hand them as the destination.
struct InPlaceKind {
  const char* name;
  // The stream reads the caller's own string, not a copy, so that string must outlive it.
  std::function<SP<IDataInput>(std::string* storage)> make;
};

const InPlaceKind kInPlaceKinds[] = {
    {"Memory",
     [](std::string* storage) {
       return DataInputMemory::Create(reinterpret_cast<const uint8_t*>(storage->data()),
                                      storage->size());
     }},
    {"String", [](std::string* storage) { return DataInputString::Create(storage); }},
};

TEST(InputStreams, AReadIntoTheirOwnStorageDeliversTheBytesAsTheyWereBeforeTheCall) {
  // In each case destination + count is at most 40, so even the full request fits the storage.
  // Where the request passes the end, 14 bytes are asked for at 30 and 10 are read.
  const struct {
    const char* name;
    ioSize position;
    size_t destination;
    ioSize count;
  } kCases[] = {
      {"destination before the source, overlapping", 8, 3, 12},
      {"destination after the source, overlapping", 3, 8, 12},
      {"destination on the source", 5, 5, 10},
      {"destination right after the source", 0, 10, 10},
      {"one byte onto the next", 20, 21, 1},
      {"the whole block moved up by one", 0, 1, 39},
      {"reaching past the end: only the rest is read", 30, 26, 14},
      {"at the end: nothing is read", 40, 0, 8},
  };
  for (const InPlaceKind& kind : kInPlaceKinds) {
    for (const auto& c : kCases) {
      // Made anew for each case, because the read overwrites it.
      std::string storage = Pattern(40);
      SP<IDataInput> stream = kind.make(&storage);
      stream->SetPosition(c.position);
      // The model: take the source bytes first, then place them.
      const ioSize read = std::min<ioSize>(c.count, storage.size() - c.position);
      std::string expected = storage;
      // substr returns a copy, so overlap cannot disturb the model. A plain forward byte copy
      // would fail the case moved up by one, spreading byte 0 over the whole block.
      expected.replace(c.destination, read, storage.substr(c.position, read));

      EXPECT_EQ(stream->Read(reinterpret_cast<uint8_t*>(storage.data()) + c.destination, c.count),
                read)
          << kind.name << ": " << c.name;
      EXPECT_EQ(storage, expected) << kind.name << ": " << c.name;
      EXPECT_EQ(stream->GetPosition(), c.position + read) << kind.name << ": " << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllInputs, InputStreamContract,
                         testing::Combine(testing::ValuesIn(kInputKinds),
                                          testing::Values(1, 3, 64, 4096)),
                         [](const testing::TestParamInfo<InputStreamContract::ParamType>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, hence the form Memory_Chunk64.
                           return std::string(std::get<0>(info.param).name) + "_Chunk" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
