// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/Exceptions.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

using testing::HasSubstr;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar;
using namespace Vexlar::Core;

// Checks file-backed input streams against real files. The fixture writes a file into a temporary
// directory, a test opens it with DataInputFile::Create, and the reads, seeks and size queries
// that follow are compared with the bytes written. Helpers outside the fixture bring in the
// system: one appends from a second process, one takes apart the exception of a failed open, and
// two use /proc to see which descriptors exist here and which reach a started program. A stream
// carries its position from call to call, so the order of calls within a test matters.
class DataInputFileTest : public testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.File(name);
    // A fatal ASSERT does not compile in a function that returns a value, so a failed write is
    // recorded and the path is returned all the same.
    EXPECT_TRUE(vexlar_test::WriteFile(path, bytes));
    return path;
  }
  static std::string ReadString(IDataInput& stream, ioSize count) {
    std::string out(count, '\0');
    // Cutting the string to the count that Read reports makes a short read visible in the result:
    // a request for 100 with 6 bytes left gives 6 characters.
    out.resize(stream.Read(reinterpret_cast<uint8_t*>(out.data()), count));
    return out;
  }

  vexlar_test::TempDir dir_;
};

TEST_F(DataInputFileTest, ReadsATenByteFileToItsEnd) {
  SP<IDataInput> file = DataInputFile::Create(Make("ten", "0123456789"));
  EXPECT_EQ(file->GetSize(), 10u);
  EXPECT_EQ(file->GetPosition(), 0u);
  EXPECT_EQ(ReadString(*file, 4), "0123");
  EXPECT_EQ(ReadString(*file, 100), "456789");
  EXPECT_EQ(ReadString(*file, 1), "");
  EXPECT_EQ(file->GetPosition(), 10u);
}

TEST_F(DataInputFileTest, SeeksPastTheEndWithoutComplaint) {
  SP<IDataInput> file = DataInputFile::Create(Make("ten", "0123456789"));
  // A file stream accepts a position beyond its 10 bytes and reads nothing there. Going back to 8
  // then gives the last two bytes, so having met the end must not stick.
  file->SetPosition(20);
  EXPECT_EQ(file->GetPosition(), 20u);
  EXPECT_EQ(ReadString(*file, 5), "");
  file->SetPosition(8);
  EXPECT_EQ(ReadString(*file, 5), "89");
}

TEST_F(DataInputFileTest, APositionTheSystemRejectsLeavesThePositionAlone) {
  SP<IDataInput> file = DataInputFile::Create(Make("ten", "0123456789"));
  file->SetPosition(3);
  // Both values are negative when taken as signed 64-bit offsets. The setter stays silent about
  // them, so the unchanged position is the only sign of the refusal.
  for (const ioSize bad : {ioSize{1} << 63, ~ioSize{0}}) {
    EXPECT_NO_THROW(file->SetPosition(bad));
    EXPECT_EQ(file->GetPosition(), 3u);
  }
  // Shows that the place the next read starts from is still 3, not just the number reported.
  EXPECT_EQ(ReadString(*file, 1), "3");
}

TEST_F(DataInputFileTest, AnEmptyFileReadsNothing) {
  SP<IDataInput> file = DataInputFile::Create(Make("empty", ""));
  EXPECT_EQ(file->GetSize(), 0u);
  EXPECT_EQ(ReadString(*file, 8), "");
}

TEST_F(DataInputFileTest, KeepsTheSizeMeasuredAtOpening) {
  const std::string path = Make("grows", "abc");
  SP<IDataInput> file = DataInputFile::Create(path);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // the four bytes are in the file before the checks. The size then stays at 3 while a read
  // delivers all 7 bytes.
  std::ofstream(path, std::ios::app) << "defg";
  EXPECT_EQ(file->GetSize(), 3u);
  EXPECT_EQ(ReadString(*file, 10), "abcdefg") << "reads what the file holds now";
}

// Another process appends to the file, through a descriptor of its own.
void AppendFromAnotherProcess(const std::string& path, const std::string& bytes) {
  // O_APPEND places the bytes at the file's current end without touching the reader's offset. The
  // child turns a failed write into exit code 1.
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        return vexlar_test::WithOpened(path, O_WRONLY | O_APPEND, [&](int fd) {
          return vexlar_test::WriteAll(fd, bytes) ? 0 : 1;
        });
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(result.ok()) << result.Describe();
}

