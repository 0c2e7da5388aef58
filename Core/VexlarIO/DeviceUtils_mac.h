// Mounted volumes and their devices, and DVD detection: which device holds a volume path, the
// registry entry and device path of a device, whether a device, volume or folder holds a DVD, and
// whether a DVD declares a copy-protection system.
//
// Every question goes to the current platform (VexlarIO/Platform/Platform.h). Over macOS
// conventions a volume named Disc is mounted at "/Volumes/Disc" and its device "disk2" has the
// block node "/dev/disk2" and the raw node "/dev/rdisk2". Over Linux (LinuxPlatform) a volume is a
// mount at its real mount point, its device is the kernel's block device name ("sda1", "sr0",
// "loop3") and both nodes are "/dev/" + that name.
//
// Text is UTF-8. A path that is not valid UTF-8 names nothing: it matches no volume and no folder.
// The functions keep no state between calls, take no lock of their own and may be called from
// any thread. Argument errors throw std::invalid_argument whose what() is the message, a line feed
// and the call stack, with the throw site (Core/VexlarIO/DeviceUtils_mac.cpp) attached as
// boost::exception information; every other failure is an empty, absent or false answer.
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Platform/Platform.h>

#include <optional>
#include <string>

namespace Vexlar::Core {

// The device identifier of the volume that holds volume_path: the first local volume, in the
// platform's volume order, whose mount path begins volume_path. The test is a plain text prefix
// (case-sensitive; canonically equivalent Unicode counts as equal), so a path under
// "/Volumes/DiscA" also begins with the mount path of a volume named "Disc", and whichever of the
// two comes first wins. Network volumes never match; a volume whose parameters name no device is
// passed over and the search goes on. Empty when no volume matches.
// Throws std::invalid_argument "volumePath is empty" for an empty volume_path.
VEXLAR_IO_API std::string DetermineDeviceIdForVolume(const std::string& volume_path);

// The registry entry of the device named device_id, or IO_OBJECT_NULL when there is none. The
// entry belongs to the caller, who gives it back with ReleaseDeviceEntry while the same platform
// is current. Throws std::invalid_argument "deviceId is empty" for an empty device_id.
VEXLAR_IO_API io_service_t ObtainDeviceEntryForDeviceId(const std::string& device_id);

// Gives back an entry from ObtainDeviceEntryForDeviceId; IO_OBJECT_NULL is ignored.
VEXLAR_IO_API void ReleaseDeviceEntry(io_object_t device_entry);

// The path of the entry's device node: the platform's prefix ("/dev/", with raw "/dev/r" where
// the platform has raw nodes) followed by the entry's device name. None when the entry carries no
// device name. The entry stays the caller's. Throws std::invalid_argument
// "deviceEntry is IO_OBJECT_NULL" for IO_OBJECT_NULL.
VEXLAR_IO_API std::optional<std::string> ObtainFullBSDDevicePathForDevice(io_object_t device_entry,
                                                                          bool raw);

// The device path (as ObtainFullBSDDevicePathForDevice) of the volume that holds volume_path, as
// DetermineDeviceIdForVolume finds it; empty when there is none. Throws std::invalid_argument
// "volumePath is empty" for an empty volume_path.
VEXLAR_IO_API std::string ObtainFullBSDDevicePathForVolumePath(const std::string& volume_path,
                                                               bool raw);

// Whether the device named device_id is DVD media (its entry conforms to "IODVDMedia"); false
// when it has no entry. Throws std::invalid_argument "deviceId is empty" for an empty device_id.
VEXLAR_IO_API bool IsDeviceDVDWithDeviceId(const std::string& device_id);

// Whether volume_path lies on DVD media. The path is standardised ("~" expanded, "." and ".."
// and doubled or trailing separators removed); it must exist and have at least three components
// ("/", a folder, a name: "/" and "/Volumes" answer false). The volume is then the one that
// DetermineDeviceIdForVolume finds for the standardised path, which under macOS conventions is
// the volume named by the third component and under Linux the mount that holds the path.
// Throws std::invalid_argument "volumePath is empty" for an empty volume_path.
VEXLAR_IO_API bool IsVolumeDVD(const std::string& volume_path);

// Whether the DVD under volume_path declares a copy-protection system: it reads the disc's
// copy-protection information through the volume's raw device node and answers whether the
// system type is non-zero. False for an empty path (nothing is thrown) and when no volume, entry
// or device path is found. When the device cannot be opened, or the request fails, it writes the
// system's error text for errno to stderr (perror, no prefix) and answers false; a device path
// that is not ASCII counts as one that cannot be opened (EILSEQ). Blocks for as long as the drive
// takes to answer; holds the device open only during the call.
VEXLAR_IO_API bool IsDVDProtected(const std::string& volume_path);

// Whether the folder tree at folder_path holds an entry whose extension (the text after its last
// '.') is "ifo" in any case, as the DVD-Video information files (VIDEO_TS/VIDEO_TS.IFO) have. The
// search is depth-first in listing order and stops at the first match; a folder named "x.IFO"
// matches by its name alone, while an entry named just "ifo" has no extension. Symbolic links are
// followed, but each folder (by device and inode) is searched at most once, so a cycle through a
// symbolic link or a bind mount ends the search instead of repeating it. False for an empty
// folder, a plain file and a missing path.
VEXLAR_IO_API bool IsDVDFromFolder(const std::string& folder_path);

}  // namespace Vexlar::Core
