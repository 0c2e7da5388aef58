// SPDX-License-Identifier: MIT
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/Exceptions.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar;
using namespace Vexlar::Core;

// Checks file-backed output streams by writing through IDataOutput and then looking at the file on
// disk while the stream is still open. WriteString feeds text to a stream and returns the count
// Write reports. DescriptionOfThrow turns a failure into a string, so error tests can compare it
// with the strerror text of the errno they expect. Several tests provoke that failure with special
// files, permissions or a child process.
ioSize WriteString(IDataOutput& stream, const std::string& bytes) {
  return stream.Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The description of the IOException that body threw, which must carry no other tag and come
// from a member of DataOutputFile.
template <class Body>
std::string DescriptionOfThrow(Body body) {
  try {
    body();
  } catch (const IOException& e) {
    // These tags must be absent, in contrast to a failed open for reading, which carries filename,
    // details and call stack. Here the system's error text is itself the description.
    EXPECT_EQ(boost::get_error_info<FilenameInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<DetailsInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<CallStackInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<SeekInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<SystemErrorCodeInfo>(e), nullptr);
    const char* const* file = boost::get_error_info<boost::throw_file>(e);
    EXPECT_TRUE(file != nullptr && std::string(*file) == "Core/VexlarIO/DataOutputFile.cpp");
    const char* const* function = boost::get_error_info<boost::throw_function>(e);
    EXPECT_TRUE(function != nullptr && std::strstr(*function, "DataOutputFile::") != nullptr);
    const std::string* description = boost::get_error_info<DescriptionInfo>(e);
    return description != nullptr ? *description : "(no description)";
  }
  // Neither this nor "(no description)" is a strerror text, so a missing exception fails the
  // caller's comparison with a readable message.
  return "(no throw)";
}

class DataOutputFileTest : public testing::Test {
 protected:
  vexlar_test::TempDir dir_;
};

TEST_F(DataOutputFileTest, CreatesTheMissingDirectoriesAndAnEmptyFile) {
  // Three parent directories are missing, one with a space and one with a non-ASCII letter in its
  // name.
  const std::string path = dir_.File("a/b c/ü/out.bin");
  SP<IDataOutput> file = DataOutputFile::Create(path);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(file->GetPosition(), 0u);
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(file->GetFilename().utf8string(), path);
}

TEST_F(DataOutputFileTest, EmptiesAnExistingFile) {
  const std::string path = dir_.File("old");
  ASSERT_TRUE(vexlar_test::WriteFile(path, std::string(100, 'x')));
  SP<IDataOutput> file = DataOutputFile::Create(path);
  // Creating the stream is enough to drop the 100 old bytes; no write is needed.
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(vexlar_test::ReadFile(path), "");
}

TEST_F(DataOutputFileTest, EveryWriteIsOnDiskWhenItReturns) {
  const std::string path = dir_.File("out");
  SP<IDataOutput> file = DataOutputFile::Create(path);
  EXPECT_EQ(WriteString(*file, "0123456789"), 10u);
  EXPECT_EQ(file->GetPosition(), 10u);
  // ReadFile goes by the path and not through the stream, so bytes still held in a buffer of the
  // stream would be missing here.
  EXPECT_EQ(vexlar_test::ReadFile(path), "0123456789");
  EXPECT_EQ(file->GetSize(), 10u) << "the length written so far";
}

TEST_F(DataOutputFileTest, AWritePastTheEndLeavesZerosInTheGap) {
  const std::string path = dir_.File("gap");
  SP<IDataOutput> file = DataOutputFile::Create(path);
  WriteString(*file, "0123456789");
  file->SetPosition(20);
  EXPECT_EQ(file->GetSize(), 10u) << "seeking alone does not lengthen the file";
  // One byte at position 20 makes the size 21, and offsets 10 to 19 read as zeros. The later write
  // at 2 replaces two bytes in place and leaves the size alone.
  WriteString(*file, "!");
  EXPECT_EQ(vexlar_test::ReadFile(path), "0123456789" + std::string(10, '\0') + "!");
  EXPECT_EQ(file->GetSize(), 21u);
  file->SetPosition(2);
  WriteString(*file, "ab");
  EXPECT_EQ(vexlar_test::ReadFile(path).substr(0, 5), "01ab4");
  EXPECT_EQ(file->GetSize(), 21u);
}

TEST_F(DataOutputFileTest, AWriteOfNothingFromNullChangesNothing) {
  const std::string path = dir_.File("untouched");
  SP<IDataOutput> file = DataOutputFile::Create(path);
  WriteString(*file, "abc");
  // The start, the end and a place past the end of the 3-byte file. At 10 a write of even one byte
  // would lengthen the file, so the last case shows that an empty write does not fill the gap.
  for (const ioSize position : {ioSize{0}, ioSize{3}, ioSize{10}}) {
    file->SetPosition(position);
    EXPECT_EQ(file->Write(nullptr, 0), 0u) << "at " << position;
    EXPECT_EQ(file->GetPosition(), position);
    EXPECT_EQ(std::filesystem::file_size(path), 3u) << "at " << position;
  }
  EXPECT_EQ(vexlar_test::ReadFile(path), "abc");
}

TEST_F(DataOutputFileTest, SetSizeTruncatesOrExtendsAndPullsThePositionBack) {
  const std::string path = dir_.File("sized");
  SP<IDataOutput> file = DataOutputFile::Create(path);
  WriteString(*file, "abcd");
  // The position was 4, outside the new size, so it moves to 2. Growing the file again does not
  // move it, which is why the "X" lands at offset 2.
  file->SetSize(2);
  EXPECT_EQ(vexlar_test::ReadFile(path), "ab");
  EXPECT_EQ(file->GetSize(), 2u);
  EXPECT_EQ(file->GetPosition(), 2u);
  file->SetSize(4);
  // The explicit length is needed because a string built from the bare literal would stop at the
  // first zero byte.
  EXPECT_EQ(vexlar_test::ReadFile(path), std::string("ab\0\0", 4));
  EXPECT_EQ(file->GetPosition(), 2u) << "a position within the size stays";
  WriteString(*file, "X");
  EXPECT_EQ(vexlar_test::ReadFile(path), std::string("abX\0", 4));
  // Only the fact of a throw is checked here, not its text.
  EXPECT_NE(DescriptionOfThrow([&] { file->SetSize(ioSize{1} << 63); }), "(no throw)");
  EXPECT_EQ(file->GetSize(), 4u);
}

TEST_F(DataOutputFileTest, APositionOfTwoToTheSixtyThirdThrowsInvalidArgument) {
  SP<IDataOutput> file = DataOutputFile::Create(dir_.File("far"));
  WriteString(*file, "abc");
  for (const ioSize bad : {ioSize{1} << 63, ~ioSize{0}}) {
    // The input file stream ignores these same positions silently, while the output stream must
    // throw and still keep its position.
    EXPECT_EQ(DescriptionOfThrow([&] { file->SetPosition(bad); }), std::strerror(EINVAL));
    EXPECT_EQ(file->GetPosition(), 3u);
  }
}

TEST_F(DataOutputFileTest, ADirectoryCannotBeOpenedForWriting) {
  const std::string path = dir_.File("dir");
  std::filesystem::create_directory(path);
  EXPECT_EQ(DescriptionOfThrow([&] { DataOutputFile::Create(path); }), std::strerror(EISDIR));
  EXPECT_TRUE(std::filesystem::is_empty(path)) << "creates nothing";
}

TEST_F(DataOutputFileTest, ADirectoryThatCannotBeCreatedFailsTheOpen) {
  // A regular file stands where a directory is needed, so creating the parents fails, and that
  // error has to surface from Create.
  ASSERT_TRUE(vexlar_test::WriteFile(dir_.File("plain"), "a file in the way"));
  EXPECT_EQ(DescriptionOfThrow([&] { DataOutputFile::Create(dir_.File("plain/sub/out")); }),
            std::strerror(ENOTDIR));
}

TEST_F(DataOutputFileTest, AnUnwritableFileThrowsPermissionDenied) {
  const std::string path = dir_.File("locked");
  ASSERT_TRUE(vexlar_test::WriteFile(path, "keep me"));
  // Others may read but not write, so the refusal concerns writing. The directory's mode lets the
  // child get as far as the file.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Root writes anything, so the open is tried by an unprivileged child.
  const vexlar_test::ChildResult result = vexlar_test::RunUnprivileged(
      [&] {
        CHILD_CHECK(DescriptionOfThrow([&] { DataOutputFile::Create(path); }) ==
                    std::strerror(EACCES));
        return 0;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(result.ok()) << result.Describe();
  // A refused open must not have emptied the file.
  EXPECT_EQ(vexlar_test::ReadFile(path), "keep me");
}

TEST(DataOutputFile, AFullDeviceThrowsNoSpaceForSmallAndLargeWrites) {
  // On Linux this device can be opened for writing, but writes to it fail with ENOSPC.
  SP<IDataOutput> full = DataOutputFile::Create("/dev/full");
  // 64 bytes would fit in an ordinary stdio buffer, so the error shows that even a small write
  // reaches the device before Write returns. The second size is 1,048,576 bytes, and it goes
  // through the same stream after the first failure.
  for (const size_t size : {size_t{64}, size_t{1} << 20}) {
    const std::vector<uint8_t> bytes(size, 0x5A);
    EXPECT_EQ(DescriptionOfThrow([&] { full->Write(bytes.data(), bytes.size()); }),
              std::strerror(ENOSPC))
        << size << " bytes";
  }
}

TEST_F(DataOutputFileTest, ANamedPipeCannotBePositioned) {
  const std::string path = dir_.File("fifo");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a FIFO for writing waits for a reader, so a child plays the reader.
  vexlar_test::ChildProcess reader([&] {
    std::ifstream in(path);
    return 0;
  });
  // Once the reader is there the open itself can succeed; ESPIPE is what the system answers to a
  // seek on a pipe, so Create must fail at that step.
  EXPECT_EQ(DescriptionOfThrow([&] { DataOutputFile::Create(path); }), std::strerror(ESPIPE));
  EXPECT_TRUE(reader.Wait(std::chrono::seconds(20)).ok());
}

}  // namespace
