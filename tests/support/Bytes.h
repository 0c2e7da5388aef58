// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_BYTES_H_
#define VEXLAR_TESTS_SUPPORT_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vexlar_test {

// size bytes whose values change along the whole string (not only within a block of 256), so a
// chunk that lands at a wrong offset shows.
inline std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 1024 * 13 + 1);
  return bytes;
}

// The string's bytes as the streams take them.
inline uint8_t* AsBytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }
inline const uint8_t* AsBytes(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_BYTES_H_
