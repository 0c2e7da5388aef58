// SPDX-License-Identifier: MIT
// A byte output standing for the process's standard output.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>

namespace Vexlar::Core {

// Hands every Write to an inner byte output: by Create, a DataOutputPipe with the raw protocol
// over a duplicate of descriptor 1, so each Write is one WriteRaw and returns the count taken.
// Descriptor 1 itself is never closed. A Write after the reader of standard output has gone
// returns the count taken before it, with the logged EPIPE, and leaves the process and its
// SIGPIPE disposition as they were (see DataOutputPipe). Not safe for concurrent use;
// SetOutputPipe must not race a Write. Cancel does nothing and does not reach the inner output.
class VEXLAR_IO_API DataStdOutput final : public StreamObject<IByteDataOutput> {
 public:
  // The stream over standard output, storing the largest write per call (1024) into
  // max_write_size. Returns null, leaving max_write_size alone, when the process has no standard
  // output (descriptor 1 is closed).
  static SP<IByteDataOutput> Create(unsigned long& max_write_size);

  // A stream without an inner output; its handle designates descriptor 1 when that is open.
  DataStdOutput();

  // The handle of standard output (see PipeHandle.h), or null when there is none.
  void* GetPipeHandle() const { return handle_; }
  // Holds output (which may be null) in place of the current inner output.
  void SetOutputPipe(const SP<IByteDataOutput>& output) { output_ = output; }

  // The inner output's Write; without one logs an ERROR and returns 0.
  ioSize Write(const uint8_t* buffer, ioSize size) override;

 private:
  SP<IByteDataOutput> output_;
  void* handle_;
};

}  // namespace Vexlar::Core
