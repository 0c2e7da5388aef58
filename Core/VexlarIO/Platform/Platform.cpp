// SPDX-License-Identifier: MIT
#include <VexlarIO/Platform/Platform.h>

#include <atomic>

#include "VexlarIO/internal/LinuxPlatform.h"

namespace Vexlar::Core {
namespace {

// The installed platform; null means the default.
std::atomic<IPlatform*> installed{nullptr};

}  // namespace

PlatformException::PlatformException(const std::string& name, const std::string& reason)
    : std::runtime_error(name + ": " + reason), name_(name), reason_(reason) {}

PlatformException::~PlatformException() = default;

IPlatform::~IPlatform() = default;

IPlatform& CurrentPlatform() {
  if (IPlatform* platform = installed.load(std::memory_order_acquire)) return *platform;
  // Built on first use and never replaced; it holds no state, so concurrent calls share it.
  static detail::LinuxPlatform real_system;
  return real_system;
}

IPlatform* SetPlatform(IPlatform* platform) {
  return installed.exchange(platform, std::memory_order_acq_rel);
}

}  // namespace Vexlar::Core