TEST_F(DataInputFileTest, SeesBytesAnotherWriterAppendsAfterItReachedTheEnd) {
  // Each way leaves the position at 3 after a read that came back short or empty. They differ in
  // how the end was noticed, so a stream that remembers the end in only one of these cases still
  // fails a row.
  const struct {
    const char* name;
    std::function<void(IDataInput&)> reach_the_end;
  } kWays[] = {
      {"a short read", [](IDataInput& file) { EXPECT_EQ(ReadString(file, 10), "abc"); }},
      {"an exact read, then a read of nothing",
       [](IDataInput& file) {
         EXPECT_EQ(ReadString(file, 3), "abc");
         EXPECT_EQ(ReadString(file, 1), "");
       }},
      {"a seek to the end, then a read of nothing",
       [](IDataInput& file) {
         file.SetPosition(3);
         EXPECT_EQ(ReadString(file, 4), "");
       }},
  };
  for (const auto& way : kWays) {
    const std::string path = Make("growing", "abc");
    SP<IDataInput> file = DataInputFile::Create(path);
    way.reach_the_end(*file);
    AppendFromAnotherProcess(path, "defg");
    // The file now holds "abcdefg". Reading "def" and then "g" meets the end a second time, and
    // the append of "h" shows that it can be passed again. The final position is 3 + 3 + 1 + 1 =
    // 8.
    EXPECT_EQ(ReadString(*file, 3), "def") << way.name;
    EXPECT_EQ(ReadString(*file, 10), "g") << way.name;
    AppendFromAnotherProcess(path, "h");
    EXPECT_EQ(ReadString(*file, 10), "h") << way.name << ", then again";
    EXPECT_EQ(file->GetPosition(), 8u) << way.name;
  }
}

TEST_F(DataInputFileTest, PathsWithSpacesAndNonAsciiCharactersWork) {
  const std::string path = Make("größe und 日本 file.bin", "xyz");
  SP<IDataInput> file = DataInputFile::Create(ioPath(path));
  EXPECT_EQ(file->GetFilename().utf8string(), path);
  EXPECT_EQ(ReadString(*file, 3), "xyz");
}

// What Create threw for path, with the errno that the open should have failed with.
void ExpectOpenFailure(const std::string& path, int expected_errno) {
  try {
    DataInputFile::Create(path);
    ADD_FAILURE() << "no throw for " << path;
  } catch (const IOException& e) {
    // get_error_info returns null for an absent tag, so the fatal check has to come before the
    // dereference. ASSERT can be used here because the function returns void.
    ASSERT_NE(boost::get_error_info<FilenameInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<FilenameInfo>(e), path);
    ASSERT_NE(boost::get_error_info<DescriptionInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<DescriptionInfo>(e), "Can not open file for reading");
    ASSERT_NE(boost::get_error_info<DetailsInfo>(e), nullptr);
    EXPECT_EQ(*boost::get_error_info<DetailsInfo>(e), std::strerror(expected_errno));
    ASSERT_NE(boost::get_error_info<CallStackInfo>(e), nullptr);
    EXPECT_THAT(*boost::get_error_info<CallStackInfo>(e), HasSubstr("DataInputFile::Create"));
    // The errno reaches the caller only as text in DetailsInfo; the numeric tag must be absent.
    EXPECT_EQ(boost::get_error_info<SystemErrorCodeInfo>(e), nullptr);
    EXPECT_EQ(boost::get_error_info<SeekInfo>(e), nullptr);
    ASSERT_NE(boost::get_error_info<boost::throw_file>(e), nullptr);
    EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(e), "Core/VexlarIO/DataInputFile.cpp");
    ASSERT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
    EXPECT_THAT(*boost::get_error_info<boost::throw_function>(e),
                HasSubstr("DataInputFile::Create("));
  }
}

TEST_F(DataInputFileTest, AMissingFileThrowsWithNameDescriptionDetailsAndStack) {
  // A missing file and a missing directory on the way to it give the same errno. The non-ASCII
  // name also tests that FilenameInfo carries the path unchanged.
  ExpectOpenFailure(dir_.File("missing ä"), ENOENT);
  ExpectOpenFailure(dir_.File("no/such/dir/file"), ENOENT);
}

// On Linux a plain read-only open of a directory succeeds, so the failure demanded here takes more
// than the open call alone.
TEST_F(DataInputFileTest, ADirectoryIsNoFileToRead) { ExpectOpenFailure(dir_.path(), EISDIR); }

