// The four transfer protocols, each driven against a scripted endpoint of its direction.

#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <VexlarIO/StreamObject.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "support/LogCapture.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

// What the endpoint does on one raw call.
struct Step {
  bool success;
  std::optional<ioSize> stores;  // the count stored through `moved`; nullopt stores nothing
  bool throws = false;
};

Step Ok(ioSize count) { return {true, count}; }
Step OkStoringNothing() { return {true, std::nullopt}; }
Step Fail(ioSize count) { return {false, count}; }
Step FailStoringNothing() { return {false, std::nullopt}; }
Step Throw() { return {false, std::nullopt, true}; }

// One raw call as the endpoint saw it: where in the caller's buffer, how many bytes asked.
struct RawCall {
  ioSize offset;
  ioSize size;
  bool operator==(const RawCall& other) const {
    return offset == other.offset && size == other.size;
  }
};

void PrintTo(const RawCall& call, std::ostream* out) {
  *out << "{at " << call.offset << ", " << call.size << " bytes}";
}

uint8_t ByteAt(ioSize offset) { return static_cast<uint8_t>(offset * 7 + 3); }

// Plays the steps in order, one per raw call, and records the calls. A call past the last step
// fails storing nothing, so a protocol that keeps calling ends and shows up in calls().
class Script {
 public:
  explicit Script(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // base and size are the caller's buffer: the endpoint never moves bytes outside it.
  void StartRequest(const uint8_t* base, ioSize size) {
    base_ = base;
    size_ = size;
  }

  // Returns the step's result; *fill is how many bytes at `at` the endpoint moves.
  bool Play(const uint8_t* at, ioSize size, ioSize* moved, ioSize* fill) {
    const ioSize offset = static_cast<ioSize>(at - base_);
    calls_.push_back({offset, size});
    EXPECT_NE(moved, nullptr) << "protocols pass a count of their own";
    if (moved != nullptr) counts_on_entry_.push_back(*moved);
    const Step step =
        calls_.size() <= steps_.size() ? steps_[calls_.size() - 1] : FailStoringNothing();
    if (step.throws) throw std::runtime_error("endpoint failed");
    *fill = 0;
    if (step.stores.has_value()) {
      if (moved != nullptr) *moved = *step.stores;
      *fill = std::min({*step.stores, size, offset <= size_ ? size_ - offset : 0});
    }
    return step.success;
  }

  const std::vector<RawCall>& calls() const { return calls_; }
  const std::vector<ioSize>& counts_on_entry() const { return counts_on_entry_; }

 private:
  std::vector<Step> steps_;
  const uint8_t* base_ = nullptr;
  ioSize size_ = 0;
  std::vector<RawCall> calls_;
  std::vector<ioSize> counts_on_entry_;
};

// Places ByteAt(offset) at every byte it reports as read.
class ScriptedInput final : public StreamObject<IByteDataInputEx> {
 public:
  explicit ScriptedInput(Script* script) : script_(script) {}
  bool ReadRaw(uint8_t* buffer, ioSize size, ioSize* moved) override {
    ioSize fill = 0;
    const bool result = script_->Play(buffer, size, moved, &fill);
    for (ioSize i = 0; i < fill; ++i) buffer[i] = ByteAt(static_cast<ioSize>(buffer - base_) + i);
    return result;
  }
  ioSize Read(uint8_t*, ioSize) override {
    ADD_FAILURE() << "a protocol drives ReadRaw only";
    return 0;
  }
  ioSize GetMaxReadSizeAtTime() override { return 1024; }
  void StartRequest(const uint8_t* base, ioSize size) {
    base_ = base;
    script_->StartRequest(base, size);
  }

