// SPDX-License-Identifier: MIT
// The macOS calls that the macOS backend (MacPlatform.h) is written over, one method per call or
// small group of calls that its steps name: the volume table and volume parameters
// (CoreServices), the device registry (IOKit), the file manager, dates and formatters
// (Foundation), autorelease pools, and open, ioctl, close and stat. Values come back as plain C++
// values that the caller owns. Internal to the library; never installed. The tests implement it
// in memory.
#pragma once

#include <VexlarIO/Platform/Platform.h>

#include <optional>
#include <string>

namespace Vexlar::Core::detail {

// Unless a method says so, none throws; a PlatformException raised by one passes to the caller.
class MacCalls {
 public:
  virtual ~MacCalls() = default;

  // ---- Mounted volumes (FSGetVolumeInfo, FSGetVolumeParms)

  // The status of a volume query that found its volume.
  static constexpr int kVolumeFound = 0;
  // The status of a volume query past the last volume, or for a volume that no longer exists
  // (nsvErr).
  static constexpr int kNoSuchVolume = -35;

  // One volume of the volume table.
  struct VolumeInfo {
    int status = kNoSuchVolume;  // kVolumeFound, kNoSuchVolume, or another failure
    int reference = 0;           // names the volume in the calls below; valid when found
    std::u16string name;         // the volume's name, at most 255 UTF-16 units
  };
  // The volume at 1-based position index of the volume table. kNoSuchVolume for every index past
  // the last volume; any other non-zero status fails this index only.
  virtual VolumeInfo GetVolumeInfo(int index) = 0;

  // The parameters of one volume.
  struct VolumeParameters {
    int status = kNoSuchVolume;            // as in VolumeInfo
    bool network = false;                  // vMServerAdr is non-zero
    std::optional<std::string> device_id;  // the text vMDeviceID points to; none for null
  };
  // The parameters of the volume that reference (from GetVolumeInfo) names.
  virtual VolumeParameters GetVolumeParameters(int reference) = 0;

  // The path at which the volume is mounted, as UTF-8 text ("/Volumes/%@" with its name); every
  // path on the volume begins with it. name is the volume's name from GetVolumeInfo, as UTF-8.
  virtual std::string MountPathOfVolume(int reference, const std::string& name) = 0;

  // ---- The device registry (IOKit)

  // Describes the registry entries to look for: those of one BSD name (IOBSDNameMatching).
  struct DeviceMatching {
    std::string device_name;  // the BSD name the entries must carry
  };
  // A description that matches the entries of device_name, or none when the registry cannot make
  // one for that text.
  virtual std::optional<DeviceMatching> MatchDeviceName(const std::string& device_name) = 0;
  // The first registry entry that matching describes (IOServiceGetMatchingService), or
  // IO_OBJECT_NULL. A returned entry belongs to the caller, who gives it back with ReleaseEntry.
  virtual io_service_t FirstMatchingEntry(DeviceMatching matching) = 0;
  // The entry's "BSD Name" property (IORegistryEntryCreateCFProperty, then CFRelease), or none.
  virtual std::optional<std::string> EntryDeviceName(io_object_t entry) = 0;
  // Whether the entry is of the registry class class_name or of a class derived from it
  // (IOObjectConformsTo).
  virtual bool EntryConformsTo(io_object_t entry, const std::string& class_name) = 0;
  // Gives back an entry from FirstMatchingEntry (IOObjectRelease); the handle means nothing
  // afterwards.
  virtual void ReleaseEntry(io_object_t entry) = 0;
  // What a BSD name is appended to for its device node: "/dev/", with raw "/dev/r".
  virtual std::string DeviceNodePrefix(bool raw) = 0;

  // ---- Files and folders (NSFileManager)

  // Whether something exists at path (fileExistsAtPath:), following a final symbolic link.
  virtual bool PathExists(const std::string& path) = 0;
  // The folder at path and its entries (contentsOfDirectoryAtPath:error:), or none when it
  // cannot be listed, as for a plain file or a missing path.
  virtual std::optional<IPlatform::Listing> ListDirectory(const std::string& path) = 0;

  // ---- Devices (open, ioctl, close)

  // Opens the device node at path with O_RDONLY. Returns a descriptor that the caller gives back
  // with CloseDevice, or -1 with errno set.
  virtual int OpenDevice(const std::string& path) = 0;
  // Sends the read-DVD-structure request (DKIOCDVDREADSTRUCTURE) to the device open at
  // descriptor; the answer lands in request->buffer. Returns 0, or -1 with errno set.
  virtual int ReadDvdStructure(int descriptor, IPlatform::DvdStructureRequest* request) = 0;
  // Closes a descriptor from OpenDevice.
  virtual void CloseDevice(int descriptor) = 0;

  // ---- Dates (autorelease pools, NSFileManager, NSDate, NSDateFormatter, stat)

  // Brackets the temporary objects of one call (an autorelease pool pushed and popped):
  // EndTemporaries drops whatever was made since the matching BeginTemporaries. Calls nest.
  // Neither throws.
  virtual void BeginTemporaries() = 0;
  // Drops what was made since the matching BeginTemporaries.
  virtual void EndTemporaries() = 0;

  // The attributes of an item that the backend reads.
  struct ItemAttributes {
    std::optional<Instant> creation_date;  // NSFileCreationDate; none when absent
  };
  // The attributes of the item at path itself (attributesOfItemAtPath:error:; a final symbolic
  // link is not followed), or none when there is no such item.
  virtual std::optional<ItemAttributes> AttributesOfItem(const std::string& path) = 0;
  // The instant that text names (dateWithString:), written as "YYYY-MM-DD hh:mm:ss +hhmm", or
  // none when text is not of that form.
  virtual std::optional<Instant> ParseDate(const std::string& text) = 0;

  // What stat tells of a file.
  struct FileStatus {
    std::int64_t birth_seconds = 0;      // st_birthtimespec.tv_sec
    std::int32_t birth_nanoseconds = 0;  // st_birthtimespec.tv_nsec
  };
  // Fills *status for path, following a final symbolic link. Returns 0, or -1 with errno set.
  virtual int Stat(const std::string& path, FileStatus* status) = 0;

  // instant as text by a Unicode date-format pattern, in the formatter's default locale and time
  // zone (NSDateFormatter). May raise a PlatformException.
  virtual std::string FormatDate(const Instant& instant, const std::string& pattern) = 0;
};

}  // namespace Vexlar::Core::detail
