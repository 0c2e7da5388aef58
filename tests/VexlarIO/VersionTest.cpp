// SPDX-License-Identifier: MIT
#include <VexlarIO/Version.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using Vexlar::Core::GetVersionString;

// The header is generated from the project's version, which the build hands this test separately.
TEST(VersionTest, HeaderCarriesTheProjectVersion) {
  EXPECT_STREQ(VEXLARIO_VERSION_STRING, VEXLAR_TEST_PROJECT_VERSION);
  EXPECT_EQ(VEXLARIO_VERSION_STRING, std::to_string(VEXLARIO_VERSION_MAJOR) + "." +
                                         std::to_string(VEXLARIO_VERSION_MINOR) + "." +
                                         std::to_string(VEXLARIO_VERSION_PATCH));
}

// The one-number form orders releases as their parts do, and the preprocessor can compare it.
TEST(VersionTest, OneNumberCombinesTheParts) {
  static_assert(VEXLARIO_VERSION == VEXLARIO_VERSION_MAJOR * 10000 + VEXLARIO_VERSION_MINOR * 100 +
                                        VEXLARIO_VERSION_PATCH);
#if VEXLARIO_VERSION < 300
  ADD_FAILURE() << "this release is 0.3.0 or later";
#endif
  std::string parts(VEXLARIO_VERSION_STRING);
  const auto first = parts.find('.');
  const auto second = parts.find('.', first + 1);
  EXPECT_EQ(VEXLARIO_VERSION, std::stoi(parts.substr(0, first)) * 10000 +
                                  std::stoi(parts.substr(first + 1, second - first - 1)) * 100 +
                                  std::stoi(parts.substr(second + 1)));
}

TEST(VersionTest, LibraryReportsTheVersionOfTheHeaders) {
  EXPECT_STREQ(GetVersionString(), VEXLARIO_VERSION_STRING);
}

// The string comes from the library that is loaded: the file the loader mapped for
// GetVersionString is named after the same version (libVexlarIO.so.0.3.0).
TEST(VersionTest, LoadedSharedLibraryFileCarriesTheReportedVersion) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&GetVersionString), &info), 0);
  const std::filesystem::path mapped = std::filesystem::canonical(info.dli_fname);
  if (mapped.filename().string().rfind("libVexlarIO.so", 0) != 0) {
    GTEST_SKIP() << "VexlarIO is linked statically into " << mapped;
  }
  EXPECT_EQ(mapped.filename().string(), std::string("libVexlarIO.so.") + GetVersionString());
}

}  // namespace
