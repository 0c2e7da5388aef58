// SPDX-License-Identifier: MIT
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>

#include <boost/throw_exception.hpp>
#include <stdexcept>
#include <string>

#include "VexlarIO/internal/CopyBytes.h"

namespace Vexlar::Core {

SP<IDataOutput> DataOutputString::Create(std::string* str) {
  if (str == nullptr) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("DataOutputString: null string")));
  }
  return SP<IDataOutput>(new DataOutputString(str));
}

ioSize DataOutputString::Write(const uint8_t* buffer, ioSize size) {
  // position + size must not wrap around, or the copy below would run outside the string.
  if (size > string_->max_size() - position_) {
    BOOST_THROW_EXCEPTION(std::length_error("DataOutputString: write beyond the largest string"));
  }
  const ioSize end = position_ + size;
  std::string aside;
  if (end > string_->size()) {
    // Growing may move the string's storage, freeing a source that lies in it, and zero-fills the
    // new tail; so a source anywhere in that storage is taken aside first.
    const auto* storage = reinterpret_cast<const uint8_t*>(string_->data());
    if (detail::Overlaps(buffer, size, storage, string_->capacity() + 1)) {
      aside.assign(reinterpret_cast<const char*>(buffer), size);
      buffer = reinterpret_cast<const uint8_t*>(aside.data());
    }
    string_->resize(end);
  }
  detail::CopyBytes(reinterpret_cast<uint8_t*>(string_->data()) + position_, buffer, size);
  position_ = end;
  return size;
}

const ioPath& DataOutputString::GetFilename() const { return filename_; }

ioSize DataOutputString::GetSize() const { return string_->size(); }

void DataOutputString::SetSize(ioSize size) {
  string_->resize(size);
  if (position_ > size) position_ = size;
}

ioSize DataOutputString::GetPosition() const { return position_; }

void DataOutputString::SetPosition(ioSize position) {
  if (position > string_->size()) BOOST_THROW_EXCEPTION(IOException() << SeekInfo(position));
  position_ = position;
}

}  // namespace Vexlar::Core
