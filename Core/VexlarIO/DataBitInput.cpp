// SPDX-License-Identifier: MIT
#include <VexlarIO/DataBitInput.h>
#include <VexlarIO/Exceptions.h>

#include <boost/throw_exception.hpp>
#include <stdexcept>

namespace Vexlar::Core {

// Keeps one fetched byte in current_, with bitsLeft_ counting its unconsumed low bits, and refills
// it through FetchByte. ReadBits serves what those bits cover and passes longer requests to
// ReadBitsAcrossBytes.
DataBitInput::DataBitInput(const SP<IDataInput>& input) : input_(input) {
  if (input_ == nullptr) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("DataBitInput: null input")));
  }
}

void DataBitInput::FetchByte() {
  // Cleared before the Read, so a throw from it also leaves nothing pending.
  bitsLeft_ = 0;
  if (input_->Read(&current_, 1) != 1) BOOST_THROW_EXCEPTION(IOException());
  bitsLeft_ = 8;
}

uint8_t DataBitInput::ReadBitsInt(ioSize count) {
  if (count > 8 || (bitsLeft_ != 0 && count > bitsLeft_)) BOOST_THROW_EXCEPTION(IOException());
  if (bitsLeft_ == 0) FetchByte();
  bitsLeft_ -= count;
  return static_cast<uint8_t>((current_ >> bitsLeft_) & ((1u << count) - 1));
}

uint64_t DataBitInput::ReadBitsAcrossBytes(ioSize count) {
  // ReadBits comes here only when count exceeds bitsLeft_, so remaining is at least 1 and cannot
  // wrap.
  if (count > 64) BOOST_THROW_EXCEPTION(IOException());
  // The pending bits first, then whole bytes, then the top bits of one more byte.
  ioSize remaining = count - bitsLeft_;
  // With 3 bits pending and count 13, remaining is 10: one whole byte, then the top 2 bits of
  // another, leaving 6 pending.
  uint64_t result = current_ & ((1u << bitsLeft_) - 1);
  bitsLeft_ = 0;
  for (; remaining >= 8; remaining -= 8) {
    FetchByte();
    result = (result << 8) | current_;
    bitsLeft_ = 0;
  }
  if (remaining != 0) {
    FetchByte();
    bitsLeft_ = 8 - remaining;
    result = (result << remaining) | (current_ >> bitsLeft_);
  }
  return result;
}

ioSize DataBitInput::BitsLeft() const {
  const ioSize size = input_->GetSize();
  const ioSize position = input_->GetPosition();
  return bitsLeft_ + (position < size ? 8 * (size - position) : 0);
}

}  // namespace Vexlar::Core