 private:
  Script* script_;
  const uint8_t* base_ = nullptr;
};

// Checks that every byte it is handed is the caller's byte at that offset.
class ScriptedOutput final : public StreamObject<IByteDataOutputEx> {
 public:
  explicit ScriptedOutput(Script* script) : script_(script) {}
  bool WriteRaw(const uint8_t* buffer, ioSize size, ioSize* moved) override {
    ioSize fill = 0;
    const bool result = script_->Play(buffer, size, moved, &fill);
    for (ioSize i = 0; i < fill; ++i) {
      EXPECT_EQ(buffer[i], ByteAt(static_cast<ioSize>(buffer - base_) + i));
    }
    return result;
  }
  ioSize Write(const uint8_t*, ioSize) override {
    ADD_FAILURE() << "a protocol drives WriteRaw only";
    return 0;
  }
  ioSize GetMaxWriteSizeAtTime() override { return 1024; }
  void StartRequest(const uint8_t* base, ioSize size) {
    base_ = base;
    script_->StartRequest(base, size);
  }

 private:
  Script* script_;
  const uint8_t* base_ = nullptr;
};

// A protocol of either direction bound to a scripted endpoint, moving requests through a buffer
// of its own.
class Harness {
 public:
  virtual ~Harness() = default;
  // Binds the protocol to the scripted endpoint, or to null.
  virtual void Bind(bool to_endpoint) = 0;
  // The protocol's Read or Write of size bytes.
  virtual ioSize Transfer(ioSize size) = 0;
  // Whether the first count bytes of the buffer are the endpoint's (input) or the caller's
  // (output, always).
  virtual bool Landed(ioSize count) const = 0;
  virtual uint32_t EndpointReferences() const = 0;
  virtual void DeleteProtocol() = 0;
  const Script& script() const { return script_; }

 protected:
  explicit Harness(std::vector<Step> steps) : script_(std::move(steps)) {}
  Script script_;
  std::vector<uint8_t> buffer_;
};

template <class Protocol, class Endpoint>
class HarnessOf final : public Harness {
 public:
  explicit HarnessOf(std::vector<Step> steps)
      : Harness(std::move(steps)),
        protocol_(std::make_unique<Protocol>()),
        endpoint_(new Endpoint(&script_)) {}

  void Bind(bool to_endpoint) override {
    Endpoint* target = to_endpoint ? endpoint_.get() : nullptr;
    if constexpr (std::is_base_of_v<IByteDataInputProtocol, Protocol>) {
      protocol_->SetByteDataInput(target);
    } else {
      protocol_->SetByteDataOutput(target);
    }
  }

  ioSize Transfer(ioSize size) override {
    buffer_.assign(size + 1, 0xEE);  // one spare byte, so even size 0 has a valid pointer
    endpoint_->StartRequest(buffer_.data(), size);
    if constexpr (std::is_base_of_v<IByteDataInputProtocol, Protocol>) {
      return protocol_->Read(buffer_.data(), size);
    } else {
      for (ioSize i = 0; i < size; ++i) buffer_[i] = ByteAt(i);
      return protocol_->Write(buffer_.data(), size);
    }
  }

  bool Landed(ioSize count) const override {
    for (ioSize i = 0; i < count; ++i) {
      if (buffer_[i] != ByteAt(i)) return false;
    }
    return true;
  }

  uint32_t EndpointReferences() const override { return endpoint_->GetRefCount(); }
  void DeleteProtocol() override { protocol_.reset(); }

