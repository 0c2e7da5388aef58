// SPDX-License-Identifier: MIT
// The portable logic of the volume, device and DVD functions; the platform backends that answer
// its questions live in Core/VexlarIO/Platform/.
#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Exceptions.h>

#include <boost/throw_exception.hpp>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "VexlarIO/internal/Text.h"

namespace Vexlar::Core {
namespace {

// Gives a device entry back to the platform that handed it out when the holder goes.
class EntryHolder {
 public:
  EntryHolder(IPlatform& platform, io_object_t entry) : platform_(platform), entry_(entry) {}
  ~EntryHolder() { platform_.ReleaseDevice(entry_); }
  EntryHolder(const EntryHolder&) = delete;
  EntryHolder& operator=(const EntryHolder&) = delete;

 private:
  IPlatform& platform_;
  io_object_t entry_;
};

// The device of the volume that holds a non-empty volume path; empty when there is none, when
// the volume has no device or when it is a network volume.
std::string DeviceOfVolumePath(IPlatform& platform, const std::string& volume_path) {
  const std::optional<IPlatform::Volume> volume = platform.VolumeHoldingPath(volume_path);
  if (!volume || volume->network) return std::string();
  return volume->device;
}

// Whether the device named by a non-empty device_id holds DVD media.
bool IsDvdDevice(IPlatform& platform, const std::string& device_id) {
  const io_service_t entry = platform.FindDevice(device_id);
  if (entry == IO_OBJECT_NULL) return false;
  const EntryHolder holder(platform, entry);
  return platform.HoldsDvdMedia(entry);
}

// Searches one folder of IsDVDFromFolder; visited holds the folders already searched or being
// searched, so that a folder reached again through a link adds nothing.
bool SearchFolder(IPlatform& platform, const std::string& folder,
                  std::set<IPlatform::FileId>& visited) {
  const std::optional<IPlatform::Listing> listing = platform.ListDirectory(folder);
  if (!listing || listing->names.empty()) return false;
  if (!visited.insert(listing->folder).second) return false;
  for (const std::string& name : listing->names) {
    if (detail::EqualsIgnoringCase(detail::PathExtension(name), "ifo")) return true;
    if (SearchFolder(platform, detail::AppendPathComponent(folder, name), visited)) return true;
  }
  return false;
}

}  // namespace

std::string DetermineDeviceIdForVolume(const std::string& volume_path) {
  if (volume_path.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("volumePath is empty")));
  }
  return DeviceOfVolumePath(CurrentPlatform(), volume_path);
}

io_service_t ObtainDeviceEntryForDeviceId(const std::string& device_id) {
  if (device_id.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  return CurrentPlatform().FindDevice(device_id);
}

void ReleaseDeviceEntry(io_object_t device_entry) {
  if (device_entry != IO_OBJECT_NULL) CurrentPlatform().ReleaseDevice(device_entry);
}

std::optional<std::string> ObtainFullBSDDevicePathForDevice(io_object_t device_entry, bool raw) {
  if (device_entry == IO_OBJECT_NULL) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceEntry is IO_OBJECT_NULL")));
  }
  return CurrentPlatform().DeviceNodePath(device_entry, raw);
}

std::string ObtainFullBSDDevicePathForVolumePath(const std::string& volume_path, bool raw) {
  std::string result;
  // An empty path throws from the volume search that this begins with.
  const std::string device_id = DetermineDeviceIdForVolume(volume_path);
  if (device_id.empty()) return result;
  IPlatform& platform = CurrentPlatform();
  const io_service_t entry = platform.FindDevice(device_id);
  if (entry == IO_OBJECT_NULL) return result;
  const EntryHolder holder(platform, entry);
  if (const std::optional<std::string> path = platform.DeviceNodePath(entry, raw)) result = *path;
  return result;
}

bool IsDeviceDVDWithDeviceId(const std::string& device_id) {
  if (device_id.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  return IsDvdDevice(CurrentPlatform(), device_id);
}

bool IsVolumeDVD(const std::string& volume_path) {
  if (volume_path.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("volumePath is empty")));
  }
  IPlatform& platform = CurrentPlatform();
  const std::optional<IPlatform::Volume> volume = platform.VolumeOfItem(volume_path);
  if (!volume || volume->network || volume->device.empty()) return false;
  return IsDvdDevice(platform, volume->device);
}

bool IsDVDProtected(const std::string& volume_path) {
  if (volume_path.empty()) return false;
  IPlatform& platform = CurrentPlatform();
  const std::string device_id = DeviceOfVolumePath(platform, volume_path);
  if (device_id.empty()) return false;
  const io_service_t entry = platform.FindDevice(device_id);
  if (entry == IO_OBJECT_NULL) return false;
  std::optional<std::string> raw_node;
  {
    const EntryHolder holder(platform, entry);
    raw_node = platform.DeviceNodePath(entry, true);
  }
  if (!raw_node) return false;
  IPlatform::DvdCopyrightAnswer answer{};
  IPlatform::DvdStructureRequest request{};
  request.format = IPlatform::kDvdCopyrightFormat;
  request.buffer_length = sizeof answer;
  request.buffer = &answer;
  if (!platform.ReadDvdStructure(*raw_node, &request)) {
    std::perror(nullptr);
    return false;
  }
  return answer.copyright_system != 0;
}

bool IsDVDFromFolder(const std::string& folder_path) {
  std::set<IPlatform::FileId> visited;
  return SearchFolder(CurrentPlatform(), folder_path, visited);
}

}  // namespace Vexlar::Core
