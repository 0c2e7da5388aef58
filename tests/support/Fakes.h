// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_FAKES_H_
#define VEXLAR_TESTS_SUPPORT_FAKES_H_

// Stand-in streams, for the faults and the observations that a real stream cannot be made to show:
// a transfer that throws, an endpoint that claims more than it was asked, the order in which inner
// streams are released. Every test file that needs one uses these. None is safe for concurrent
// use, except that Cancel may come from another thread than the transfers.

#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexlar_test {

// ---- Recording streams: every transfer is served whole, and each is noted.

// `destroyed`, when given, receives the stream's name as it is destroyed, so several streams can
// share one list and show the order.
class RecordingInput final : public Vexlar::Core::StreamObject<Vexlar::Core::IDataInput> {
 public:
  // Hands out `bytes` from the position on; a Read at or past the end returns 0.
  explicit RecordingInput(std::string bytes, std::vector<std::string>* destroyed = nullptr,
                          std::string name = "")
      : bytes_(std::move(bytes)), destroyed_(destroyed), name_(std::move(name)) {}
  ~RecordingInput() override {
    if (destroyed_ != nullptr) destroyed_->push_back(name_);
  }

  // Notes the size asked, then throws std::runtime_error while ThrowOnNext's count lasts.
  Vexlar::ioSize Read(uint8_t* buffer, Vexlar::ioSize size) override {
    reads_.push_back(size);
    if (throws_left_ > 0) {
      --throws_left_;
      throw std::runtime_error("input failed");
    }
    const Vexlar::ioSize left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    const Vexlar::ioSize count = std::min(size, left);
    std::copy_n(bytes_.data() + position_, count, buffer);
    position_ += count;
    return count;
  }
  void Cancel() override { ++cancels_; }
  const Vexlar::ioPath& GetFilename() const override { return path_; }
  Vexlar::ioSize GetSize() const override { return bytes_.size(); }
  Vexlar::ioSize GetPosition() const override { return position_; }
  // Takes any position, past the end too.
  void SetPosition(Vexlar::ioSize position) override { position_ = position; }

  // The next `reads` Reads throw instead of moving bytes.
  void ThrowOnNext(int reads) { throws_left_ = reads; }
  // The size each Read asked for, in order.
  const std::vector<Vexlar::ioSize>& reads() const { return reads_; }
  int cancels() const { return cancels_; }

 private:
  const std::string bytes_;
  std::vector<std::string>* const destroyed_;
  const std::string name_;
  const Vexlar::ioPath path_;
  Vexlar::ioSize position_ = 0;
  int throws_left_ = 0;
  std::vector<Vexlar::ioSize> reads_;
  std::atomic<int> cancels_{0};
};

// Takes every Write whole and keeps its bytes as one entry of writes(). It keeps no position:
// GetSize and GetPosition are 0, and SetSize and SetPosition change nothing.
class RecordingOutput final : public Vexlar::Core::StreamObject<Vexlar::Core::IDataOutput> {
 public:
  explicit RecordingOutput(std::vector<std::string>* destroyed = nullptr, std::string name = "")
      : destroyed_(destroyed), name_(std::move(name)) {}
  ~RecordingOutput() override {
    if (destroyed_ != nullptr) destroyed_->push_back(name_);
  }

  // Throws std::runtime_error, keeping nothing, while ThrowOnNext's count lasts.
  Vexlar::ioSize Write(const uint8_t* buffer, Vexlar::ioSize size) override {
    if (throws_left_ > 0) {
      --throws_left_;
      throw std::runtime_error("output failed");
    }
    writes_.emplace_back(reinterpret_cast<const char*>(buffer), size);
    return size;
  }
  void Cancel() override { ++cancels_; }
  const Vexlar::ioPath& GetFilename() const override { return path_; }
  Vexlar::ioSize GetSize() const override { return 0; }
  void SetSize(Vexlar::ioSize) override {}
  Vexlar::ioSize GetPosition() const override { return 0; }
  void SetPosition(Vexlar::ioSize) override {}

  // The next `writes` Writes throw instead of taking their bytes.
  void ThrowOnNext(int writes) { throws_left_ = writes; }
  // The bytes of each Write that took them, in order.
  const std::vector<std::string>& writes() const { return writes_; }
  int cancels() const { return cancels_; }

 private:
  std::vector<std::string>* const destroyed_;
  const std::string name_;
  const Vexlar::ioPath path_;
  int throws_left_ = 0;
  std::vector<std::string> writes_;
  std::atomic<int> cancels_{0};
};

// ---- Scripted streams: each call does what the next step of a script says.

// What a scripted stream does on one call.
struct Step {
  bool success;  // what ReadRaw or WriteRaw returns; Read and Write ignore it
  // The bytes the call takes, at most those asked (and, on input, those left). A raw call stores
  // this count through `moved` even when it is larger, so an endpoint can claim more than it was
  // asked; nullopt takes nothing, and a raw call then stores nothing.
  std::optional<Vexlar::ioSize> count;
  std::function<void()> raise;  // when set, the call runs it first: it throws
};

inline Step Ok(Vexlar::ioSize count) { return {true, count, nullptr}; }
inline Step OkStoringNothing() { return {true, std::nullopt, nullptr}; }
inline Step Fail(Vexlar::ioSize count) { return {false, count, nullptr}; }
inline Step FailStoringNothing() { return {false, std::nullopt, nullptr}; }
inline Step Throw(std::function<void()> raise) { return {false, std::nullopt, std::move(raise)}; }
inline Step Throw() {
  return Throw([] { throw std::runtime_error("scripted failure"); });
}

