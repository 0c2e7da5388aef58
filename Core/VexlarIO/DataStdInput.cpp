#include <VexlarIO/DataInputPipe.h>
#include <VexlarIO/DataStdInput.h>
#include <VexlarIO/PipeHandle.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <fcntl.h>
#include <unistd.h>

#include "VexlarIO/internal/Log.h"

namespace Vexlar::Core {

DataStdInput::DataStdInput()
    : handle_(fcntl(STDIN_FILENO, F_GETFD) != -1 ? PipeHandleFromDescriptor(STDIN_FILENO)
                                                 : nullptr) {}

SP<IByteDataInput> DataStdInput::Create(unsigned long& max_read_size) {
  SP<DataStdInput> stream(new DataStdInput);
  auto protocol = std::make_unique<ByteDataInputRawProtocol>();
  if (stream->handle_ == nullptr) return nullptr;
  SP<IByteDataInputEx> pipe = DataInputPipe::Create(stream->handle_, std::move(protocol));
  max_read_size = pipe->GetMaxReadSizeAtTime();
  stream->SetInputPipe(pipe);
  return stream;
}

ioSize DataStdInput::Read(uint8_t* buffer, ioSize size) {
  if (input_ == nullptr) {
    VEXLAR_LOG(ERROR) << "Implementation IByteDataInputEx not defined";
    return 0;
  }
  return input_->Read(buffer, size);
}

}  // namespace Vexlar::Core
