// SPDX-License-Identifier: MIT
// The lock that callers take on a random-access stream they share between threads.
#pragma once

#include <VexlarCore/Export.h>

#include <mutex>

namespace Vexlar {

// The locking half of the random-access stream interfaces.
class VEXLAR_CORE_API ILockable {
 public:
  virtual ~ILockable() = default;

  // Blocks until the calling thread holds the object's lock.
  virtual void Lock() = 0;
  // Takes the lock if it is free or already held by the calling thread; returns whether it did.
  virtual bool TryLock() = 0;
  // Releases one hold of the lock; the calling thread must hold it.
  virtual void Unlock() = 0;
};

// A recursive mutex. Recursive because callers bracket whole sequences of stream operations with
// it: a helper that locks a stream its caller already locked must not deadlock its own thread.
// Each Lock_Impl or successful TryLock_Impl needs one Unlock_Impl on the same thread.
class VEXLAR_CORE_API LockImpl {
 public:
  LockImpl() = default;
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;

  void Lock_Impl();     // blocks until the calling thread holds the mutex
  bool TryLock_Impl();  // takes the mutex if free or already the caller's; returns whether it did
  void Unlock_Impl();   // releases one hold of the calling thread's

 private:
  std::recursive_mutex mutex_;
};

}  // namespace Vexlar