// One call as a scripted stream saw it.
struct Call {
  // Where the call's buffer starts: in the request named by StartRequest, or, before any, in the
  // stream (the bytes moved by the calls before it).
  Vexlar::ioSize offset;
  Vexlar::ioSize size;  // the bytes asked
  bool raw;             // ReadRaw or WriteRaw, not Read or Write
  // A raw call's *moved on entry; nullopt for a null `moved` and for Read and Write.
  std::optional<Vexlar::ioSize> count_on_entry;
  std::string bytes;  // the bytes the call moved
};

// The script and the record that both directions share.
class Script {
 public:
  Script(std::vector<Step> steps, Step then) : steps_(std::move(steps)), then_(std::move(then)) {}

  // The caller's buffer of the next request: calls record their offset in it, and the stream
  // never moves a byte outside it.
  void StartRequest(const uint8_t* base, Vexlar::ioSize size) {
    base_ = base;
    size_ = size;
  }

  const std::vector<Call>& calls() const { return calls_; }

 protected:
  // Records the call and plays its step (run first, so a throwing step is recorded too); returns
  // how many bytes at `at` the call moves, and sets *success to the step's result.
  Vexlar::ioSize Play(const uint8_t* at, Vexlar::ioSize size, bool raw, Vexlar::ioSize* moved,
                      const Step* instead, bool* success) {
    const Vexlar::ioSize offset =
        base_ != nullptr ? static_cast<Vexlar::ioSize>(at - base_) : streamed_;
    calls_.push_back({offset, size, raw, std::nullopt, ""});
    if (raw && moved != nullptr) calls_.back().count_on_entry = *moved;
    const size_t index = calls_.size() - 1;
    const Step& step = instead != nullptr      ? *instead
                       : index < steps_.size() ? steps_[index]
                                               : then_;
    if (step.raise) step.raise();
    *success = step.success;
    if (!step.count.has_value()) return 0;
    if (raw && moved != nullptr) *moved = *step.count;
    Vexlar::ioSize count = std::min(*step.count, size);
    if (base_ != nullptr) count = std::min(count, offset <= size_ ? size_ - offset : 0);
    return count;
  }

  // Notes the bytes the last call moved.
  void Moved(const uint8_t* bytes, Vexlar::ioSize count) {
    calls_.back().bytes.assign(reinterpret_cast<const char*>(bytes), count);
    streamed_ += count;
  }

 private:
  const std::vector<Step> steps_;
  const Step then_;
  const uint8_t* base_ = nullptr;
  Vexlar::ioSize size_ = 0;
  Vexlar::ioSize streamed_ = 0;
  std::vector<Call> calls_;
};

// Hands out `bytes` in order, a call at a time: the k-th call, raw or not, plays the k-th of
// `steps`, every call after them plays `then`, and once the bytes are used up every call plays
// `at_end` (by default it moves nothing: Read returns 0).
class ScriptedInput final : public Vexlar::Core::StreamObject<Vexlar::Core::IByteDataInputEx>,
                            public Script {
 public:
  ScriptedInput(std::string bytes, std::vector<Step> steps, Step then, Step at_end = Ok(0))
      : Script(std::move(steps), std::move(then)),
        bytes_(std::move(bytes)),
        at_end_(std::move(at_end)) {}

  Vexlar::ioSize Read(uint8_t* buffer, Vexlar::ioSize size) override {
    bool success = false;
    return Take(buffer, Play(buffer, size, false, nullptr, AtEnd(), &success));
  }
  bool ReadRaw(uint8_t* buffer, Vexlar::ioSize size, Vexlar::ioSize* moved) override {
    bool success = false;
    Take(buffer, Play(buffer, size, true, moved, AtEnd(), &success));
    return success;
  }
  Vexlar::ioSize GetMaxReadSizeAtTime() override { return 1024; }
  void Cancel() override { ++cancels_; }

  // The bytes handed out so far.
  Vexlar::ioSize position() const { return position_; }
  int cancels() const { return cancels_; }

 private:
  const Step* AtEnd() const { return position_ == bytes_.size() ? &at_end_ : nullptr; }
  Vexlar::ioSize Take(uint8_t* buffer, Vexlar::ioSize count) {
    count = std::min<Vexlar::ioSize>(count, bytes_.size() - position_);
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    Moved(buffer, count);
    return count;
  }

  const std::string bytes_;
  const Step at_end_;
  Vexlar::ioSize position_ = 0;
  std::atomic<int> cancels_{0};
};

// Takes bytes a call at a time, keeping each call's in calls(): the k-th call, raw or not, plays
// the k-th of `steps` and every call after them plays `then`.
class ScriptedOutput final : public Vexlar::Core::StreamObject<Vexlar::Core::IByteDataOutputEx>,
                             public Script {
 public:
  ScriptedOutput(std::vector<Step> steps, Step then) : Script(std::move(steps), std::move(then)) {}

  Vexlar::ioSize Write(const uint8_t* buffer, Vexlar::ioSize size) override {
    bool success = false;
    const Vexlar::ioSize count = Play(buffer, size, false, nullptr, nullptr, &success);
    Moved(buffer, count);
    return count;
  }
  bool WriteRaw(const uint8_t* buffer, Vexlar::ioSize size, Vexlar::ioSize* moved) override {
    bool success = false;
    Moved(buffer, Play(buffer, size, true, moved, nullptr, &success));
    return success;
  }
  Vexlar::ioSize GetMaxWriteSizeAtTime() override { return 1024; }
  void Cancel() override { ++cancels_; }

  int cancels() const { return cancels_; }

 private:
  std::atomic<int> cancels_{0};
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_FAKES_H_
