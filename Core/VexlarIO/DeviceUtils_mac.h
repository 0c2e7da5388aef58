// SPDX-License-Identifier: MIT
// Mounted volumes and their devices, and DVD detection: which device holds a volume path, the
// device entry and device path of a device, whether a device, volume or folder holds a DVD, and
// whether a DVD declares a copy-protection system.
//
// Every question about the system goes to the current platform (VexlarIO/Platform/Platform.h),
// whose volume rules decide which volume holds a path. On Linux, the default, a path is resolved
// as the kernel resolves it and its volume is the mount that really holds it, at whatever depth
// (the kernel names that mount, statx's mount ID; a mount that the process's mount table leaves
// out, such as a chroot's root, and every mount on a kernel older than 5.8, which names none, is
// answered from the path's block device, mounted at its highest ancestor on that device);
// its device is the kernel's block device name ("sda1", "sr0", "loop3") and both device nodes are
// the udev node ("/dev/sr0"). A mount without a block device (tmpfs, proc, overlay, a network
// file system) has no device, so nothing is opened or asked for it. Under macOS rules a volume
// named Disc is mounted at "/Volumes/Disc", its device "disk2" has the block node "/dev/disk2" and
// the raw node "/dev/rdisk2", and a path names a volume by its text.
//
// Text is UTF-8 where the platform needs text (macOS); on Linux a path is the bytes the kernel
// takes. The functions keep no state between calls, take no lock of their own and may be called
// from any thread. Argument errors throw std::invalid_argument whose what() is the message, a
// line feed and the call stack, with the throw site (Core/VexlarIO/DeviceUtils_mac.cpp) attached
// as boost::exception information; every other failure is an empty, absent or false answer.
//
// Example:
//
//   const std::string volume = "/media/cdrom";
//   const std::string device = Vexlar::Core::DetermineDeviceIdForVolume(volume);  // "sr0"
//   const std::string node = Vexlar::Core::ObtainFullBSDDevicePathForVolumePath(volume, false);
//   if (Vexlar::Core::IsVolumeDVD(volume) || Vexlar::Core::IsDVDFromFolder(volume)) {
//     const bool copy_protected = Vexlar::Core::IsDVDProtected(volume);
//   }
#pragma once

#include <VexlarIO/Export.h>
#include <VexlarIO/Platform/Platform.h>

#include <optional>
#include <string>

namespace Vexlar::Core {

// The device identifier of the volume that holds volume_path, as the platform finds it (Linux:
// the block device of the mount that holds the resolved path, or of its deepest existing
// ancestor; macOS: the first local volume whose mount path begins the text). Empty when no volume
// holds it, when its volume has no device and for a network volume.
// Throws std::invalid_argument "volumePath is empty" for an empty volume_path.
VEXLAR_IO_API std::string DetermineDeviceIdForVolume(const std::string& volume_path);

// The device entry of the device named device_id (on macOS its entry in the I/O Registry), or
// IO_OBJECT_NULL when there is none. The entry belongs to the caller, who gives it back with
// ReleaseDeviceEntry while the same platform is current. Throws std::invalid_argument "deviceId is
// empty" for an empty device_id.
VEXLAR_IO_API io_service_t ObtainDeviceEntryForDeviceId(const std::string& device_id);

// Gives back an entry from ObtainDeviceEntryForDeviceId; IO_OBJECT_NULL is ignored.
VEXLAR_IO_API void ReleaseDeviceEntry(io_object_t device_entry);

// The path of the entry's device node; with raw, of the node that bypasses the system's buffers
// where the platform has one ("/dev/rdisk2" for "/dev/disk2"; Linux has none and answers the same
// node). None when the entry names no node. The entry stays the caller's. Throws
// std::invalid_argument "deviceEntry is IO_OBJECT_NULL" for IO_OBJECT_NULL.
VEXLAR_IO_API std::optional<std::string> ObtainFullBSDDevicePathForDevice(io_object_t device_entry,
                                                                          bool raw);

// The device path (as ObtainFullBSDDevicePathForDevice) of the volume that holds volume_path, as
// DetermineDeviceIdForVolume finds it; empty when there is none. Throws std::invalid_argument
// "volumePath is empty" for an empty volume_path.
VEXLAR_IO_API std::string ObtainFullBSDDevicePathForVolumePath(const std::string& volume_path,
                                                               bool raw);

// Whether the device named device_id holds DVD media (macOS: its entry conforms to "IODVDMedia";
// Linux: udev's record says so, or the drive itself where udev keeps no record); false when it
// has no entry. May block while a drive is asked.
// Throws std::invalid_argument "deviceId is empty" for an empty device_id.
VEXLAR_IO_API bool IsDeviceDVDWithDeviceId(const std::string& device_id);

// Whether the item at volume_path lies on DVD media: it must exist, and the device of its volume
// must hold DVD media. On Linux its volume is the mount that holds it, at any depth ("/mnt" and
// "/mnt/VIDEO_TS" for a disc mounted at "/mnt"). Under macOS rules the path is standardised ("~"
// expanded, "." and ".." and doubled or trailing separators removed) and its third component
// names the volume ("/", "Volumes", the name), so "/" and "/Volumes" answer false.
// Throws std::invalid_argument "volumePath is empty" for an empty volume_path.
VEXLAR_IO_API bool IsVolumeDVD(const std::string& volume_path);

// Whether the DVD under volume_path declares a copy-protection system: it reads the disc's
// copy-protection information through the raw device node of the volume that
// DetermineDeviceIdForVolume finds, and answers whether the system type is non-zero. False for an
// empty path (nothing is thrown) and when no volume, device or node is found; nothing is opened
// then. When the device cannot be opened, or the request fails, it writes the system's error text
// for errno to stderr (perror, no prefix) and answers false; under macOS rules a node that is not
// ASCII counts as one that cannot be opened (EILSEQ). Blocks for as long as the drive takes to
// answer; holds the device open only during the call.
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
