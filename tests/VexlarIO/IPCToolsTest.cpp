// SPDX-License-Identifier: MIT
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/IPCTools.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace Vexlar;
using namespace Vexlar::Core;

struct NameSource {
  const char* name;
  std::string (*draw)();
};
const NameSource kSources[] = {{"GenerateTempFileName", &GenerateTempFileName},
                               {"GeneratePipeName", &GeneratePipeName}};

std::string LastComponent(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// How many characters of a prefix the system's tempnam keeps in the names it makes (POSIX allows
// as few as 5; glibc keeps exactly 5). Probed with prefixes as long as a UUID text, made of
// characters that the unique suffix is unlikely to start with; two of them, in case one is.
size_t KeptPrefixLength() {
  static const size_t kept = [] {
    size_t fewest = 36;
    for (const char c : {'_', '~'}) {
      const std::string prefix(36, c);
      std::unique_ptr<char, decltype(&std::free)> name(tempnam(nullptr, prefix.c_str()),
                                                       &std::free);
      if (name == nullptr) return size_t{0};
      const std::string component = LastComponent(name.get());
      size_t n = 0;
      while (n < prefix.size() && n < component.size() && component[n] == c) ++n;
      fewest = std::min(fewest, n);
    }
    return fewest;
  }();
  return kept;
}

// Whether text matches the first text.size() characters of a version 4 UUID as
// boost::uuids::to_string writes it: lower-case hex in groups of 8-4-4-4-12, "4" opening the third
// group and one of 8, 9, a, b opening the fourth.
bool IsUuidTextPrefix(const std::string& text) {
  const std::string form = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  if (text.size() > form.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    switch (form[i]) {
      case 'x':
        if (!hex) return false;
        break;
      case 'v':
        if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        break;
      default:
        if (c != form[i]) return false;
    }
  }
  return true;
}

// Sets or clears an environment variable for its lifetime, then restores it. Only for tests that
// run no other thread meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(IPCTools, NamesDrawnAtOnceInThreadsAndProcessesAllDiffer) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 8;
  constexpr int kEach = 250;
  vexlar_test::TempDir dir;
  // The children start first, so that they draw while the threads below draw too.
  std::vector<std::unique_ptr<vexlar_test::ChildProcess>> children;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string out = dir.File("names-" + std::to_string(p));
    children.push_back(std::make_unique<vexlar_test::ChildProcess>([out] {
      std::string names;
      for (int i = 0; i < kEach; ++i) names += GeneratePipeName() + "\n";
      CHILD_CHECK(vexlar_test::WriteFile(out, names));
      return 0;
    }));
  }
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();  // all start drawing together
      for (int i = 0; i < kEach; ++i) {
        drawn[t].push_back(t % 2 == 0 ? GenerateTempFileName() : GeneratePipeName());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> names;
  size_t total = 0;
  for (const std::vector<std::string>& list : drawn) {
    names.insert(list.begin(), list.end());
    total += list.size();
  }
  for (int p = 0; p < kProcesses; ++p) {
    const vexlar_test::ChildResult result = children[p]->Wait(std::chrono::seconds(60));
    ASSERT_TRUE(result.ok()) << "process " << p << ": " << result.Describe();
    std::istringstream lines(vexlar_test::ReadFile(dir.File("names-" + std::to_string(p))));
    for (std::string line; std::getline(lines, line); ++total) names.insert(line);
  }
  EXPECT_EQ(total, size_t{(kProcesses + kThreads) * kEach});
  EXPECT_EQ(names.size(), total) << "some names were drawn twice";
}

