// SPDX-License-Identifier: MIT
#include <VexlarCore/RefCount.h>

#include <cassert>

namespace Vexlar {

uint32_t RefCountImpl::AddRefImpl() const {
  // A new reference is always made from an existing one, so no ordering is needed.
  return count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t RefCountImpl::ReleaseImpl() const {
  // acq_rel: the thread that drops the last reference sees every write made through the others.
  const uint32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before != 0 && "Release below zero");
  return before - 1;
}

uint32_t RefCountImpl::GetRefCountImpl() const { return count_.load(std::memory_order_relaxed); }

void intrusive_ptr_add_ref(const IRefCountable* object) { object->AddRef(); }

void intrusive_ptr_release(const IRefCountable* object) { object->Release(); }

}  // namespace Vexlar
