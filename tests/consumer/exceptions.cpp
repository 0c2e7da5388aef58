// SPDX-License-Identifier: MIT
// Throws each kind of exception the library throws from inside the shared library and catches it
// here, in a program built apart from the library (with either compiler), by each of its bases,
// reading each tag: type information and error information must cross the boundary intact.
#include <VexlarIO/VexlarIO.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

int failures = 0;

void Check(bool holds, const char* what) {
  if (!holds) {
    std::printf("exceptions: FAILED %s\n", what);
    ++failures;
  }
}

// Runs throwing() once per catch clause, so each base is shown to catch the same exception.
template <class Base, class Throwing, class Inspect>
void CatchAs(const char* what, Throwing throwing, Inspect inspect) {
  try {
    throwing();
    Check(false, what);
  } catch (const Base& e) {
    inspect(e);
  } catch (...) {
    Check(false, what);
  }
}

template <class Throwing, class Inspect>
void CatchAsLibraryException(const char* what, Throwing throwing, Inspect inspect) {
  CatchAs<Vexlar::Exception>(what, throwing, inspect);
  CatchAs<boost::exception>(what, throwing, inspect);
  CatchAs<std::exception>(what, throwing, [&](const std::exception& e) {
    Check(dynamic_cast<const boost::exception*>(&e) != nullptr, what);
  });
}

}  // namespace

int main() {
  using namespace Vexlar::Core;

  // IOException with the seek tag, from a memory stream.
  static const uint8_t kByte[] = {7};
  const auto seek = [] { DataInputMemory::Create(kByte, 1)->SetPosition(2); };
  CatchAs<IOException>("seek as IOException", seek, [](const IOException& e) {
    const unsigned long long* position = boost::get_error_info<SeekInfo>(e);
    Check(position != nullptr && *position == 2, "seek tag");
  });
  CatchAs<CoreException>("seek as CoreException", seek, [](const CoreException& e) {
    Check(boost::get_error_info<SeekInfo>(e) != nullptr, "seek tag through CoreException");
  });
  CatchAsLibraryException("seek", seek, [](const auto& e) {
    Check(boost::get_error_info<boost::throw_function>(e) != nullptr, "throw function of a seek");
  });

  // IOException with description, file name, details and call stack, from a file stream.
  const std::string missing = "/nonexistent-vexlar-dir/missing.bin";
  const auto open = [&] { DataInputFile::Create(Vexlar::ioPath(missing)); };
  CatchAs<IOException>("open as IOException", open, [&](const IOException& e) {
    const std::string* description = boost::get_error_info<Vexlar::DescriptionInfo>(e);
    const std::string* file = boost::get_error_info<Vexlar::FilenameInfo>(e);
    const std::string* details = boost::get_error_info<Vexlar::DetailsInfo>(e);
    const std::string* stack = boost::get_error_info<Vexlar::CallStackInfo>(e);
    Check(description != nullptr && *description == "Can not open file for reading",
          "description tag");
    Check(file != nullptr && *file == missing, "file name tag");
    Check(details != nullptr && *details == std::strerror(ENOENT), "details tag");
    Check(stack != nullptr && !stack->empty(), "call stack tag");
    Check(DescribeError(e).find(missing) != std::string::npos, "DescribeError");
  });
  CatchAsLibraryException("open", open, [&](const auto& e) {
    const std::string* file = boost::get_error_info<Vexlar::FilenameInfo>(e);
    Check(file != nullptr && *file == missing, "file name tag through a base");
  });

  // IOException with the system error code, from a named pipe that does not exist (the library
  // also logs its ERROR line).
  const auto pipe = [&] { DataInputPipe::Create(missing, false); };
  CatchAs<IOException>("pipe as IOException", pipe, [](const IOException& e) {
    const int* error = boost::get_error_info<Vexlar::SystemErrorCodeInfo>(e);
    Check(error != nullptr && *error == ENOENT, "system error code tag");
  });
  CatchAsLibraryException("pipe", pipe, [](const auto& e) {
    const int* error = boost::get_error_info<Vexlar::SystemErrorCodeInfo>(e);
    Check(error != nullptr && *error == ENOENT, "system error code tag through a base");
  });

  // CoreException, from a name generator that finds no temporary directory: in a child chrooted
  // into an empty directory, which needs root.
  if (geteuid() == 0) {
    char root[] = "/tmp/vexlar-exceptions-XXXXXX";
    if (mkdtemp(root) == nullptr) return 2;
    std::fflush(stdout);  // the child must not print the parent's buffered lines again
    const pid_t child = fork();
    if (child == 0) {
      if (chroot(root) != 0 || chdir("/") != 0) _exit(3);
      unsetenv("TMPDIR");
      const auto name = [] { GenerateTempFileName(); };
      CatchAs<CoreException>("temp name as CoreException", name, [](const CoreException& e) {
        const std::string* description = boost::get_error_info<Vexlar::DescriptionInfo>(e);
        Check(description != nullptr && *description == "Failed to generate temp name",
              "temp name description");
        Check(dynamic_cast<const IOException*>(&e) == nullptr,
              "a CoreException, not an IOException");
      });
      CatchAsLibraryException("temp name", name, [](const auto& e) {
        Check(boost::get_error_info<Vexlar::CallStackInfo>(e) != nullptr, "temp name call stack");
      });
      std::fflush(stdout);
      _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    Check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
              WEXITSTATUS(status) == 0,
          "the chrooted child's CoreException");
    rmdir(root);
  } else if (const char* ci = std::getenv("CI"); ci != nullptr && std::strcmp(ci, "true") == 0) {
    Check(false, "CoreException needs root for its chroot, and CI runs as root");
  } else {
    std::printf("exceptions: CoreException skipped: chroot needs root\n");
  }

  // A standard exception thrown through Boost's throw routine, with the call stack in its text.
  const auto null = [] { DataBitOutput writer(nullptr); };
  CatchAs<std::invalid_argument>("null output", null, [](const std::invalid_argument& e) {
    Check(std::strstr(e.what(), "DataBitOutput: null output\n") == e.what(),
          "invalid_argument text");
  });
  CatchAs<std::logic_error>("null output as logic_error", null, [](const std::logic_error&) {});
  CatchAs<boost::exception>("null output as boost::exception", null, [](const boost::exception& e) {
    Check(boost::get_error_info<boost::throw_file>(e) != nullptr, "throw file of invalid_argument");
  });

  if (failures != 0) return 1;
  std::printf("exceptions: ok\n");
  return 0;
}
