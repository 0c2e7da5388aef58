#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/Exceptions.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <stdexcept>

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
  while (count != 0) {
    const ioSize take = std::min(count, freeBits_);
    count -= take;
    // Bits above value's eight are zeros: a shift of 8 or more contributes nothing.
    const unsigned bits = count < 8 ? (value >> count) & ((1u << take) - 1) : 0;
    current_ = static_cast<uint8_t>((current_ << take) | bits);
    freeBits_ -= take;
    if (freeBits_ == 0) EmitByte();
  }
}

void DataBitOutput::WriteData(const uint8_t* data, ioSize size) {
  for (ioSize i = 0; i < size; ++i) WriteBits(data[i], 8);
}

void DataBitOutput::Flush() {
  if (freeBits_ == 8 || freeBits_ == 0) return;
  current_ = static_cast<uint8_t>(current_ << freeBits_);
  freeBits_ = 0;
  EmitByte();
}

}  // namespace Vexlar::Core
