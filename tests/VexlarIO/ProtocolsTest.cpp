// SPDX-License-Identifier: MIT
// The four transfer protocols, each driven against a scripted endpoint of its direction.

#include <VexlarIO/Protocols/ByteDataInputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataInputRawProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputDefaultProtocol.h>
#include <VexlarIO/Protocols/ByteDataOutputRawProtocol.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "support/Bytes.h"
#include "support/Fakes.h"
#include "support/LogCapture.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

using vexlar_test::Fail;
using vexlar_test::FailStoringNothing;
using vexlar_test::Ok;
using vexlar_test::OkStoringNothing;
using vexlar_test::ScriptedInput;
using vexlar_test::ScriptedOutput;
using vexlar_test::Step;
using vexlar_test::Throw;

// One raw call as the endpoint saw it: where in the caller's buffer, how many bytes asked.
struct RawCall {
  ioSize offset;
  ioSize size;
  // Lets EXPECT_EQ compare whole vectors of calls, so a wrong order, offset, size or number of
  // calls fails the test.
  bool operator==(const RawCall& other) const {
    return offset == other.offset && size == other.size;
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print mismatched calls
// readably.
void PrintTo(const RawCall& call, std::ostream* out) {
  *out << "{at " << call.offset << ", " << call.size << " bytes}";
}

// The caller's byte at each offset of an output request.
uint8_t ByteAt(ioSize offset) { return static_cast<uint8_t>(offset * 7 + 3); }

// The scripted input's bytes: more than any request here asks for.
constexpr size_t kInputBytes = 4096;

// A protocol of either direction bound to a scripted endpoint, moving requests through a buffer
// of its own. A call past the last step fails storing nothing, so a protocol that keeps calling
// ends and shows up in the calls.
class Harness {
 public:
  // MakeHarness returns the derived object as a Harness pointer, so it is deleted through this
  // base.
  virtual ~Harness() = default;
  // Binds the protocol to the scripted endpoint, or to null.
  virtual void Bind(bool to_endpoint) = 0;
  // The protocol's Read or Write of size bytes.
  virtual ioSize Transfer(ioSize size) = 0;
  // Whether the first count bytes of the buffer are the endpoint's next bytes (input) or the
  // caller's (output, always).
  virtual bool Landed(ioSize count) const = 0;
  // Read before and after binding to show that a protocol takes no reference of its own.
  virtual uint32_t EndpointReferences() const = 0;
  // Ends the protocol alone. The endpoint stays, so its count can still be read afterwards.
  virtual void DeleteProtocol() = 0;
  // Every call the endpoint saw, offsets counted in the request that made it.
  virtual const std::vector<vexlar_test::Call>& calls() const = 0;

 protected:
  // Each Transfer refills this, so Landed speaks of the latest request only.
  std::vector<uint8_t> buffer_;
};

// One template serves both directions. The branches must be if constexpr, since an input protocol
// has SetByteDataInput and Read while an output protocol has SetByteDataOutput and Write, and a
// plain if would have to compile both.
template <class Protocol, class Endpoint>
class HarnessOf final : public Harness {
  static constexpr bool kInput = std::is_base_of_v<IByteDataInputProtocol, Protocol>;

 public:
  explicit HarnessOf(std::vector<Step> steps)
      : protocol_(std::make_unique<Protocol>()), endpoint_(MakeEndpoint(std::move(steps))) {}

  // The protocol gets a plain pointer and the harness keeps the owning one, so the endpoint lives
  // on whether or not it is bound.
  void Bind(bool to_endpoint) override {
    Endpoint* target = to_endpoint ? endpoint_.get() : nullptr;
    if constexpr (kInput) {
      protocol_->SetByteDataInput(target);
    } else {
      protocol_->SetByteDataOutput(target);
    }
  }

  ioSize Transfer(ioSize size) override {
    buffer_.assign(size + 1, 0xEE);  // one spare byte, so even size 0 has a valid pointer
    // Tells the endpoint where this request's buffer begins, so that it can turn the pointers it
    // receives into offsets. It has to follow assign, which may move the buffer.
    endpoint_->StartRequest(buffer_.data(), size);
    if constexpr (kInput) {
      // Input bytes continue from one request to the next: after a first read of 10 bytes, the
      // second must deliver the bytes from position 10 on.
      start_ = endpoint_->position();
      return protocol_->Read(buffer_.data(), size);
    } else {
      // The pattern gives 3, 10, 17 and so on, and repeats only after 256 offsets, so a part
      // handed over from the wrong place, such as the start of the buffer again, does not match.
      for (ioSize i = 0; i < size; ++i) buffer_[i] = ByteAt(i);
      // Calls of earlier requests were checked when they were made, so the loop below starts at
      // the first new one.
      const size_t first_call = endpoint_->calls().size();
      const ioSize result = protocol_->Write(buffer_.data(), size);
      // Every byte the endpoint was handed is the caller's byte at that offset.
      for (size_t k = first_call; k < endpoint_->calls().size(); ++k) {
        const vexlar_test::Call& call = endpoint_->calls()[k];
        for (size_t i = 0; i < call.bytes.size(); ++i) {
          EXPECT_EQ(static_cast<uint8_t>(call.bytes[i]), ByteAt(call.offset + i));
        }
      }
      return result;
    }
  }

  // For input, the expected bytes start at the position recorded by Transfer. For output, this
  // checks that the protocol left the caller's buffer unchanged.
  bool Landed(ioSize count) const override {
    for (ioSize i = 0; i < count; ++i) {
      const uint8_t expected = kInput ? static_cast<uint8_t>(input_bytes_[start_ + i]) : ByteAt(i);
      if (buffer_[i] != expected) return false;
    }
    return true;
  }

  uint32_t EndpointReferences() const override { return endpoint_->GetRefCount(); }
  void DeleteProtocol() override { protocol_.reset(); }
  const std::vector<vexlar_test::Call>& calls() const override { return endpoint_->calls(); }

 private:
  // The new endpoint is handed straight to endpoint_, which owns it. The last argument is the step
  // used once the script has run out.
  Endpoint* MakeEndpoint(std::vector<Step> steps) const {
    if constexpr (kInput) {
      return new ScriptedInput(input_bytes_, std::move(steps), FailStoringNothing());
    } else {
      return new ScriptedOutput(std::move(steps), FailStoringNothing());
    }
  }

  // Must stay declared before endpoint_: members are initialised in declaration order, and
  // MakeEndpoint reads these bytes while endpoint_ is being built.
  const std::string input_bytes_ = vexlar_test::Pattern(kInputBytes);
  ioSize start_ = 0;  // the input's position when the request began
  std::unique_ptr<Protocol> protocol_;
  SP<Endpoint> endpoint_;
};

// The endpoint's calls as {offset, size}; every one must be a raw call.
std::vector<RawCall> RawCalls(const Harness& harness) {
  // Copies only offset and size, because the remaining facts about a call are checked here or in
  // ProtocolCase::Run.
  std::vector<RawCall> calls;
  for (const vexlar_test::Call& call : harness.calls()) {
    EXPECT_TRUE(call.raw) << "a protocol drives ReadRaw and WriteRaw only";
    calls.push_back({call.offset, call.size});
  }
  return calls;
}

enum class Kind { kInputDefault, kInputRaw, kOutputDefault, kOutputRaw };

// Without steps, the endpoint fails from its first call on.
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

// file and unbound_text are what the error log must show when the protocol has no endpoint.
struct KindInfo {
  Kind kind;
  const char* name;
  const char* file;
  const char* unbound_text;
};

// Protocols of one direction share their text, so the file path is what tells the default one from
// the raw one in the log.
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
  // Also used as the test's name, so it must be unique and made of letters, digits or underscores.
  const char* name;
  // Picks the family, default or raw; the two tests of ProtocolCase then add the direction.
  bool default_protocol;
  ioSize size;
  // May hold more steps than calls. The spare ones would succeed, so a protocol that fails to stop
  // shows up in both the result and the calls.
  std::vector<Step> script;
  ioSize result;
  std::vector<RawCall> calls;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The default protocol asks again for the rest until the request is full. Of 300 bytes, 100 taken
// leave 200 at offset 100, and 120 more leave 80 at offset 220. It stops, keeping the earlier sum,
// at a failure, at no progress or at an impossible count: after 100 of 150 it asks for 50, so a
// claim of 60 ends it at 100. The raw protocol makes one call and returns its count even if that
// call failed, or 0 if the count exceeds the size.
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
  // Runs the current case against one protocol. The script and expectations are the same for both
  // directions.
  void Run(Kind kind) {
    const Case& c = GetParam();
    std::unique_ptr<Harness> harness = MakeHarness(kind, c.script);
    harness->Bind(true);
    vexlar_test::LogCapture log;
    EXPECT_EQ(harness->Transfer(c.size), c.result);
    EXPECT_EQ(RawCalls(*harness), c.calls);
    // A count left over from the previous call, such as 100 before the second one, would fail
    // here.
    for (const vexlar_test::Call& call : harness->calls()) {
      EXPECT_EQ(call.count_on_entry, std::optional<ioSize>(0))
          << "protocols pass a count of their own, reset before every call";
    }
    // Only the bytes reported as transferred are compared; a failed call may have moved others
    // that the result leaves out.
    EXPECT_TRUE(harness->Landed(c.result)) << "bytes land at their offset in the caller's buffer";
    // A failing or short endpoint is no reason to log; the error line belongs to the unbound
    // state.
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

// Holds no state; it exists to run the tests below once for each entry of kKinds.
class EveryProtocol : public testing::TestWithParam<KindInfo> {};

INSTANTIATE_TEST_SUITE_P(Protocols, EveryProtocol, testing::ValuesIn(kKinds),
                         [](const testing::TestParamInfo<KindInfo>& info) {
                           return std::string(info.param.name);
                         });

TEST_P(EveryProtocol, UnboundLogsAnErrorForEachTransferAndReturnsZero) {
  // The scripted success is there to be left unused: if the endpoint were reached, the first
  // transfer would return 10 instead of 0.
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Ok(10)});
  vexlar_test::LogCapture log;
  EXPECT_EQ(harness->Transfer(10), 0u);
  // Size 0 is no shortcut: the missing endpoint is still reported, which makes the second log
  // line.
  EXPECT_EQ(harness->Transfer(0), 0u);
  EXPECT_TRUE(RawCalls(*harness).empty());
  const std::vector<vexlar_test::LogLine> lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const vexlar_test::LogLine& line : lines) {
    EXPECT_EQ(line.severity, google::GLOG_ERROR);
    EXPECT_EQ(line.file, GetParam().file);
    EXPECT_EQ(line.text, GetParam().unbound_text);
  }
}

