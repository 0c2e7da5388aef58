// SPDX-License-Identifier: MIT
// Helpers shared by the fuzz targets: a cursor over the fuzz bytes and a trapping check.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexlar_fuzz {

// Hands out the fuzz bytes front to back; past the end every value is 0, so any input decodes.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return position_ >= size_; }
  size_t Remaining() const { return Empty() ? 0 : size_ - position_; }

  uint8_t Byte() { return Empty() ? 0 : data_[position_++]; }

  uint64_t Uint64() {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | Byte();
    return value;
  }

  uint16_t Uint16() {
    const uint8_t high = Byte();
    return static_cast<uint16_t>((high << 8) | Byte());
  }

  // A value from 0 to limit inclusive.
  uint64_t InRange(uint64_t limit) { return limit == 0 ? 0 : Uint16() % (limit + 1); }

  // Up to count bytes of the input, taken in place.
  const uint8_t* Take(size_t count, size_t* taken) {
    *taken = count < Remaining() ? count : Remaining();
    const uint8_t* start = data_ + (Empty() ? size_ : position_);
    position_ += *taken;
    return start;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace vexlar_fuzz

// A mismatch with the model is a finding: stop with a crash that libFuzzer records.
#define VEXLAR_FUZZ_CHECK(condition)    \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)
