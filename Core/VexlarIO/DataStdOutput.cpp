// SPDX-License-Identifier: MIT
#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DataStdOutput.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <unistd.h>

#include "VexlarIO/internal/Log.h"
#include "VexlarIO/internal/StdStream.h"

namespace Vexlar::Core {

// Forwards writes to a replaceable inner output; Create wires one in, while the constructor only
// records the handle and leaves output_ null.
DataStdOutput::DataStdOutput() : handle_(detail::HandleIfOpen(STDOUT_FILENO)) {}

SP<IByteDataOutput> DataStdOutput::Create(unsigned long& max_write_size) {
  return detail::CreateStdStream<DataStdOutput, DataOutputPipe, ByteDataOutputRawProtocol>(
      &DataStdOutput::SetOutputPipe, &IByteDataOutputEx::GetMaxWriteSizeAtTime, max_write_size);
}

ioSize DataStdOutput::Write(const uint8_t* buffer, ioSize size) {
  if (output_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    // No byte was taken, so a caller that retries until its buffer is empty must stop on 0 or it
    // loops forever.
    return 0;
  }
  return output_->Write(buffer, size);
}

}  // namespace Vexlar::Core
