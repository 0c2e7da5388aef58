// The platform layer over a real Linux system: the default IPlatform of the process.
#pragma once

#include <VexlarIO/Platform/Platform.h>

#include <string>

namespace Vexlar::Core {

// Answers the platform's questions from the kernel's own sources. It keeps no state of its own,
// reads its sources afresh on every call and is safe to use from any number of threads.
//
// Volumes are the mounts of /proc/self/mountinfo (escapes such as \040 decoded). Of mounts stacked
// at one path only the top-most counts. They are listed longest mount point first (mountinfo order
// among equals): the volume search takes the first volume whose mount path begins a path, and in
// mountinfo order "/" and every other parent comes before the mounts below it, so a path on a
// nested mount would otherwise always be given its parent's device. A volume's reference is its
// mount ID; its name is the last component of its mount point ("/" for the root); its mount path
// is the real mount point, as Linux has no "/Volumes/" folder. It is a network volume when its
// file-system type is a network one (nfs, cifs, ceph, 9p, sshfs and the like) or its source names
// a remote host ("server:/export", or autofs's "-hosts"). Its device is the kernel's name
// of its block device (the last component of /sys/dev/block/MAJ:MIN); a mount without a block
// device (tmpfs, proc, overlay, btrfs subvolumes) has none, and the volume search skips it, so a
// path on such a mount, or on a network mount, answers the device of the mount beneath it.
//
// A registry entry stands for a kernel block device, found by its name in /sys/class/block; its
// handle is the device number and holds nothing, so releasing it does nothing. An entry conforms
// to "IODVDMedia" when the device is an optical drive holding DVD media: udev's record
// /run/udev/data/bMAJ:MIN decides where it exists (a property ID_CDROM_MEDIA_DVD... set to 1);
// otherwise the drive itself is asked through the CD-ROM ioctls. No other class is known, so
// every other class name answers false. Linux has no separate raw device node: both prefixes are
// "/dev/". The only DVD structure it reads is the copy-protection information.
//
// Creation dates are the birth times that statx reports (STATX_BTIME, checked in stx_mask); a file
// system that keeps none gives items without a creation date, and Stat fails with ENODATA.
// Dates are formatted by ICU's SimpleDateFormat in ICU's default locale and time zone, which
// follow the environment (LANG, LC_ALL, TZ) unless the application sets them through ICU.
class VEXLAR_IO_API LinuxPlatform : public IPlatform {
 public:
  // Where the kernel's information is read; tests point these at fake trees.
  struct Sources {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sys = "/sys";
    std::string udev = "/run/udev";
  };

  // Reads the real system.
  LinuxPlatform();
  explicit LinuxPlatform(Sources sources);
  ~LinuxPlatform() override;

  VolumeInfo GetVolumeInfo(int index) override;
  VolumeParameters GetVolumeParameters(int reference) override;
  // The mount point of the volume; empty when it is no longer mounted. name is not needed.
  std::string MountPathOfVolume(int reference, const std::string& name) override;

  // None for a text that cannot be a kernel device name: empty, ".", "..", or holding a '/'.
  std::optional<DeviceMatching> MatchDeviceName(const std::string& device_name) override;
  io_service_t FirstMatchingEntry(DeviceMatching matching) override;
  std::optional<std::string> EntryDeviceName(io_object_t entry) override;
  bool EntryConformsTo(io_object_t entry, const std::string& class_name) override;
  void ReleaseEntry(io_object_t entry) override;
  // "/dev/" for both.
  std::string DeviceNodePrefix(bool raw) override;

  bool PathExists(const std::string& path) override;
  std::optional<Listing> ListDirectory(const std::string& path) override;

  // Opens with O_RDONLY | O_NONBLOCK, so that a drive without a disc opens at once.
  int OpenDevice(const std::string& path) override;
  // Only the copy-protection format with a buffer of at least 8 bytes; anything else fails with
  // EINVAL. The answer's bytes are those of the MMC structure (length 6, then cpst and rmi).
  int ReadDvdStructure(int descriptor, DvdStructureRequest* request) override;
  void CloseDevice(int descriptor) override;

  // Linux makes no temporary objects: both do nothing.
  void BeginTemporaries() override;
  void EndTemporaries() override;
  std::optional<ItemAttributes> AttributesOfItem(const std::string& path) override;
  std::optional<Instant> ParseDate(const std::string& text) override;
  int Stat(const std::string& path, FileStatus* status) override;
  // Raises PlatformException("Function failed", ...) when ICU rejects the pattern.
  std::string FormatDate(const Instant& instant, const std::string& pattern) override;

 private:
  Sources sources_;
};

}  // namespace Vexlar::Core
