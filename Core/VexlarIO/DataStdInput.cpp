// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataStdInput.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <unistd.h>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/StdStream.h"

namespace Vexlar::Core {

// Forwards reads and cancels to a replaceable inner input, which Create supplies through
// SetInputPipe; an object built directly has none until that setter is called.
DataStdInput::DataStdInput() : handle_(detail::HandleIfOpen(STDIN_FILENO)) {}

SP<IByteDataInput> DataStdInput::Create(unsigned long& max_read_size) {
  // The setter and the size getter go in as member pointers because the output stream uses the
  // same helper with differently named methods.
  return detail::CreateStdStream<DataStdInput, DataInputPipe, ByteDataInputRawProtocol>(
      &DataStdInput::SetInputPipe, &IByteDataInputEx::GetMaxReadSizeAtTime, max_read_size);
}

ioSize DataStdInput::Read(uint8_t* buffer, ioSize size) {
  if (input_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return input_->Read(buffer, size);
}

void DataStdInput::Cancel() {
  if (input_ != nullptr) input_->Cancel();
}

}  // namespace Vexlar::Core
