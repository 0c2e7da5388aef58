// SPDX-License-Identifier: MIT
// The platform seam behind the volume, DVD and creation-date functions (DeviceUtils_mac.h,
// PlatformUtils_mac.h), and the process-wide choice of who answers it.
//
// Those functions do the portable work themselves: they check their arguments and throw, chain
// their steps, search folder trees, give back every device entry they obtain, report a failed
// device request on stderr and choose the date pattern. Everything that depends on the system
// they ask the current IPlatform, in their own terms: which volume holds a path, which device
// has a name and what its node is, whether it holds DVD media, what a DVD says of its copy
// protection, what a folder holds, when an item was born and how an instant reads in the user's
// locale. By default the library's backend for the system it runs on answers, from the kernel on
// Linux; a test installs a stand-in of its own for the whole process, or for one scope:
//
//   MyScriptedPlatform scripted;
//   {
//     Vexlar::Core::ScopedPlatform use(scripted);
//     Vexlar::Core::IsVolumeDVD("/media/me/MY DVD/VIDEO_TS");  // asks `scripted`
//   }                                                          // the previous platform is back
//
// Values come back as plain C++ values that the caller owns; only device entries are handed out
// and given back.
#pragma once

#include <VexlarIO/Export.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace Vexlar::Core {

// A handle to a device entry: what the platform hands out for a device that it knows by name (on
// macOS an entry of the I/O Registry). IO_OBJECT_NULL means none.
using io_object_t = std::uint32_t;
// A handle to a device entry that is a device service; the same handles as io_object_t.
using io_service_t = io_object_t;
inline constexpr io_object_t IO_OBJECT_NULL = 0;  // no device entry

// A point in time: whole seconds since 1970-01-01 00:00:00 UTC (negative before it) and the
// nanoseconds after them. Two instants are equal only when both parts are.
struct Instant {
  std::int64_t seconds = 0;      // since the epoch
  std::int32_t nanoseconds = 0;  // 0 to 999999999

  // Whether both parts are equal.
  friend bool operator==(const Instant& a, const Instant& b) {
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
  }
  // Whether either part differs.
  friend bool operator!=(const Instant& a, const Instant& b) { return !(a == b); }
};

// An exception of the platform seam, with a name and a reason: what a platform operation raises
// when it cannot answer at all, and what GetFileCreationDateString raises and catches within
// itself. what() is the name, ": " and the reason.
class VEXLAR_IO_API PlatformException : public std::runtime_error {
 public:
  // An exception named name (the failed operation) for reason.
  PlatformException(const std::string& name, const std::string& reason);
  ~PlatformException() override;

  const std::string& name() const { return name_; }      // the name given at construction
  const std::string& reason() const { return reason_; }  // the reason given at construction

 private:
  std::string name_;
  std::string reason_;
};

// What the volume, DVD and creation-date functions ask of the system. Implementations must be safe
// to call from several threads at once unless they say otherwise; the library's backends are.
// Unless an operation says so, none throws; a PlatformException from one passes to the caller of
// the library function, except in GetFileCreationDateString, which catches it. Paths and names
// are as the caller gave them, never empty; the library checks that first.
class VEXLAR_IO_API IPlatform {
 public:
  virtual ~IPlatform();

  // ---- Mounted volumes

  // A mounted volume, as a path leads to it.
  struct Volume {
    std::string mount_point;  // where it is mounted; the paths on it lie at and below it
    std::string device;       // the name of its device ("sr0", "disk2"); empty when it has none
    bool network = false;     // its data lives on another machine; its device is never answered
  };
  // The volume that holds path, for the device of a volume path (DetermineDeviceIdForVolume,
  // ObtainFullBSDDevicePathForVolumePath, IsDVDProtected); none when no volume holds it. A path
  // that does not exist may still be held, as the platform's volume rules say.
  virtual std::optional<Volume> VolumeHoldingPath(const std::string& path) = 0;
  // The volume on which the item at path lies, for whether that item is on DVD media
  // (IsVolumeDVD); none when nothing exists at path or no volume holds it.
  virtual std::optional<Volume> VolumeOfItem(const std::string& path) = 0;

  // ---- Devices

