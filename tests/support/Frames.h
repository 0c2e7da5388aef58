// SPDX-License-Identifier: MIT
// The channel's frames and messages as the tests build and send them by hand.
#ifndef VEXLAR_TESTS_SUPPORT_FRAMES_H_
#define VEXLAR_TESTS_SUPPORT_FRAMES_H_

#include <VexlarIO/Interfaces.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/Bytes.h"

namespace vexlar_test {

// The 8 length bytes of a frame, least significant first.
inline std::string Length(uint64_t n) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return bytes;
}

inline std::string Frame(const std::string& body) { return Length(body.size()) + body; }

// n bytes that differ from their neighbours and from another salt's, so a shifted, truncated or
// swapped message shows.
inline std::string SaltedPattern(size_t n, unsigned salt = 0) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 31 + i / 251 + salt * 7) & 0xFF);
  return bytes;
}

// One Write of body as a message.
inline Vexlar::ioSize Send(Vexlar::Core::IDataChannel& channel, const std::string& body) {
  return channel.Write(AsBytes(body), body.size());
}

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_FRAMES_H_
