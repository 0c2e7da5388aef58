// Behaviour that every random-access input stream shares, run over each implementation and over
// several read sizes.
#include <functional>
#include <memory>
#include <string>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/Exceptions.h>

#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

// An input stream over given bytes, with whatever keeps those bytes alive while it is read.
struct InputUnderTest {
  std::shared_ptr<const void> storage;
  SP<IDataInput> stream;
};

struct InputKind {
  const char* name;
  std::function<InputUnderTest(const std::string& bytes)> make;
  // Memory and strings refuse a position past the end; a file, like the system, accepts it.
  bool refuses_seek_past_end;

  friend void PrintTo(const InputKind& kind, std::ostream* out) { *out << kind.name; }
};

const InputKind kInputKinds[] = {
    {"Memory",
     [](const std::string& bytes) {
       auto copy = std::make_shared<const std::string>(bytes);
       return InputUnderTest{
           copy, DataInputMemory::Create(reinterpret_cast<const uint8_t*>(copy->data()),
                                         copy->size())};
     },
     true},
    {"File",
     [](const std::string& bytes) {
       auto dir = std::make_shared<const vexlar_test::TempDir>();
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
  InputUnderTest Make(const std::string& bytes) const { return std::get<0>(GetParam()).make(bytes); }
  ioSize chunk() const { return std::get<1>(GetParam()); }

  static std::string ReadString(IDataInput& stream, ioSize count) {
    std::string out(count, '\0');
    out.resize(stream.Read(reinterpret_cast<uint8_t*>(out.data()), count));
    return out;
  }
};

TEST_P(InputStreamContract, ReadsEveryByteInOrderThenReportsTheEnd) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{10000}}) {
    const std::string bytes = Pattern(size);
    InputUnderTest input = Make(bytes);
    ASSERT_EQ(input.stream->GetSize(), size);
    std::string all;
    for (;;) {
      const ioSize left = size - all.size();
      const std::string piece = ReadString(*input.stream, chunk());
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
  EXPECT_EQ(ReadString(*input.stream, chunk() + 3), bytes.substr(97, chunk() + 3));
  EXPECT_EQ(input.stream->GetPosition(), std::min<ioSize>(100, 97 + chunk() + 3));
}

TEST_P(InputStreamContract, SeekToTheEndThenReadGivesNothing) {
  const std::string bytes = Pattern(100);
  InputUnderTest input = Make(bytes);
  input.stream->SetPosition(100);
  EXPECT_EQ(input.stream->GetPosition(), 100u);
  EXPECT_TRUE(ReadString(*input.stream, chunk()).empty());
  input.stream->SetPosition(10);
  EXPECT_EQ(ReadString(*input.stream, chunk()), bytes.substr(10, chunk()));
}

TEST_P(InputStreamContract, SeekPastTheEndIsRefusedOrReadsNothing) {
  InputUnderTest input = Make(Pattern(100));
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
    ASSERT_NE(boost::get_error_info<SeekInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<SeekInfo>(e), 101u);
  }
  EXPECT_EQ(input.stream->GetPosition(), 40u);
}

INSTANTIATE_TEST_SUITE_P(
    AllInputs, InputStreamContract,
    testing::Combine(testing::ValuesIn(kInputKinds), testing::Values(1, 3, 64, 4096)),
    [](const testing::TestParamInfo<InputStreamContract::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + "_Chunk" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
