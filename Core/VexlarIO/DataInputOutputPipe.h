// One duplex byte stream between two processes, from one name.
#pragma once

#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <memory>
#include <string>

namespace Vexlar::Core {

// Reads through an input half and writes through an output half, both pipe streams over one
// bidirectional connection: a Unix-domain stream socket at the given name.
//
// The two processes agree on a name that does not exist yet (GeneratePipeName gives one). The
// process that passes flag true listens: it creates the socket at the name, waits for the peer,
// and removes the name as soon as the peer has connected. The process that passes flag false
// connects, waiting until the listener exists. Either may start first and neither can deadlock
// the other, since there is one connection and no second opening to order. Like opening a FIFO,
// construction blocks until the peer arrives; it then ignores SIGPIPE for the whole process, so a
// write after the peer has gone fails with EPIPE. The output half writes to the socket with
// MSG_NOSIGNAL, so that holds even once the application gives SIGPIPE its default back. The
// connection and both halves' duplicates are close-on-exec. A connection that cannot be made is
// logged; the halves then have no descriptor and every transfer fails with the logged error.
//
// The two directions are independent: one thread may read while another writes. Within one
// direction one thread at a time; SetInputPipe and SetOutputPipe must not race a transfer.
class VEXLAR_IO_API DataInputOutputPipe final : public StreamObject<IByteDataInputOutput> {
 public:
  // Connects at name and builds both halves with the raw protocols (each Read one ReadRaw, each
  // Write one WriteRaw), storing the largest transfer per call (1024) into max_transfer_size.
  static SP<IByteDataInputOutput> Create(const std::string& name, bool listen,
                                         unsigned long& max_transfer_size);
  // The same with the caller's protocols, which must not be null.
  static SP<IByteDataInputOutput> Create(const std::string& name,
                                         std::unique_ptr<IByteDataInputProtocol> input_protocol,
                                         std::unique_ptr<IByteDataOutputProtocol> output_protocol,
                                         bool listen, unsigned long& max_transfer_size);

  // Connects at name (listening when listen is true) but installs no halves.
  DataInputOutputPipe(const std::string& name, bool listen);
  ~DataInputOutputPipe() override;

  // The handle of the connection (see PipeHandle.h), or null when none could be made.
  void* GetPipeHandle() const { return handle_; }
  // Holds input (or none, for null) in place of the current input half.
  void SetInputPipe(const SP<IByteDataInput>& input) { input_ = input; }
  // Holds output (or none, for null) in place of the current output half.
  void SetOutputPipe(const SP<IByteDataOutput>& output) { output_ = output; }

  // The input half's Read; without one logs an ERROR and returns 0.
  ioSize Read(uint8_t* buffer, ioSize size) override;
  // The output half's Write; without one logs an ERROR and returns 0.
  ioSize Write(const uint8_t* buffer, ioSize size) override;
  // Cancels the input half only, through either interface.
  void Cancel() override;

 private:
  SP<IByteDataInput> input_;
  SP<IByteDataOutput> output_;
  void* handle_ = nullptr;  // owns the connected socket; each half holds a duplicate
};

}  // namespace Vexlar::Core
