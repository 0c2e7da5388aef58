#ifndef VEXLAR_TESTS_SUPPORT_RECORDINGSTREAMS_H_
#define VEXLAR_TESTS_SUPPORT_RECORDINGSTREAMS_H_

#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vexlar_test {

// What was done to one recording stream. `destroyed`, when set, receives the stream's name as it
// is destroyed, so several streams can share one list and show the order.
struct StreamRecord {
  int transfers = 0;
  int cancels = 0;
  std::vector<std::string>* destroyed = nullptr;
};

// Stand-ins for inner streams that a test wants to watch: every transfer moves the whole request
// (a read fills it with 'r'), and Cancel and destruction are recorded.
class RecordingInput final : public Vexlar::Core::StreamObject<Vexlar::Core::IByteDataInput> {
 public:
  RecordingInput(StreamRecord* record, std::string name)
      : record_(record), name_(std::move(name)) {}
  ~RecordingInput() override {
    if (record_->destroyed != nullptr) record_->destroyed->push_back(name_);
  }
  Vexlar::ioSize Read(uint8_t* buffer, Vexlar::ioSize size) override {
    ++record_->transfers;
    std::memset(buffer, 'r', size);
    return size;
  }
  void Cancel() override { ++record_->cancels; }

 private:
  StreamRecord* record_;
  std::string name_;
};

class RecordingOutput final : public Vexlar::Core::StreamObject<Vexlar::Core::IByteDataOutput> {
 public:
  RecordingOutput(StreamRecord* record, std::string name)
      : record_(record), name_(std::move(name)) {}
  ~RecordingOutput() override {
    if (record_->destroyed != nullptr) record_->destroyed->push_back(name_);
  }
  Vexlar::ioSize Write(const uint8_t*, Vexlar::ioSize size) override {
    ++record_->transfers;
    return size;
  }
  void Cancel() override { ++record_->cancels; }

 private:
  StreamRecord* record_;
  std::string name_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_RECORDINGSTREAMS_H_
