// SPDX-License-Identifier: MIT
#include <VexlarCore/Lock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Vexlar::LockImpl;

// The try needs a thread of its own, because the holding thread would succeed through recursion. A
// lock it does get is released at once, so the probe leaves the lock as it found it, and the join
// makes taken ready to read.
bool TryLockFromAnotherThread(LockImpl& lock) {
  bool taken = false;
  std::thread([&] {
    taken = lock.TryLock_Impl();
    if (taken) lock.Unlock_Impl();
  }).join();
  return taken;
}

TEST(LockImpl, IsRecursiveForTheHoldingThread) {
  LockImpl lock;
  lock.Lock_Impl();
  lock.Lock_Impl();
  // A TryLock by the holder adds a level just as Lock does: three levels are held here, and the
  // two unlocks below leave one.
  EXPECT_TRUE(lock.TryLock_Impl());
  lock.Unlock_Impl();
  lock.Unlock_Impl();
  EXPECT_FALSE(TryLockFromAnotherThread(lock)) << "still held once";
  lock.Unlock_Impl();
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
}

TEST(LockImpl, TryLockReportsWhetherTheLockWasTaken) {
  LockImpl lock;
  EXPECT_TRUE(TryLockFromAnotherThread(lock));
  lock.Lock_Impl();
  EXPECT_FALSE(TryLockFromAnotherThread(lock));
  lock.Unlock_Impl();
}

TEST(LockImpl, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  LockImpl lock;
  long counter = 0;  // deliberately not atomic: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        lock.Lock_Impl();
        ++counter;
        lock.Unlock_Impl();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 20000 rounds must give exactly 80000; increments that overlapped could be lost
  // and leave the sum short.
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
