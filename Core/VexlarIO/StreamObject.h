// SPDX-License-Identifier: MIT
// The reference-count and lock plumbing that every stream class shares, written once.
//
// A stream class derives from StreamObject<Interface>, where Interface is the interface its factory
// returns, and implements only that interface's own operations:
//
//   class DataInputFile final : public StreamObject<IDataInput> { ... };
//
// StreamObject implements IRefCountable over a RefCountImpl and, when Interface includes ILockable,
// ILockable over a LockImpl, constructing the lock before the count. The interface is a virtual
// base unless kVirtualBase is false. Creation follows one pattern in every factory:
//
//   SP<DataInputFile> stream(new DataInputFile(path));  // the first reference: count 1
//   stream->Open();           // a throw here drops that reference and destroys the object
//   return stream;            // the caller's SP is the only holder
#pragma once

#include <VexlarCore/Lock.h>
#include <VexlarCore/RefCount.h>

#include <cstdint>
#include <type_traits>

namespace Vexlar::Core {
namespace detail {

template <class Interface, bool kVirtualBase>
class DeclaredBase : public virtual Interface {};
template <class Interface>
class DeclaredBase<Interface, false> : public Interface {};

template <class Interface, bool kVirtualBase, bool = std::is_base_of_v<ILockable, Interface>>
class LockPart : public DeclaredBase<Interface, kVirtualBase> {};

template <class Interface, bool kVirtualBase>
class LockPart<Interface, kVirtualBase, true> : public DeclaredBase<Interface, kVirtualBase> {
 public:
  void Lock() final { lock_.Lock_Impl(); }
  bool TryLock() final { return lock_.TryLock_Impl(); }
  void Unlock() final { lock_.Unlock_Impl(); }

 private:
  LockImpl lock_;
};

}  // namespace detail

// The base of a stream class: implements IRefCountable and, when Interface includes ILockable,
// ILockable for the class, which implements the rest of Interface (see this file's comment).
template <class Interface, bool kVirtualBase = true>
class StreamObject : public detail::LockPart<Interface, kVirtualBase> {
 public:
  StreamObject(const StreamObject&) = delete;
  StreamObject& operator=(const StreamObject&) = delete;

  // Adds one reference; returns the count afterwards.
  uint32_t AddRef() const final { return refCount_.AddRefImpl(); }
  // The current count; only a snapshot while other threads hold references.
  uint32_t GetRefCount() const final { return refCount_.GetRefCountImpl(); }
  // Returns the count left; the call that returns 0 has destroyed the object.
  uint32_t Release() const final {
    const uint32_t left = refCount_.ReleaseImpl();
    if (left == 0) delete this;
    return left;
  }

 protected:
  StreamObject() = default;
  ~StreamObject() override = default;

 private:
  RefCountImpl refCount_;
};

}  // namespace Vexlar::Core