TEST(IPCTools, ANameBeginsWithAsMuchOfAFreshUuidAsTheSystemKeeps) {
  const size_t kept = std::min<size_t>(KeptPrefixLength(), 36);
  ASSERT_GE(kept, 5u) << "tempnam keeps fewer characters of a prefix than POSIX allows";
  std::printf("tempnam keeps %zu characters of the prefix\n", kept);
  std::set<size_t> lengths[2];  // of the last components, for each function
  for (int s = 0; s < 2; ++s) {
    const NameSource& source = kSources[s];
    SCOPED_TRACE(source.name);
    constexpr int kNames = 200;
    std::set<std::string> prefixes;
    for (int i = 0; i < kNames; ++i) {
      const std::string component = LastComponent(source.draw());
      ASSERT_GT(component.size(), kept) << "tempnam adds a suffix of its own";
      const std::string prefix = component.substr(0, kept);
      EXPECT_TRUE(IsUuidTextPrefix(prefix)) << component;
      prefixes.insert(prefix);
      lengths[s].insert(component.size());
    }
    // 5 hex digits give a million values: 200 draws of a fresh UUID almost never repeat one.
    EXPECT_GE(prefixes.size(), size_t{kNames - 5}) << "the prefix is not drawn afresh each time";
  }
  EXPECT_EQ(lengths[0], lengths[1]) << "the two functions make names of different forms";
  if (kept < 36) {
    std::printf("the full 36-character UUID form cannot be seen on this system\n");
  }
}

TEST(IPCTools, NamesLieInTheSystemTemporaryDirectoryAndNameNothingThere) {
  vexlar_test::TempDir dir;
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "TMPDIR set to a fresh directory" : "TMPDIR unset");
    const ScopedEnv tmpdir("TMPDIR", own ? dir.path().c_str() : nullptr);
    const std::filesystem::path system = std::filesystem::temp_directory_path();
    for (const NameSource& source : kSources) {
      SCOPED_TRACE(source.name);
      for (int i = 0; i < 20; ++i) {
        const std::string name = source.draw();
        EXPECT_EQ(std::filesystem::path(name).parent_path(), system) << name;
        struct stat info;
        const int found = lstat(name.c_str(), &info);
        const int error = errno;
        EXPECT_EQ(found, -1) << name;
        EXPECT_EQ(error, ENOENT) << name;
      }
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "drawing a name created something";

  // Either kind of name serves for a FIFO and for a file created exclusively.
  const ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
  for (const NameSource& source : kSources) {
    SCOPED_TRACE(source.name);
    const std::string fifo = source.draw();
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string file = source.draw();
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) close(fd);
    EXPECT_NE(fifo, file);
    unlink(fifo.c_str());
    unlink(file.c_str());
  }
}

TEST(IPCTools, WithoutATemporaryDirectoryBothFunctionsThrowCoreException) {
  // tempnam fails only where neither TMPDIR nor P_tmpdir nor /tmp is a directory; an unwritable
  // one is not enough. A child confined to an empty directory by chroot (root only) has none.
  vexlar_test::TempDir empty;
  constexpr int kCannotConfine = 77;
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        unsetenv("TMPDIR");
        if (chroot(empty.path().c_str()) != 0 || chdir("/") != 0) return kCannotConfine;
        vexlar_test::LogCapture log;
        for (const NameSource& source : kSources) {
          bool thrown = false;
          try {
            source.draw();
          } catch (const IOException&) {
            std::fprintf(stderr, "%s: an IOException instead of a CoreException\n", source.name);
            return 3;
          } catch (const CoreException& e) {
            thrown = true;
            const std::string* description = boost::get_error_info<DescriptionInfo>(e);
            CHILD_CHECK(description != nullptr && *description == "Failed to generate temp name");
            const std::string* stack = boost::get_error_info<CallStackInfo>(e);
            CHILD_CHECK(stack != nullptr && !stack->empty());
            CHILD_CHECK(boost::get_error_info<SystemErrorCodeInfo>(e) == nullptr);
            CHILD_CHECK(boost::get_error_info<DetailsInfo>(e) == nullptr);
            const char* const* file = boost::get_error_info<boost::throw_file>(e);
            CHILD_CHECK(file != nullptr && std::strstr(*file, "Core/VexlarIO/IPCTools") != nullptr);
            const char* const* function = boost::get_error_info<boost::throw_function>(e);
            CHILD_CHECK(function != nullptr && std::strstr(*function, "SafeTempName") != nullptr);
          }
          std::fprintf(stderr, "%s: %s\n", source.name, thrown ? "threw" : "returned a name");
          CHILD_CHECK(thrown);
        }
        CHILD_CHECK(log.Lines().empty());
        return 0;
      },
      std::chrono::seconds(60));
  if (result.exited && result.exit_code == kCannotConfine) {
    GTEST_SKIP() << "chroot is not permitted here, so tempnam cannot be made to fail";
  }
  EXPECT_TRUE(result.ok()) << result.Describe();
}

}  // namespace
