// SPDX-License-Identifier: MIT
// Intrusive reference counting shared by every stream object.
//
// An object that implements IRefCountable owns one RefCountImpl. The count starts at 0; the factory
// that creates the object takes the first reference by wrapping it in a boost::intrusive_ptr, whose
// hooks below call AddRef and Release. Release returns the count left, and the object destroys
// itself on the Release that returns 0:
//
//   Vexlar::SP<Vexlar::Core::IDataInput> a = Vexlar::Core::DataInputMemory::Create(data, n);  // 1
//   Vexlar::SP<Vexlar::Core::IDataInput> b = a;                                               // 2
//   a.reset();                                                                                // 1
//   b.reset();                                            // 0: the stream is destroyed here
#pragma once

#include <VexlarCore/Export.h>

#include <atomic>
#include <cstdint>

namespace Vexlar {

// The reference-counting half of every stream interface.
class VEXLAR_CORE_API IRefCountable {
 public:
  virtual ~IRefCountable() = default;

  // Adds one reference; returns the count afterwards.
  virtual uint32_t AddRef() const = 0;
  // The current number of references.
  virtual uint32_t GetRefCount() const = 0;
  // Drops one reference and returns the count left; at 0 the object no longer exists.
  virtual uint32_t Release() const = 0;
};

// A thread-safe reference count starting at 0. Releasing a count that is already 0 is a caller bug,
// caught by an assertion in debug builds.
class VEXLAR_CORE_API RefCountImpl {
 public:
  RefCountImpl() = default;
  RefCountImpl(const RefCountImpl&) = delete;
  RefCountImpl& operator=(const RefCountImpl&) = delete;

  // Adds one reference; returns the count afterwards.
  uint32_t AddRefImpl() const;
  // Drops one reference; returns the count left. At 0 the owner destroys itself.
  uint32_t ReleaseImpl() const;
  // The current count; only a snapshot when other threads hold references.
  uint32_t GetRefCountImpl() const;

 private:
  mutable std::atomic<uint32_t> count_{0};
};

// boost::intrusive_ptr's hooks, found by argument-dependent lookup for every interface type.
// Adds a reference to object (AddRef).
VEXLAR_CORE_API void intrusive_ptr_add_ref(const IRefCountable* object);
// Drops a reference to object (Release), which destroys it with the last one.
VEXLAR_CORE_API void intrusive_ptr_release(const IRefCountable* object);

}  // namespace Vexlar