 private:
  std::unique_ptr<Protocol> protocol_;
  SP<Endpoint> endpoint_;
};

enum class Kind { kInputDefault, kInputRaw, kOutputDefault, kOutputRaw };

std::unique_ptr<Harness> MakeHarness(Kind kind, std::vector<Step> steps = {}) {
  switch (kind) {
    case Kind::kInputDefault:
      return std::make_unique<HarnessOf<ByteDataInputDefaultProtocol, ScriptedInput>>(steps);
    case Kind::kInputRaw:
      return std::make_unique<HarnessOf<ByteDataInputRawProtocol, ScriptedInput>>(steps);
    case Kind::kOutputDefault:
      return std::make_unique<HarnessOf<ByteDataOutputDefaultProtocol, ScriptedOutput>>(steps);
    case Kind::kOutputRaw:
      return std::make_unique<HarnessOf<ByteDataOutputRawProtocol, ScriptedOutput>>(steps);
  }
  return nullptr;
}

struct KindInfo {
  Kind kind;
  const char* name;
  const char* file;
  const char* unbound_text;
};

const KindInfo kKinds[] = {
    {Kind::kInputDefault, "ByteDataInputDefaultProtocol",
     "Core/VexlarIO/Protocols/ByteDataInputDefaultProtocol.cpp",
     "Implementation IByteDataInputEx not defined"},
    {Kind::kInputRaw, "ByteDataInputRawProtocol",
     "Core/VexlarIO/Protocols/ByteDataInputRawProtocol.cpp",
     "Implementation IByteDataInputEx not defined"},
    {Kind::kOutputDefault, "ByteDataOutputDefaultProtocol",
     "Core/VexlarIO/Protocols/ByteDataOutputDefaultProtocol.cpp",
     "Implementation IByteDataOutputEx not defined"},
    {Kind::kOutputRaw, "ByteDataOutputRawProtocol",
     "Core/VexlarIO/Protocols/ByteDataOutputRawProtocol.cpp",
     "Implementation IByteDataOutputEx not defined"},
};

void PrintTo(const KindInfo& kind, std::ostream* out) { *out << kind.name; }

// One request against one script; each case runs for the input and the output protocol of its
// family.
struct Case {
  const char* name;
  bool default_protocol;
  ioSize size;
  std::vector<Step> script;
  ioSize result;
  std::vector<RawCall> calls;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"DefaultAddsUpTwoSuccessfulCalls", true, 150, {Ok(100), Ok(50)}, 150, {{0, 150}, {100, 50}}},
    {"DefaultAdvancesThroughThreeCalls",
     true,
     300,
     {Ok(100), Ok(120), Ok(80)},
     300,
     {{0, 300}, {100, 200}, {220, 80}}},
    {"DefaultNeedsOneCallForAWholeRequest", true, 150, {Ok(150)}, 150, {{0, 150}}},
    {"DefaultKeepsWhatCameBeforeAFailure",
     true,
     150,
     {Ok(100), Fail(30)},
     100,
     {{0, 150}, {100, 50}}},
    {"DefaultKeepsWhatCameBeforeAFailureStoringNothing",
     true,
     150,
     {Ok(100), FailStoringNothing()},
     100,
     {{0, 150}, {100, 50}}},
    {"DefaultIgnoresTheCountOfAFailedFirstCall", true, 150, {Fail(80)}, 0, {{0, 150}}},
    {"DefaultMakesOneCallOfSizeZero", true, 0, {Ok(0)}, 0, {{0, 0}}},
    {"DefaultReturnsZeroForAFailedCallOfSizeZero", true, 0, {FailStoringNothing()}, 0, {{0, 0}}},
    {"DefaultStopsAtSuccessWithoutProgress", true, 150, {Ok(0), Ok(150)}, 0, {{0, 150}}},
    {"DefaultStopsAtSuccessStoringNothing",
     true,
     150,
     {OkStoringNothing(), Ok(150)},
     0,
     {{0, 150}}},
    {"DefaultStopsAtALaterSuccessWithoutProgress",
     true,
     150,
     {Ok(100), Ok(0), Ok(50)},
     100,
     {{0, 150}, {100, 50}}},
    {"DefaultStopsAtMoreThanAsked",
     true,
     150,
     {Ok(100), Ok(60), Ok(50)},
     100,
     {{0, 150}, {100, 50}}},
    {"DefaultStopsAtMoreThanAskedOnTheFirstCall", true, 150, {Ok(200), Ok(150)}, 0, {{0, 150}}},
    {"RawReturnsTheCountOfOneCall", false, 150, {Ok(150)}, 150, {{0, 150}}},
    {"RawDoesNotRepeatAShortCall", false, 150, {Ok(100), Ok(50)}, 100, {{0, 150}}},
    {"RawReturnsTheCountOfAFailedCall", false, 150, {Fail(70)}, 70, {{0, 150}}},
    {"RawReturnsZeroWhenNothingIsStored", false, 150, {FailStoringNothing()}, 0, {{0, 150}}},
    {"RawMakesOneCallOfSizeZero", false, 0, {Ok(0)}, 0, {{0, 0}}},
    {"RawReturnsAFailedCallsCountOfTheWholeSize", false, 150, {Fail(150)}, 150, {{0, 150}}},
    // A count above the size asked would send the caller past its buffer: a failed transfer.
    {"RawReturnsZeroForASuccessClaimingMoreThanAsked", false, 150, {Ok(151)}, 0, {{0, 150}}},
    {"RawReturnsZeroForAFailureClaimingMoreThanAsked", false, 150, {Fail(200)}, 0, {{0, 150}}},
    {"RawReturnsZeroForTheLargestCountClaimed", false, 150, {Ok(~ioSize{0})}, 0, {{0, 150}}},
    {"RawReturnsZeroForAnyCountClaimedForSizeZero", false, 0, {Ok(1)}, 0, {{0, 0}}},
};

