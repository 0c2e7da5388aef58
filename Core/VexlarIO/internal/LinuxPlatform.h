// SPDX-License-Identifier: MIT
// The Linux backend of the platform seam: the default IPlatform of the process. Internal to the
// library; never installed.
#pragma once

#include <VexlarIO/Platform/Platform.h>

#include <optional>
#include <string>

namespace Vexlar::Core::detail {

// Answers the seam's questions from the kernel: the mount table through libmount, device
// properties through libudev (and the CD-ROM ioctls where udev keeps no record), birth times
// through statx. Keeps no state between calls; each call reads the mount table at most once, at a
// cost linear in the number of mounts. Safe to use from any number of threads. Every descriptor it
// opens is close-on-exec.
class LinuxPlatform final : public IPlatform {
 public:
  // Reads the process's own mount table, /proc/self/mountinfo.
  LinuxPlatform();
  // Reads the mount table at mount_table instead (a file in the format of mountinfo); the tests
  // use it to hold the backend inside its read.
  explicit LinuxPlatform(std::string mount_table);
  ~LinuxPlatform() override;

  // The path is resolved by the kernel itself (symbolic links, "." and "..", at any length: a
  // path longer than PATH_MAX is opened piece by piece); a path that does not exist stands for
  // its deepest existing ancestor by its text, and a path that cannot be resolved otherwise (no
  // permission, a link loop) is held by no volume. The volume is the mount that statx names for
  // what the path reaches, looked up by its ID in the mount table: its mount point is as the
  // kernel writes it there; its device is the kernel's name of its block device ("sda1", "sr0",
  // "loop3"), empty for a mount without one (tmpfs, proc, overlay, btrfs, and every network file
  // system); it is a network volume when libmount counts its file-system type as one. A mount
  // that the table leaves out (the mount that holds a chroot's root, a mount of another mount
  // namespace reached through /proc/PID/root) is answered from the block device that holds the
  // item, as a local volume whose mount point is the highest ancestor of the path's text
  // (from the working directory when relative) still on that device; where no block device holds
  // it, no volume does.
  std::optional<Volume> VolumeHoldingPath(const std::string& path) override;
  // As VolumeHoldingPath for a path where something exists; none otherwise.
  std::optional<Volume> VolumeOfItem(const std::string& path) override;

  // The kernel's block device of that name; IO_OBJECT_NULL for a text that cannot be one (empty,
  // ".", "..", or holding a '/'). The entry is the device number and holds nothing.
  io_service_t FindDevice(const std::string& device_name) override;
  // Does nothing: entries hold nothing.
  void ReleaseDevice(io_object_t device) override;
  // The device's node as udev names it ("/dev/sr0"); Linux has no separate raw node, so raw
  // changes nothing.
  std::optional<std::string> DeviceNodePath(io_object_t device, bool raw) override;
  // Where udev has a record of the device, whether it says that the drive holds DVD media (a
  // property ID_CDROM_MEDIA_DVD... set to 1); otherwise the drive itself is asked through the
  // CD-ROM ioctls: a DVD-capable drive with a disc that answers the physical-format request.
  bool HoldsDvdMedia(io_object_t device) override;
  // Opens with O_RDONLY | O_NONBLOCK, so that a drive without a disc opens at once. Only the
  // copy-protection format with a buffer of at least 8 bytes is known; anything else fails with
  // EINVAL before the node is opened. The answer's bytes are those of the MMC structure
  // (length 6, then the system type and the region information).
  bool ReadDvdStructure(const std::string& node, DvdStructureRequest* request) override;

  std::optional<Listing> ListDirectory(const std::string& path) override;

  // The birth time that statx reports for the item itself (a final symbolic link is not
  // followed), with its nanoseconds; none when the file system keeps none.
  std::optional<Instant> BirthTime(const std::string& path) override;
  // Formats with ICU in the user's time locale and time zone, read afresh on every call. The
  // locale is named by LC_ALL, else LC_TIME, else LANG (each skipped when empty; none set means
  // "C"); "C" and "POSIX", with or without a codeset, mean en_US_POSIX, and any other name goes
  // to ICU as it would for ICU's default locale ("de_DE.UTF-8" is de_DE, "de_DE@euro" de_DE_EURO),
  // so a name that ICU does not know falls back as ICU's default would. The local time is the C
  // library's: after a tzset(), the offset from UTC that localtime_r gives for that instant, so
  // every form of TZ that the C library accepts counts (zone names with or without ':', zone
  // files, POSIX rules), and without TZ /etc/localtime. Raises PlatformException("Function
  // failed", ...) when ICU rejects the pattern or the instant lies beyond what localtime_r takes.
  std::string FormatDate(const Instant& instant, const std::string& pattern) override;

 private:
  std::string mount_table_;
};

}  // namespace Vexlar::Core::detail