  // The entry of the device named device_name (a Volume's device), or IO_OBJECT_NULL when there
  // is none. A returned entry belongs to the caller, who gives it back with ReleaseDevice.
  virtual io_service_t FindDevice(const std::string& device_name) = 0;
  // Gives back an entry from FindDevice; the handle means nothing afterwards. Never called with
  // IO_OBJECT_NULL.
  virtual void ReleaseDevice(io_object_t device) = 0;
  // The path of the device's node; with raw, of the node that bypasses the system's buffers where
  // the platform has a separate one. None when the entry names no node. device is an entry from
  // FindDevice that has not been given back.
  virtual std::optional<std::string> DeviceNodePath(io_object_t device, bool raw) = 0;
  // Whether the device holds DVD media, of any kind. device is as for DeviceNodePath. May block
  // for as long as a drive takes to answer.
  virtual bool HoldsDvdMedia(io_object_t device) = 0;

  // ---- DVD structures

  // The read-DVD-structure request, cleared and then filled in by the caller.
  struct DvdStructureRequest {
    std::uint8_t format = 0;          // which structure: kDvdCopyrightFormat
    std::uint8_t reserved1[3] = {};   // unused, zero
    std::uint32_t address = 0;        // 0 for the copy-protection information
    std::uint8_t grant_id = 0;        // 0 for the copy-protection information
    std::uint8_t layer = 0;           // the disc layer asked about; 0 for the first
    std::uint8_t reserved2[4] = {};   // unused, zero
    std::uint16_t buffer_length = 0;  // bytes at buffer
    void* buffer = nullptr;           // the caller's; receives the answer
  };
  // The format that asks for the disc's copy-protection information.
  static constexpr std::uint8_t kDvdCopyrightFormat = 1;
  // The answer to a copy-protection request, as the drive sends it (8 bytes).
  struct DvdCopyrightAnswer {
    std::uint8_t data_length[2];     // big-endian, not counting these two bytes
    std::uint8_t reserved1[2];       // unused
    std::uint8_t copyright_system;   // the copy-protection system type; 0 means none
    std::uint8_t region_management;  // the disc's region restrictions, one bit per region
    std::uint8_t reserved2[2];       // unused
  };
  // Opens the device node at node for reading, sends it request and closes it again; the answer
  // lands in request->buffer, which stays the caller's. Returns true, or false with errno set by
  // the step that failed (opening or the request) and the buffer unspecified. Blocks for as long
  // as the drive takes to answer; holds the node open only during the call.
  virtual bool ReadDvdStructure(const std::string& node, DvdStructureRequest* request) = 0;

  // ---- Folders

  // Tells one folder from another however it was reached: by device and inode.
  struct FileId {
    std::uint64_t device = 0;  // the device that holds the folder
    std::uint64_t inode = 0;   // the folder's inode on that device

    // Orders by device, then inode, for sets of folders already searched.
    friend bool operator<(const FileId& a, const FileId& b) {
      return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
    }
  };
  // The entries directly inside a folder, and which folder that was.
  struct Listing {
    FileId folder;                   // the folder that was listed
    std::vector<std::string> names;  // without "." and ".."; in the platform's own order
  };
  // Lists the folder at path (following symbolic links), or none when it cannot be listed, as for
  // a plain file or a missing path.
  virtual std::optional<Listing> ListDirectory(const std::string& path) = 0;

  // ---- Dates

  // The birth (creation) time of the item at path, or none when there is no such item or its
  // file system keeps no birth time. May raise a PlatformException.
  virtual std::optional<Instant> BirthTime(const std::string& path) = 0;
  // instant as text by a Unicode date-format pattern (Unicode Technical Standard 35), in the
  // user's time locale and time zone. May raise a PlatformException.
  virtual std::string FormatDate(const Instant& instant, const std::string& pattern) = 0;
};

// The platform that the volume, DVD and creation-date functions use now: the last one installed
// by SetPlatform, or the library's backend for the system it runs on. A library call uses the
// platform that is current when it asks, and gives every device entry back to the platform that
// handed it out.
VEXLAR_IO_API IPlatform& CurrentPlatform();

// Makes platform the current one for the whole process and returns the one it replaces (null for
// the default); null restores the default. The platform stays the caller's and must outlive every
// call that uses it, and registry entries must go back to the platform that gave them. Installing
// is atomic, so calls on other threads see the old or the new platform, never a torn one; a
// caller that replaces a platform while other threads use it must keep the old one alive until
// they are done.
VEXLAR_IO_API IPlatform* SetPlatform(IPlatform* platform);

// Makes a platform current for the lifetime of the object and then restores the previous one.
// Scopes must end in the reverse order of their start, which local variables guarantee.
class VEXLAR_IO_API ScopedPlatform {
 public:
  // platform is borrowed and must outlive this object.
  explicit ScopedPlatform(IPlatform& platform) : previous_(SetPlatform(&platform)) {}
  ~ScopedPlatform() { SetPlatform(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  IPlatform* previous_;
};

}  // namespace Vexlar::Core