class ProtocolCase : public testing::TestWithParam<Case> {
 protected:
  void Run(Kind kind) {
    const Case& c = GetParam();
    std::unique_ptr<Harness> harness = MakeHarness(kind, c.script);
    harness->Bind(true);
    vexlar_test::LogCapture log;
    EXPECT_EQ(harness->Transfer(c.size), c.result);
    EXPECT_EQ(harness->script().calls(), c.calls);
    for (const ioSize count : harness->script().counts_on_entry()) {
      EXPECT_EQ(count, 0u) << "the count is reset before every call";
    }
    EXPECT_TRUE(harness->Landed(c.result)) << "bytes land at their offset in the caller's buffer";
    EXPECT_TRUE(log.Lines().empty());
  }
};

TEST_P(ProtocolCase, Input) {
  Run(GetParam().default_protocol ? Kind::kInputDefault : Kind::kInputRaw);
}

TEST_P(ProtocolCase, Output) {
  Run(GetParam().default_protocol ? Kind::kOutputDefault : Kind::kOutputRaw);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

class EveryProtocol : public testing::TestWithParam<KindInfo> {};

INSTANTIATE_TEST_SUITE_P(Protocols, EveryProtocol, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindInfo>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(EveryProtocol, UnboundLogsAnErrorForEachTransferAndReturnsZero) {
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Ok(10)});
  vexlar_test::LogCapture log;
  EXPECT_EQ(harness->Transfer(10), 0u);
  EXPECT_EQ(harness->Transfer(0), 0u);
  EXPECT_TRUE(harness->script().calls().empty());
  const std::vector<vexlar_test::LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const vexlar_test::LogLine& line : lines) {
    EXPECT_EQ(line.severity, google::GLOG_ERROR);
    EXPECT_EQ(line.file, GetParam().file);
    EXPECT_EQ(line.text, GetParam().unbound_text);
  }
}

TEST_P(EveryProtocol, BindingToNullMakesItUnboundAgain) {
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Ok(10), Ok(10)});
  harness->Bind(true);
  EXPECT_EQ(harness->Transfer(10), 10u);
  harness->Bind(false);
  vexlar_test::LogCapture log;
  EXPECT_EQ(harness->Transfer(10), 0u);
  EXPECT_EQ(harness->script().calls().size(), 1u) << "the endpoint is not called once unbound";
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, GetParam().unbound_text);
  harness->Bind(true);
  EXPECT_EQ(harness->Transfer(10), 10u);
  EXPECT_EQ(harness->script().calls().size(), 2u);
}

TEST_P(EveryProtocol, NeitherBindingNorDeletingTouchesTheEndpointsReferences) {
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Ok(4)});
  const uint32_t before = harness->EndpointReferences();
  harness->Bind(true);
  EXPECT_EQ(harness->EndpointReferences(), before);
  EXPECT_EQ(harness->Transfer(4), 4u);
  EXPECT_EQ(harness->EndpointReferences(), before);
  harness->DeleteProtocol();
  EXPECT_EQ(harness->EndpointReferences(), before);
}

TEST_P(EveryProtocol, AnExceptionOfTheEndpointReachesTheCaller) {
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Throw()});
  harness->Bind(true);
  EXPECT_THROW(harness->Transfer(10), std::runtime_error);
}

}  // namespace
