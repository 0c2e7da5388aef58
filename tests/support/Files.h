// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_FILES_H_
#define VEXLAR_TESTS_SUPPORT_FILES_H_

#include <fstream>
#include <iterator>
#include <string>

namespace vexlar_test {

// The whole content of the file at path; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or replaces the file at path with bytes; returns whether every byte was written.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out.flush());
}

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_FILES_H_
