// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_TEMPDIR_H_
#define VEXLAR_TESTS_SUPPORT_TEMPDIR_H_

#include <string>

namespace vexlar_test {

// A fresh, private directory that is deleted with everything in it when the object goes away.
class TempDir {
 public:
  // Creates the directory (mode 0700) under $TMPDIR, or /tmp when that is unset or empty.
  // Throws std::system_error if it cannot be created.
  TempDir();
  // Removes the whole tree; failures are ignored so a test's own failure is what gets reported.
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of the directory, without a trailing '/'.
  const std::string& path() const { return path_; }
  // path() + "/" + name; name may contain further '/' levels. Creates nothing.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_TEMPDIR_H_
