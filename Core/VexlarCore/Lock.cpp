// SPDX-License-Identifier: MIT
#include <VexlarCore/Lock.h>

namespace Vexlar {

void LockImpl::Lock_Impl() { mutex_.lock(); }

// The standard lets try_lock fail spuriously, so false doesn't prove another thread holds the
// mutex.
bool LockImpl::TryLock_Impl() { return mutex_.try_lock(); }

void LockImpl::Unlock_Impl() { mutex_.unlock(); }

}  // namespace Vexlar
