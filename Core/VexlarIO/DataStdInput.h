// SPDX-License-Identifier: MIT
// A byte input standing for the process's standard input.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstdint>

namespace Vexlar::Core {

namespace detail {
class ReadAhead;  // the channel's reads of the library's own pipes
}  // namespace detail

// Hands every Read to an inner byte input: by Create, a DataInputPipe with the raw protocol over
// a duplicate of descriptor 0, so each Read is one ReadRaw and returns what arrived (short at the
// end of the input). `printf 'abc' | program` reads "abc" through it; descriptor 0 itself is never
// closed. Not safe for concurrent use; SetInputPipe must not race a Read or a Cancel. Cancel goes
// to the inner input, so over standard input it ends reading for good (see DataInputPipe).
class VEXLAR_IO_API DataStdInput final : public StreamObject<IByteDataInput> {
 public:
  // The stream over standard input, storing the largest read per call (1024) into max_read_size.
  // Returns null, leaving max_read_size alone, when the process has no standard input (descriptor
  // 0 is closed).
  static SP<IByteDataInput> Create(unsigned long& max_read_size);

  // A stream without an inner input; its handle designates descriptor 0 when that is open.
  DataStdInput();

  // The handle of standard input (see PipeHandle.h), or null when there is none.
  void* GetPipeHandle() const { return handle_; }
  // Holds input (which may be null) in place of the current inner input.
  void SetInputPipe(const SP<IByteDataInput>& input) { input_ = input; }

  // The inner input's Read; without one logs an ERROR and returns 0.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The inner input's Cancel, from any thread, even while another thread reads; without an inner
  // input it does nothing.
  void Cancel() override;

 private:
  friend class detail::ReadAhead;  // reads the inner pipe itself
  SP<IByteDataInput> input_;
  void* handle_;
};

}  // namespace Vexlar::Core