TEST_P(EveryProtocol, BindingToNullMakesItUnboundAgain) {
  // Two steps suffice for three transfers, because the unbound one in the middle consumes none.
  // The rebound transfer then gets the second step and returns 10.
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Ok(10), Ok(10)});
  harness->Bind(true);
  EXPECT_EQ(harness->Transfer(10), 10u);
  harness->Bind(false);
  vexlar_test::LogCapture log;
  EXPECT_EQ(harness->Transfer(10), 0u);
  EXPECT_EQ(RawCalls(*harness).size(), 1u) << "the endpoint is not called once unbound";
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].text, GetParam().unbound_text);
  harness->Bind(true);
  EXPECT_EQ(harness->Transfer(10), 10u);
  EXPECT_EQ(RawCalls(*harness).size(), 2u);
}

// A protocol borrows its endpoint, so whoever binds it must keep the endpoint alive for as long as
// transfers are made.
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

// An exception is not turned into a short count or 0, unlike a failed call.
TEST_P(EveryProtocol, AnExceptionOfTheEndpointReachesTheCaller) {
  std::unique_ptr<Harness> harness = MakeHarness(GetParam().kind, {Throw()});
  harness->Bind(true);
  EXPECT_THROW(harness->Transfer(10), std::runtime_error);
}

}  // namespace
