// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/Exceptions.h>

#include <algorithm>
#include <boost/throw_exception.hpp>

#include "VexlarIO/internal/CopyBytes.h"

namespace Vexlar::Core {

// Serves reads from borrowed memory through a cursor, position_, which never passes size_: Read
// advances it by at most what is left, and SetPosition throws before storing a larger value.
DataInputMemory::DataInputMemory(const uint8_t* data, ioSize size) : data_(data), size_(size) {}

SP<IDataInput> DataInputMemory::Create(const uint8_t* data, ioSize size) {
  return SP<IDataInput>(new DataInputMemory(data, size));
}

ioSize DataInputMemory::Read(uint8_t* buffer, ioSize size) {
  // Cannot wrap, as position_ is at most size_; with size_ 4 and position_ 3, a Read of 8 copies 1
  // byte.
  const ioSize count = std::min(size, size_ - position_);
  detail::CopyBytes(buffer, data_ + position_, count);
  position_ += count;
  return count;
}

const ioPath& DataInputMemory::GetFilename() const { return filename_; }

ioSize DataInputMemory::GetSize() const { return size_; }

ioSize DataInputMemory::GetPosition() const { return position_; }

void DataInputMemory::SetPosition(ioSize position) {
  if (position > size_) BOOST_THROW_EXCEPTION(IOException() << SeekInfo(position));
  position_ = position;
}

}  // namespace Vexlar::Core
