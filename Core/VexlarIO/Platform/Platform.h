// The operating-system services behind the volume, DVD and creation-date functions
// (DeviceUtils_mac.h, PlatformUtils_mac.h), and the process-wide choice of who provides them.
//
// Those functions call nothing of the system directly: every question goes to the IPlatform
// that is current. By default that is LinuxPlatform over the real system (LinuxPlatform.h); a
// test installs a stand-in for the whole process, or for one scope:
//
//   MyScriptedPlatform scripted;
//   {
//     Vexlar::Core::ScopedPlatform use(scripted);
//     Vexlar::Core::IsVolumeDVD("/Volumes/DVD/VIDEO_TS");  // asks `scripted`
//   }                                                      // the previous platform is back
//
// Text work on paths and names (UTF-8 checks, standardising a path, extensions, comparing while
// ignoring case or Unicode composition) is the same on every platform and is not part of this
// interface; values (dates, listings, properties) come back as plain C++ values that the caller
// owns, so nothing of them needs to be released.
#pragma once

#include <VexlarIO/Export.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace Vexlar::Core {

// A handle to an entry of the device registry. IO_OBJECT_NULL means none.
using io_object_t = std::uint32_t;
// A handle to a registry entry that is a device service; the same handles as io_object_t.
using io_service_t = io_object_t;
inline constexpr io_object_t IO_OBJECT_NULL = 0;  // no registry entry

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

// An exception of the platform layer, with a name and a reason: what a platform operation raises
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

// The system services that the volume, DVD and creation-date functions use. Implementations must
// be safe to call from several threads at once unless they say otherwise; LinuxPlatform is.
// Unless an operation says so, none throws; a PlatformException from one passes to the caller of
// the library function, except in GetFileCreationDateString, which catches it.
class VEXLAR_IO_API IPlatform {
 public:
  virtual ~IPlatform();

  // ---- Mounted volumes

  // The status of a volume query that found its volume.
  static constexpr int kVolumeFound = 0;
  // The status of a volume query past the last volume, or for a volume that no longer exists.
  static constexpr int kNoSuchVolume = -35;

  // One volume of the volume table.
  struct VolumeInfo {
    int status = kNoSuchVolume;  // kVolumeFound, kNoSuchVolume, or another failure
    int reference = 0;           // names the volume in the calls below; valid when found
    std::u16string name;         // the volume's name, at most 255 UTF-16 units
  };
  // The volume at 1-based position index of the platform's volume table. kNoSuchVolume for every
  // index past the last volume; any other non-zero status fails this index only.
  virtual VolumeInfo GetVolumeInfo(int index) = 0;

  // What the platform knows of one volume.
  struct VolumeParameters {
    int status = kNoSuchVolume;            // as in VolumeInfo
    bool network = false;                  // the volume is served over a network
    std::optional<std::string> device_id;  // the name of the volume's device, if it has one
  };
  // The parameters of the volume that `reference` (from GetVolumeInfo) names.
  virtual VolumeParameters GetVolumeParameters(int reference) = 0;

  // The path at which the volume is mounted, as UTF-8 text; every path on the volume begins
  // with it. `name` is the volume's name from GetVolumeInfo, as UTF-8.
  virtual std::string MountPathOfVolume(int reference, const std::string& name) = 0;

  // ---- The device registry

  // Describes the registry entries to look for: those of one device name.
  struct DeviceMatching {
    std::string device_name;  // the device name the entries must carry
  };
  // A description that matches the entries of device_name, or none when the platform cannot make
  // one for that text.
  virtual std::optional<DeviceMatching> MatchDeviceName(const std::string& device_name) = 0;
  // The first registry entry that `matching` describes, or IO_OBJECT_NULL. A returned entry
  // belongs to the caller, who gives it back with ReleaseEntry.
  virtual io_service_t FirstMatchingEntry(DeviceMatching matching) = 0;
  // The device name that the entry carries as its property (the registry's "BSD Name"), or none.
  virtual std::optional<std::string> EntryDeviceName(io_object_t entry) = 0;
  // Whether the entry is of the registry class class_name or of a class derived from it.
  virtual bool EntryConformsTo(io_object_t entry, const std::string& class_name) = 0;
  // Gives back an entry from FirstMatchingEntry; the handle means nothing afterwards.
  virtual void ReleaseEntry(io_object_t entry) = 0;
  // What a device's name is appended to for the path of its device node. With raw set, the node
  // that bypasses the system's buffers, where the platform has a separate one.
  virtual std::string DeviceNodePrefix(bool raw) = 0;

  // ---- Files and folders

  // Whether something exists at path, following a final symbolic link.
  virtual bool PathExists(const std::string& path) = 0;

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

  // ---- Devices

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

  // Opens the device node at path for reading, without waiting for media. Returns a descriptor
  // that the caller gives back with CloseDevice, or -1 with errno set.
  virtual int OpenDevice(const std::string& path) = 0;
  // Sends the request to the device open at descriptor; the answer lands in request->buffer.
  // Returns 0, or -1 with errno set and the buffer unspecified.
  virtual int ReadDvdStructure(int descriptor, DvdStructureRequest* request) = 0;
  // Closes a descriptor from OpenDevice.
  virtual void CloseDevice(int descriptor) = 0;

  // ---- Dates

  // Brackets the temporary objects of one call: EndTemporaries drops whatever the platform made
  // since the matching BeginTemporaries. Calls nest. Neither throws.
  virtual void BeginTemporaries() = 0;
  // Drops what the platform made since the matching BeginTemporaries.
  virtual void EndTemporaries() = 0;

  // The attributes of an item that the library reads.
  struct ItemAttributes {
    std::optional<Instant> creation_date;  // none when the file system keeps no creation date
  };
  // The attributes of the item at path itself (a final symbolic link is not followed), or none
  // when there is no such item.
  virtual std::optional<ItemAttributes> AttributesOfItem(const std::string& path) = 0;
  // The instant that text names, written as "YYYY-MM-DD hh:mm:ss +hhmm" (a signed offset from
  // UTC), or none when text is not of that form.
  virtual std::optional<Instant> ParseDate(const std::string& text) = 0;

  // What a status query tells of a file.
  struct FileStatus {
    std::int64_t birth_seconds = 0;      // the birth (creation) time, as in Instant
    std::int32_t birth_nanoseconds = 0;  // 0 to 999999999
  };
  // Fills *status for path, following a final symbolic link. Returns 0, or -1 with errno set.
  virtual int Stat(const std::string& path, FileStatus* status) = 0;

  // instant as local time in the user's locale and time zone, by a Unicode date-format pattern
  // (Unicode Technical Standard 35). May raise a PlatformException.
  virtual std::string FormatDate(const Instant& instant, const std::string& pattern) = 0;
};

// The platform that the volume, DVD and creation-date functions use now: the last one installed
// by SetPlatform, or the process's LinuxPlatform over the real system. Each library call asks
// once and uses that platform to its end.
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
