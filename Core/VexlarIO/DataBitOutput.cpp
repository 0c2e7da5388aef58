// SPDX-License-Identifier: MIT
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/Exceptions.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Vexlar::Core {

DataBitOutput::DataBitOutput(const SP<IDataOutput>& output) : output_(output) {
  if (output_ == nullptr) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("DataBitOutput: null output")));
  }
}

void DataBitOutput::EmitByte() {
  output_->Write(&current_, 1);
  current_ = 0;
  freeBits_ = 8;
}

void DataBitOutput::WriteBitsCompletingBytes(uint8_t value, ioSize count) {
  if (freeBits_ == 0) EmitByte();  // the byte whose Write threw last time
  // A count above 8 starts with zero bits, since value has only eight.
  while (count > 8) {
    const ioSize zeros = std::min(count - 8, freeBits_);
    current_ = static_cast<uint8_t>(current_ << zeros);
    freeBits_ -= zeros;
    count -= zeros;
    if (freeBits_ == 0) EmitByte();
  }
  if (count < freeBits_) {
    WriteBits(value, count);
    return;
  }
  // value's top freeBits_ bits (of its low count) complete the byte; the rest start the next.
  const ioSize rest = count - freeBits_;
  current_ =
      static_cast<uint8_t>((current_ << freeBits_) | ((value >> rest) & ((1u << freeBits_) - 1)));
  freeBits_ = 0;
  EmitByte();
  current_ = static_cast<uint8_t>(value & ((1u << rest) - 1));
  freeBits_ = 8 - rest;
}

void DataBitOutput::WriteData(const uint8_t* data, ioSize size) {
  if (size == 0) return;
  // data may lie in the output's own storage (the string a DataOutputString grows), which any
  // byte's Write may change or move; so every byte is taken before the first Write.
  constexpr ioSize kStackCopyLimit = 256;
  uint8_t on_stack[kStackCopyLimit];
  std::vector<uint8_t> on_heap;
  const uint8_t* bytes = on_stack;
  if (size <= kStackCopyLimit) {
    std::memcpy(on_stack, data, size);
  } else {
    on_heap.assign(data, data + size);
    bytes = on_heap.data();
  }
  for (ioSize i = 0; i < size; ++i) WriteBits(bytes[i], 8);
}

void DataBitOutput::Flush() {
  if (freeBits_ == 8 || freeBits_ == 0) return;
  current_ = static_cast<uint8_t>(current_ << freeBits_);
  freeBits_ = 0;
  EmitByte();
}

}  // namespace Vexlar::Core
