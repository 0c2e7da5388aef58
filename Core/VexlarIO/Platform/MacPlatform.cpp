// SPDX-License-Identifier: MIT
#include "VexlarIO/internal/MacPlatform.h"

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <vector>

#include "VexlarIO/internal/Text.h"

namespace Vexlar::Core::detail {
namespace {

// The registry class of DVD media, and of every kind of DVD media derived from it.
constexpr char kDvdMediaClass[] = "IODVDMedia";
// The zero of the classic Mac OS clock, which the file manager reports for an unknown date.
constexpr char kClassicMacEpoch[] = "1904-01-01 00:00:00 +0000";

// Ends the temporaries of one call on every way out of it, a raised exception too.
class TemporariesScope {
 public:
  explicit TemporariesScope(MacCalls& calls) : calls_(calls) { calls_.BeginTemporaries(); }
  ~TemporariesScope() { calls_.EndTemporaries(); }
  TemporariesScope(const TemporariesScope&) = delete;
  TemporariesScope& operator=(const TemporariesScope&) = delete;

 private:
  MacCalls& calls_;
};

// The first local volume with a device, in the order of the volume table, whose mount path
// `matches` accepts.
template <typename Match>
std::optional<IPlatform::Volume> FirstLocalVolume(MacCalls& calls, Match matches) {
  for (int index = 1;; ++index) {
    const MacCalls::VolumeInfo volume = calls.GetVolumeInfo(index);
    if (volume.status != MacCalls::kVolumeFound) {
      if (volume.status == MacCalls::kNoSuchVolume) return std::nullopt;
      continue;
    }
    const MacCalls::VolumeParameters parameters = calls.GetVolumeParameters(volume.reference);
    if (parameters.status != MacCalls::kVolumeFound || parameters.network) {
      if (parameters.status == MacCalls::kNoSuchVolume) return std::nullopt;
      continue;
    }
    std::string mount_path = calls.MountPathOfVolume(volume.reference, Utf16ToUtf8(volume.name));
    // A volume without a device cannot answer; a later volume that also matches still may.
    if (parameters.device_id && matches(mount_path)) {
      return IPlatform::Volume{std::move(mount_path), *parameters.device_id, false};
    }
  }
}

}  // namespace

MacPlatform::MacPlatform(MacCalls& calls) : calls_(calls) {}

MacPlatform::~MacPlatform() = default;

std::optional<IPlatform::Volume> MacPlatform::VolumeHoldingPath(const std::string& path) {
  if (!IsValidUtf8(path)) return std::nullopt;
  return FirstLocalVolume(calls_, [&](const std::string& mount_path) {
    return StartsWithCanonically(path, mount_path);
  });
}

std::optional<IPlatform::Volume> MacPlatform::VolumeOfItem(const std::string& path) {
  if (!IsValidUtf8(path)) return std::nullopt;
  const std::string standard = StandardizePath(path);
  if (!calls_.PathExists(standard)) return std::nullopt;
  const std::vector<std::string> components = PathComponents(standard);
  if (components.size() < 3 || components[0] != "/") return std::nullopt;
  const std::string named = "/" + components[1] + "/" + components[2];
  return FirstLocalVolume(
      calls_, [&](const std::string& mount_path) { return EqualsCanonically(mount_path, named); });
}

io_service_t MacPlatform::FindDevice(const std::string& device_name) {
  std::optional<MacCalls::DeviceMatching> matching = calls_.MatchDeviceName(device_name);
  if (!matching) return IO_OBJECT_NULL;
  return calls_.FirstMatchingEntry(std::move(*matching));
}

void MacPlatform::ReleaseDevice(io_object_t device) { calls_.ReleaseEntry(device); }

std::optional<std::string> MacPlatform::DeviceNodePath(io_object_t device, bool raw) {
  const std::optional<std::string> name = calls_.EntryDeviceName(device);
  if (!name) return std::nullopt;
  return calls_.DeviceNodePrefix(raw) + *name;
}

bool MacPlatform::HoldsDvdMedia(io_object_t device) {
  return calls_.EntryConformsTo(device, kDvdMediaClass);
}

bool MacPlatform::ReadDvdStructure(const std::string& node, DvdStructureRequest* request) {
  if (!IsAscii(node)) {
    errno = EILSEQ;  // the node has no ASCII text, so there is nothing to open
    return false;
  }
  const int descriptor = calls_.OpenDevice(node);
  if (descriptor < 0) return false;
  const bool answered = calls_.ReadDvdStructure(descriptor, request) == 0;
  const int failure = errno;
  calls_.CloseDevice(descriptor);
  errno = failure;  // what the caller reports is the request's failure, not the close's
  return answered;
}

std::optional<IPlatform::Listing> MacPlatform::ListDirectory(const std::string& path) {
  if (!IsValidUtf8(path)) return std::nullopt;
  return calls_.ListDirectory(path);
}

std::optional<Instant> MacPlatform::BirthTime(const std::string& path) {
  const TemporariesScope temporaries(calls_);
  if (!IsValidUtf8(path)) return std::nullopt;
  const std::optional<MacCalls::ItemAttributes> attributes = calls_.AttributesOfItem(path);
  if (!attributes || !attributes->creation_date) return std::nullopt;
  const std::optional<Instant> classic_epoch = calls_.ParseDate(kClassicMacEpoch);
  if (!classic_epoch) BOOST_THROW_EXCEPTION(PlatformException("Null pointer", "NSDate is nil"));
  if (*attributes->creation_date != *classic_epoch) return attributes->creation_date;
  MacCalls::FileStatus status{};
  if (calls_.Stat(path, &status) != 0) {
    BOOST_THROW_EXCEPTION(PlatformException("Function failed", "stat returns non-zero value"));
  }
  return Instant{status.birth_seconds, 0};
}

std::string MacPlatform::FormatDate(const Instant& instant, const std::string& pattern) {
  const TemporariesScope temporaries(calls_);
  return calls_.FormatDate(instant, pattern);
}

}  // namespace Vexlar::Core::detail
