// SPDX-License-Identifier: MIT
// Reads of the library's own input pipes that may take a little more than asked, so that the
// channel's worker gets the next frame's length with the message before it, in one system call
// where both have arrived. Internal.
#pragma once

#include <VexlarIO/Interfaces.h>

namespace Vexlar::Core {
class DataInputPipe;
}

namespace Vexlar::Core::detail {

// Sees through one input to the DataInputPipe that reads its bytes: the input itself, or the input
// half of a duplex pipe or of standard input (looked up again whenever that half changes).
class ReadAhead {
 public:
  explicit ReadAhead(IByteDataInput* input);

  // The pipe, where it reads through one of the library's own protocols bound to it (they hand on
  // the pipe's bytes unchanged); null anywhere else, where the caller reads through the input's
  // Read. Asked before each read: a half or a protocol may have changed meanwhile.
  DataInputPipe* Pipe();
  // Reads at least least bytes into buffer and, of what has already arrived, up to most, storing
  // the count through placed; returns whether that is least or more (less only at the end of the
  // data, an error or a cancel, as ReadRaw).
  static bool Read(DataInputPipe& pipe, uint8_t* buffer, ioSize least, ioSize most, ioSize* placed);

 private:
  const SP<IByteDataInput>* half_ = nullptr;  // the wrapper's input half, or null
  SP<IByteDataInput> seen_;  // the half that pipe_ was found in, held so its address stays its own
  DataInputPipe* pipe_ = nullptr;
};

}  // namespace Vexlar::Core::detail