TEST_F(DataInputFileTest, AnUnreadableFileThrowsPermissionDenied) {
  const std::string path = Make("secret", "root only");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // The child must be able to enter the directory. Otherwise EACCES could come from the directory,
  // and the test would pass without reaching the file's own mode.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  // Root reads anything, so the open is tried by an unprivileged child.
  const vexlar_test::ChildResult result = vexlar_test::RunUnprivileged(
      [&] {
        try {
          DataInputFile::Create(path);
        } catch (const IOException& e) {
          const std::string* details = boost::get_error_info<DetailsInfo>(e);
          CHILD_CHECK(details != nullptr && *details == std::strerror(EACCES));
          return 0;
        }
        return 1;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(result.ok()) << result.Describe();
}

TEST_F(DataInputFileTest, TwoStreamsOverOneFileHaveTheirOwnPositions) {
  const std::string path = Make("shared", "abcdef");
  SP<IDataInput> a = DataInputFile::Create(path);
  SP<IDataInput> b = DataInputFile::Create(path);
  // With a shared file offset, b would read "ef" here instead of starting over with "ab".
  EXPECT_EQ(ReadString(*a, 4), "abcd");
  EXPECT_EQ(ReadString(*b, 2), "ab");
  EXPECT_EQ(a->GetPosition(), 4u);
}

// The files that a program this process starts now would find open: a child execs a shell that
// prints where each of its descriptors leads, one path a line (the glob's own descriptor is gone
// by the time it is read, so a failed readlink is no failure).
std::vector<std::string> FilesAProgramInherits() {
  vexlar_test::Pipe out;
  vexlar_test::ChildProcess child([&] {
    // The copy that dup2 makes has no close-on-exec flag, so the shell keeps it as its output.
    // Codes 126 and 127 tell a failed dup2 from a failed exec.
    if (dup2(out.write_end(), STDOUT_FILENO) != STDOUT_FILENO) return 126;
    execl("/bin/sh", "sh", "-c", "for fd in /proc/$$/fd/*; do readlink \"$fd\" || :; done",
          static_cast<char*>(nullptr));
    return 127;
  });
  // ReadToEnd sees the end of the pipe only when no write end is left open, including the one in
  // this process.
  out.CloseWriteEnd();
  const vexlar_test::ChildResult result = child.Wait(std::chrono::seconds(20));
  EXPECT_TRUE(result.ok()) << result.Describe();
  std::vector<std::string> paths;
  std::istringstream lines(vexlar_test::ReadToEnd(out.read_end()));
  for (std::string line; std::getline(lines, line);) paths.push_back(line);
  return paths;
}

// The descriptors of this process that lead to path, as the kernel lists them.
std::vector<int> DescriptorsOf(const std::string& path) {
  std::vector<int> found;
  for (const int fd : vexlar_test::OpenDescriptors()) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    // The error_code overload turns a descriptor closed since the listing into a skipped entry
    // instead of an exception. The link holds a resolved path, so callers must pass a canonical
    // one.
    if (!error && target == path) found.push_back(fd);
  }
  return found;
}

TEST(FileStreams, AProgramTheProcessStartsInheritsNone) {
  const vexlar_test::TempDir dir;
  // Without this, a symbolic link in the temporary directory's path would keep the /proc targets
  // from matching.
  const std::string root = std::filesystem::canonical(dir.path());
  const std::string input = root + "/input";
  const std::string output = root + "/output";
  const std::string control = root + "/control";
  ASSERT_TRUE(vexlar_test::WriteFile(input, "abc"));
  ASSERT_TRUE(vexlar_test::WriteFile(control, ""));
  SP<IDataInput> in = DataInputFile::Create(input);
  SP<IDataOutput> out = DataOutputFile::Create(output);
  // Opened without close-on-exec on purpose: the program must be seen to inherit this one.
  const int inherited = open(control.c_str(), O_RDONLY);  // NOLINT(android-cloexec-open)
  ASSERT_GE(inherited, 0);

  for (const std::string& path : {input, output}) {
    const std::vector<int> fds = DescriptorsOf(path);
    ASSERT_EQ(fds.size(), 1u) << path;
    EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0) << path;
  }
  const std::vector<std::string> paths = FilesAProgramInherits();
  // The control proves that the listing works; without it, the two zero counts could merely mean
  // that nothing was seen.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), control), 1) << "the control is inherited";
  EXPECT_EQ(std::count(paths.begin(), paths.end(), input), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), output), 0);
  close(inherited);
}

}  // namespace
