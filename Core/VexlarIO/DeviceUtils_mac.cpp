#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Exceptions.h>

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <vector>

#include "VexlarIO/internal/Text.h"

namespace Vexlar::Core {
namespace {

// The registry class of DVD media, and of every kind of DVD media derived from it.
constexpr char kDvdMediaClass[] = "IODVDMedia";

// Gives a registry entry back to the current platform when the holder goes.
class EntryHolder {
 public:
  explicit EntryHolder(io_object_t entry) : entry_(entry) {}
  ~EntryHolder() { CurrentPlatform().ReleaseEntry(entry_); }
  EntryHolder(const EntryHolder&) = delete;
  EntryHolder& operator=(const EntryHolder&) = delete;

 private:
  io_object_t entry_;
};

// Closes a device descriptor of the platform when the holder goes.
class DeviceHolder {
 public:
  DeviceHolder(IPlatform& platform, int descriptor)
      : platform_(platform), descriptor_(descriptor) {}
  ~DeviceHolder() { platform_.CloseDevice(descriptor_); }
  DeviceHolder(const DeviceHolder&) = delete;
  DeviceHolder& operator=(const DeviceHolder&) = delete;

 private:
  IPlatform& platform_;
  int descriptor_;
};

// Searches one folder of IsDVDFromFolder; visited holds the folders already searched or being
// searched, so that a folder reached again through a link adds nothing.
bool SearchFolder(IPlatform& platform, const std::string& folder,
                  std::set<IPlatform::FileId>& visited) {
  if (!detail::IsValidUtf8(folder)) return false;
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
  // Text that is not UTF-8 has no platform string, so no mount path can begin it.
  if (!detail::IsValidUtf8(volume_path)) return std::string();
  IPlatform& platform = CurrentPlatform();
  for (int index = 1;; ++index) {
    const IPlatform::VolumeInfo volume = platform.GetVolumeInfo(index);
    if (volume.status != IPlatform::kVolumeFound) {
      if (volume.status == IPlatform::kNoSuchVolume) return std::string();
      continue;
    }
    const IPlatform::VolumeParameters parameters = platform.GetVolumeParameters(volume.reference);
    if (parameters.status != IPlatform::kVolumeFound || parameters.network) {
      if (parameters.status == IPlatform::kNoSuchVolume) return std::string();
      continue;
    }
    const std::string mount_path =
        platform.MountPathOfVolume(volume.reference, detail::Utf16ToUtf8(volume.name));
    // A volume without a device cannot answer; a later volume whose mount path also begins the
    // path still may.
    if (detail::StartsWithCanonically(volume_path, mount_path) && parameters.device_id) {
      return *parameters.device_id;
    }
  }
}

io_service_t ObtainDeviceEntryForDeviceId(const std::string& device_id) {
  if (device_id.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  IPlatform& platform = CurrentPlatform();
  std::optional<IPlatform::DeviceMatching> matching = platform.MatchDeviceName(device_id);
  if (!matching) return IO_OBJECT_NULL;
  return platform.FirstMatchingEntry(std::move(*matching));
}

void ReleaseDeviceEntry(io_object_t device_entry) {
  if (device_entry != IO_OBJECT_NULL) CurrentPlatform().ReleaseEntry(device_entry);
}

std::optional<std::string> ObtainFullBSDDevicePathForDevice(io_object_t device_entry, bool raw) {
  if (device_entry == IO_OBJECT_NULL) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceEntry is IO_OBJECT_NULL")));
  }
  IPlatform& platform = CurrentPlatform();
  const std::optional<std::string> name = platform.EntryDeviceName(device_entry);
  if (!name) return std::nullopt;
  return platform.DeviceNodePrefix(raw) + *name;
}

std::string ObtainFullBSDDevicePathForVolumePath(const std::string& volume_path, bool raw) {
  std::string result;
  const std::string device_id = DetermineDeviceIdForVolume(volume_path);
  if (device_id.empty()) return result;
  const io_service_t entry = ObtainDeviceEntryForDeviceId(device_id);
  if (entry == IO_OBJECT_NULL) return result;
  const EntryHolder holder(entry);
  if (const std::optional<std::string> path = ObtainFullBSDDevicePathForDevice(entry, raw)) {
    result = *path;
  }
  return result;
}

bool IsDeviceDVDWithDeviceId(const std::string& device_id) {
  if (device_id.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("deviceId is empty")));
  }
  const io_service_t entry = ObtainDeviceEntryForDeviceId(device_id);
  if (entry == IO_OBJECT_NULL) return false;
  const EntryHolder holder(entry);
  return CurrentPlatform().EntryConformsTo(entry, kDvdMediaClass);
}

bool IsVolumeDVD(const std::string& volume_path) {
  if (volume_path.empty()) {
    BOOST_THROW_EXCEPTION(AddStack(std::invalid_argument("volumePath is empty")));
  }
  if (!detail::IsValidUtf8(volume_path)) return false;
  const std::string standard = detail::StandardizePath(volume_path);
  if (!CurrentPlatform().PathExists(standard)) return false;
  // "/", a folder such as "Volumes", then the volume's name: anything shorter names no volume.
  if (detail::PathComponents(standard).size() < 3) return false;
  // The whole standardised path begins with the named volume's mount path under macOS
  // conventions, and with the mount that holds it under Linux, where the name alone says nothing.
  const std::string device_id = DetermineDeviceIdForVolume(standard);
  if (device_id.empty()) return false;
  return IsDeviceDVDWithDeviceId(device_id);
}

bool IsDVDProtected(const std::string& volume_path) {
  if (volume_path.empty()) return false;
  const std::string device_id = DetermineDeviceIdForVolume(volume_path);
  if (device_id.empty()) return false;
  const io_service_t entry = ObtainDeviceEntryForDeviceId(device_id);
  if (entry == IO_OBJECT_NULL) return false;
  std::optional<std::string> raw_path;
  {
    const EntryHolder holder(entry);
    raw_path = ObtainFullBSDDevicePathForDevice(entry, true);
  }
  if (!raw_path) return false;
  IPlatform& platform = CurrentPlatform();
  int descriptor = -1;
  if (detail::IsAscii(*raw_path)) {
    descriptor = platform.OpenDevice(*raw_path);
  } else {
    errno = EILSEQ;  // the path has no ASCII text, so there is nothing to open
  }
  if (descriptor < 0) {
    std::perror(nullptr);
    return false;
  }
  const DeviceHolder device(platform, descriptor);
  IPlatform::DvdCopyrightAnswer answer{};
  IPlatform::DvdStructureRequest request{};
  request.format = IPlatform::kDvdCopyrightFormat;
  request.buffer_length = sizeof answer;
  request.buffer = &answer;
  if (platform.ReadDvdStructure(descriptor, &request) != 0) {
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
