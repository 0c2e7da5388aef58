// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/Exceptions.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <stdexcept>

#include "VexlarIO/internal/CopyBytes.h"

namespace Vexlar::Core {

// Serves reads from a string it only points at, holding no copy, just a byte position. The size is
// asked for afresh on each call, so a caller's changes show at once.
SP<IDataInput> DataInputString::Create(const std::string* str) {
  if (str == nullptr) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("DataInputString: null string")));
  }
  return SP<IDataInput>(new DataInputString(str));
}

ioSize DataInputString::Read(uint8_t* buffer, ioSize size) {
  const ioSize length = string_->size();
  // Tested first because the unsigned length - position_ would wrap if the string had shrunk:
  // position 5 in 3 bytes returns 0.
  if (position_ >= length) return 0;
  const ioSize count = std::min(size, length - position_);
  detail::CopyBytes(buffer, reinterpret_cast<const uint8_t*>(string_->data()) + position_, count);
  position_ += count;
  return count;
}

const ioPath& DataInputString::GetFilename() const { return filename_; }

ioSize DataInputString::GetSize() const { return string_->size(); }

ioSize DataInputString::GetPosition() const { return position_; }

void DataInputString::SetPosition(ioSize position) {
  // A position equal to the size is accepted; Read then returns 0.
  if (position > string_->size()) BOOST_THROW_EXCEPTION(IOException() << SeekInfo(position));
  position_ = position;
}

}  // namespace Vexlar::Core
