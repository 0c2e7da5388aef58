#include <VexlarIO/DataOutputPipe.h>
#include <VexlarIO/DataStdOutput.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <fcntl.h>
#include <unistd.h>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {

DataStdOutput::DataStdOutput()
    : handle_(fcntl(STDOUT_FILENO, F_GETFD) != -1 ? PipeHandleFromDescriptor(STDOUT_FILENO)
                                                  : nullptr) {}

SP<IByteDataOutput> DataStdOutput::Create(unsigned long& max_write_size) {
  SP<DataStdOutput> stream(new DataStdOutput);
  auto protocol = std::make_unique<ByteDataOutputRawProtocol>();
  if (stream->handle_ == nullptr) return nullptr;
  SP<IByteDataOutputEx> pipe = DataOutputPipe::Create(stream->handle_, std::move(protocol));
  stream->SetOutputPipe(pipe);
  max_write_size = pipe->GetMaxWriteSizeAtTime();
  return stream;
}

ioSize DataStdOutput::Write(const uint8_t* buffer, ioSize size) {
  if (output_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataOutputEx not defined";
    return 0;
  }
  return output_->Write(buffer, size);
}

}  // namespace Vexlar::Core
