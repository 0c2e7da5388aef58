// SPDX-License-Identifier: MIT
// What the standard input and output streams share: the handle of a standard descriptor, and the
// factory that puts a pipe stream with the raw protocol behind it. Internal.
#pragma once

#include <VexlarIO/Interfaces.h>
#include <VexlarIO/PipeHandle.h>
#include <fcntl.h>

#include <memory>
#include <utility>

namespace Vexlar::Core::detail {

// The handle of descriptor when the process has it open, else null.
inline void* HandleIfOpen(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1 ? PipeHandleFromDescriptor(descriptor) : nullptr;
}

// A new Stream whose inner stream, installed with install, is a Pipe over the stream's handle
// with a new RawProtocol; the pipe's largest transfer per call (max_at_time) goes into max_size.
// Returns null, leaving max_size alone, when the stream has no handle.
template <class Stream, class Pipe, class RawProtocol, class Inner, class Endpoint>
SP<Stream> CreateStdStream(void (Stream::*install)(const SP<Inner>&),
                           ioSize (Endpoint::*max_at_time)(), unsigned long& max_size) {
  SP<Stream> stream(new Stream);
  auto protocol = std::make_unique<RawProtocol>();
  void* const handle = stream->GetPipeHandle();
  if (handle == nullptr) return nullptr;
  const SP<Endpoint> pipe = Pipe::Create(handle, std::move(protocol));
  (stream.get()->*install)(pipe);
  max_size = (pipe.get()->*max_at_time)();
  return stream;
}

}  // namespace Vexlar::Core::detail
