// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputMemory.h>
#include <VexlarIO/Interfaces.h>
#include <VexlarIO/StreamObject.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using Vexlar::ioPath;
using Vexlar::ioSize;
using Vexlar::SP;
using namespace Vexlar::Core;

// A random-access input built on the shared plumbing, counting its destructions.
class CountedInput final : public StreamObject<IDataInput> {
 public:
  // The constructor and destructor are private, so code outside the class can only get an instance
  // here, on the heap, and give it up through Release. The tests below expect the returned pointer
  // to hold a count of 1.
  static SP<IDataInput> Create(int* destroyed) {
    return SP<IDataInput>(new CountedInput(destroyed));
  }
  ioSize Read(uint8_t*, ioSize) override { return 0; }
  const ioPath& GetFilename() const override { return path_; }
  ioSize GetSize() const override { return 0; }
  ioSize GetPosition() const override { return 0; }
  void SetPosition(ioSize) override {}

 private:
  explicit CountedInput(int* destroyed) : destroyed_(destroyed) {}
  // Reached by virtual dispatch, which ignores that it is private. The counter passed to Create
  // must outlive the object.
  ~CountedInput() override { ++*destroyed_; }
  int* destroyed_;
  ioPath path_;
};

// A byte output without a lock: the plumbing must not add one.
class PlainOutput final : public StreamObject<IByteDataOutput> {
 public:
  ioSize Write(const uint8_t*, ioSize size) override { return size; }
};

// Checked at compile time: both classes build on StreamObject, so the lock has to come from the
// interface they name, not from the plumbing.
static_assert(std::is_base_of_v<Vexlar::ILockable, CountedInput>);
static_assert(!std::is_base_of_v<Vexlar::ILockable, PlainOutput>);
static_assert(std::is_base_of_v<Vexlar::ILockable, DataInputMemory>);

TEST(StreamObject, CountsReferencesFromCreateToTheLastRelease) {
  int destroyed = 0;
  SP<IDataInput> first = CountedInput::Create(&destroyed);
  EXPECT_EQ(first->GetRefCount(), 1u);
  SP<IDataInput> second = first;
  EXPECT_EQ(first->GetRefCount(), 2u);
  // Takes the count from 2 to 1, so the destructor must not run until the second reset.
  first.reset();
  EXPECT_EQ(destroyed, 0);
  second.reset();
  EXPECT_EQ(destroyed, 1);
}

TEST(StreamObject, ReleaseReturnsZeroOnlyOnTheDestroyingCall) {
  int destroyed = 0;
  // detach hands over the pointer without releasing it, so raw owns the one reference and the test
  // must balance it by hand.
  IDataInput* raw = CountedInput::Create(&destroyed).detach();
  raw->AddRef();
  EXPECT_EQ(raw->Release(), 1u);
  EXPECT_EQ(destroyed, 0);
  // The object is gone after this call, so only the counter may be read from here on.
  EXPECT_EQ(raw->Release(), 0u);
  EXPECT_EQ(destroyed, 1);
}

TEST(StreamObject, InterfacesOfOneObjectShareOneCountAndOneLock) {
  static const uint8_t kByte = 7;
  SP<IDataInput> input = DataInputMemory::Create(&kByte, 1);
  SP<IByteDataInput> bytes = input;
  SP<const Vexlar::IRefCountable> counted = input;
  // Three smart pointers of three types each add one to the same count, so every interface reports
  // 3.
  EXPECT_EQ(input->GetRefCount(), 3u);
  EXPECT_EQ(bytes->GetRefCount(), 3u);
  EXPECT_EQ(static_cast<const Vexlar::IRefCountable*>(input.get()), counted.get());

  Vexlar::ILockable* lockable = input.get();
  input->Lock();
  // Starts as true so that the false expected below can only come from the other thread's TryLock.
  bool taken_elsewhere = true;
  // The attempt needs a second thread because the lock is recursive and would let its holder in
  // again. Joining first makes the result safe to read.
  std::thread([&] { taken_elsewhere = lockable->TryLock(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  EXPECT_TRUE(lockable->TryLock()) << "recursive for the holder";
  // Lock and the successful TryLock each need their own Unlock before another thread can get in.
  lockable->Unlock();
  input->Unlock();
  std::thread([&] {
    taken_elsewhere = lockable->TryLock();
    if (taken_elsewhere) lockable->Unlock();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
}

TEST(StreamObject, DefaultCancelChangesNothing) {
  static const uint8_t kBytes[] = {1, 2, 3};
  SP<IDataInput> input = DataInputMemory::Create(kBytes, sizeof kBytes);
  input->SetPosition(1);
  input->Cancel();
  uint8_t out[3] = {};
  // From position 1 of 3, two bytes remain and the first is 2; a Cancel that rewound the stream
  // would give 3 and 1.
  EXPECT_EQ(input->Read(out, 3), 2u);
  EXPECT_EQ(out[0], 2);

  SP<IByteDataOutput> output(new PlainOutput);
  output->Cancel();
  EXPECT_EQ(output->Write(kBytes, 3), 3u);
}

// A protocol deleted through its interface must run its own destructor.
class TracingProtocol final : public IByteDataInputProtocol {
 public:
  explicit TracingProtocol(bool* destroyed) : destroyed_(destroyed) {}
  ~TracingProtocol() override { *destroyed_ = true; }
  ioSize Read(uint8_t*, ioSize) override { return 0; }
  void SetByteDataInput(IByteDataInputEx*) override {}

 private:
  bool* destroyed_;
};

TEST(StreamObject, ProtocolsAreDeletedThroughTheirInterface) {
  bool destroyed = false;
  // The pointer's deleter knows just the interface type, so the flag is set only if the
  // interface's destructor is virtual.
  std::unique_ptr<IByteDataInputProtocol> protocol = std::make_unique<TracingProtocol>(&destroyed);
  protocol.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
