// SPDX-License-Identifier: MIT
#include <VexlarCore/RefCount.h>
#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>
#include <thread>
#include <vector>

namespace {

using Vexlar::RefCountImpl;

TEST(RefCountImpl, StartsAtZeroAndReturnsTheCountAfterEachStep) {
  RefCountImpl count;
  EXPECT_EQ(count.GetRefCountImpl(), 0u);
  EXPECT_EQ(count.AddRefImpl(), 1u);
  EXPECT_EQ(count.AddRefImpl(), 2u);
  EXPECT_EQ(count.GetRefCountImpl(), 2u);
  EXPECT_EQ(count.ReleaseImpl(), 1u);
  EXPECT_EQ(count.ReleaseImpl(), 0u);
}

TEST(RefCountImpl, ReleaseBelowZeroIsCaughtInDebugBuilds) {
  RefCountImpl count;
  // In debug builds the call runs in a child process that must die with this message. With NDEBUG
  // defined the macro just runs the statement and expects no death.
  EXPECT_DEBUG_DEATH(count.ReleaseImpl(), "Release below zero");
}

TEST(RefCountImpl, ConcurrentReferencesBalanceExactly) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 100000;
  RefCountImpl count;
  // This base reference is held throughout, so no thread's Release may ever bring the count to 0;
  // each must return at least 1.
  count.AddRefImpl();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&count] {
      for (int i = 0; i < kRounds; ++i) {
        count.AddRefImpl();
        // A failed ASSERT returns from the lambda only, so it ends this thread's loop while the
        // others go on.
        ASSERT_GE(count.ReleaseImpl(), 1u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(count.GetRefCountImpl(), 1u);
}

// A minimal counted object, to see the intrusive_ptr hooks destroy it exactly once.
class Counted : public Vexlar::IRefCountable {
 public:
  explicit Counted(int* destroyed) : destroyed_(destroyed) {}
  // The counter lives outside the object, so the test can still read it after the object is gone.
  ~Counted() override { ++*destroyed_; }
  uint32_t AddRef() const override { return count_.AddRefImpl(); }
  uint32_t GetRefCount() const override { return count_.GetRefCountImpl(); }
  uint32_t Release() const override {
    // The count is kept in a local because no member may be touched once delete this has run.
    const uint32_t left = count_.ReleaseImpl();
    if (left == 0) delete this;
    return left;
  }

 private:
  RefCountImpl count_;
  int* destroyed_;
};

TEST(IntrusivePtrHooks, AddAndDropReferencesThroughTheObject) {
  int destroyed = 0;
  {
    // The object starts with a count of 0, and the intrusive_ptr adds the first reference, which
    // makes it 1.
    boost::intrusive_ptr<Counted> first(new Counted(&destroyed));
    EXPECT_EQ(first->GetRefCount(), 1u);
    // The second pointer holds the object through the const base interface, so the last Release is
    // a virtual call that ends in Counted and deletes the whole object.
    boost::intrusive_ptr<const Vexlar::IRefCountable> second = first;
    EXPECT_EQ(first->GetRefCount(), 2u);
    first.reset();
    EXPECT_EQ(second->GetRefCount(), 1u);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
