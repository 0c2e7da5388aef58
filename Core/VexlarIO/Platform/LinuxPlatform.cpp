// SPDX-License-Identifier: MIT
#include "VexlarIO/internal/LinuxPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmount.h>
#include <libudev.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace Vexlar::Core::detail {
namespace {

constexpr char kProcessMountTable[] = "/proc/self/mountinfo";

// The kernel's device numbers as entries: a major below 2^12 and a minor below 2^20 fit one
// 32-bit handle.
constexpr unsigned kMinorBits = 20;
constexpr unsigned kMaxMajor = (1u << 12) - 1;
constexpr unsigned kMaxMinor = (1u << kMinorBits) - 1;

// The prefix of udev's properties that name a kind of DVD media in the drive (cdrom_id).
constexpr char kUdevDvdMedia[] = "ID_CDROM_MEDIA_DVD";

// Owns a descriptor and closes it when it goes, keeping errno: what a caller reports is the
// failure that ended the work, not the close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ < 0) return;
    const int failure = errno;
    close(fd_);
    errno = failure;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  // Hands the descriptor over to a new owner.
  int release() { return std::exchange(fd_, -1); }
  // Owns fd instead, closing the one held before.
  void reset(int fd) { const Descriptor old(std::exchange(fd_, fd)); }

 private:
  int fd_;
};

// Opens path close-on-exec, so that a program started meanwhile by another thread inherits
// nothing, and again when a signal interrupted the open.
int OpenCloseOnExec(const std::string& path, int flags) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

struct ReleaseTable {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct ReleaseIterator {
  void operator()(libmnt_iter* iterator) const { mnt_free_iter(iterator); }
};
struct ReleaseUdev {
  void operator()(udev* context) const { udev_unref(context); }
};
struct ReleaseUdevDevice {
  void operator()(udev_device* device) const { udev_device_unref(device); }
};
using UdevDevice = std::unique_ptr<udev_device, ReleaseUdevDevice>;

// udev's record of block device `number`, or none. libudev contexts are not for sharing between
// threads, so each question makes its own.
UdevDevice UdevBlockDevice(dev_t number) {
  const std::unique_ptr<udev, ReleaseUdev> context(udev_new());
  if (!context) return nullptr;
  return UdevDevice(udev_device_new_from_devnum(context.get(), 'b', number));
}

io_object_t EntryOfDevice(dev_t number) {
  const unsigned device_major = major(number);
  const unsigned device_minor = minor(number);
  // Major 0 is the kernel's number for devices without hardware; no block device has it.
  if (device_major == 0 || device_major > kMaxMajor || device_minor > kMaxMinor) {
    return IO_OBJECT_NULL;
  }
  return (device_major << kMinorBits) | device_minor;
}

dev_t DeviceOfEntry(io_object_t entry) { return makedev(entry >> kMinorBits, entry & kMaxMinor); }

// The kernel's name of block device `number` ("sda1"); empty when no block device has it.
std::string BlockDeviceName(dev_t number) {
  if (major(number) == 0) return std::string();
  const UdevDevice device = UdevBlockDevice(number);
  const char* name = device ? udev_device_get_sysname(device.get()) : nullptr;
  return name != nullptr ? name : std::string();
}

// Opens path with O_PATH as the kernel resolves it (symbolic links followed), and again when a
// signal interrupted the open. A path longer than the kernel takes in one call is opened piece by
// piece, each piece from the folder that the one before it reached: the kernel resolves the names
// in the same order and with the same rules as for one call.
int OpenPath(const std::string& path) {
  constexpr int kFlags = O_PATH | O_CLOEXEC;
  if (path.size() < PATH_MAX) {
    int fd;
    do {
      fd = open(path.c_str(), kFlags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  Descriptor at(path.front() == '/' ? open("/", kFlags | O_DIRECTORY) : open(".", kFlags));
  size_t start = 0;
  while (at.get() >= 0) {
    // A piece that began with '/' would start again at the root.
    start = path.find_first_not_of('/', start);
    if (start == std::string::npos) break;
    size_t end = path.size();
    if (end - start >= PATH_MAX) {
      end = path.rfind('/', start + PATH_MAX - 1);
      // A name longer than a piece is longer than any name the kernel takes.
      if (end == std::string::npos || end <= start) end = start + PATH_MAX - 1;
    }
    const std::string piece = path.substr(start, end - start);
    int next;
    do {
      next = openat(at.get(), piece.c_str(), kFlags);
    } while (next < 0 && errno == EINTR);
    at.reset(next);
    start = end;
  }
  return at.release();
}

// The text of path's parent: path without its last name; "/" for a name right below the root,
// "." for a single relative name, and empty for "/" and "." themselves.
std::string ParentText(const std::string& path) {
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return std::string();
  const size_t slash = path.rfind('/', last);
  if (slash == std::string::npos) return path.compare(0, last + 1, ".") == 0 ? "" : ".";
  const size_t parent_end = path.find_last_not_of('/', slash);
  return parent_end == std::string::npos ? "/" : path.substr(0, parent_end + 1);
}

// Opens the item at *path or, when it does not exist, its deepest existing ancestor by its text,
// which *path then names; -1 when the path cannot be resolved for another reason (no permission,
// a link loop).
int OpenDeepestExisting(std::string* path) {
  for (;;) {
    const int fd = OpenPath(*path);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    *path = ParentText(*path);
    // A relative name stands for the working directory; one that has gone leaves nothing.
    if (path->empty()) return -1;
  }
}

// The status of the item at path, following symbolic links, at any length; false when it cannot
// be reached.
bool StatusOf(const std::string& path, struct stat* status) {
  const Descriptor item(OpenPath(path));
  return item.get() >= 0 && fstat(item.get(), status) == 0;
}

// The highest ancestor of the item that text reached, climbing text one name at a time (from the
// working directory when it is relative), that still lies on device: the top of that device in
// the process's view.
std::string HighestAncestorOn(dev_t device, std::string text) {
  if (text.front() != '/') {
    if (char* working = getcwd(nullptr, 0)) {
      text = std::string(working) + "/" + text;
      std::free(working);
    }
  }
  for (std::string parent = ParentText(text); !parent.empty(); parent = ParentText(parent)) {
    struct stat status {};
    if (!StatusOf(parent, &status) || status.st_dev != device) break;
    text = parent;
  }
  return text;
}

// The volume that holds the item behind descriptor item, which text reached: the mount that the
// kernel says holds it, looked up in the mount table by its ID. A mount that the table leaves
// out (a chroot's root, another mount namespace's mount) is answered from the item's block
// device, with the device's top in the process's view as its mount point.
std::optional<IPlatform::Volume> VolumeOfOpened(const std::string& mount_table, int item,
                                                const std::string& text) {
  struct statx status {};
  if (statx(item, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0) return std::nullopt;
  IPlatform::Volume volume;
  if ((status.stx_mask & STATX_MNT_ID) != 0) {
    const std::unique_ptr<libmnt_table, ReleaseTable> table(mnt_new_table());
    if (!table || mnt_table_parse_file(table.get(), mount_table.c_str()) != 0) return std::nullopt;
    const std::unique_ptr<libmnt_iter, ReleaseIterator> iterator(mnt_new_iter(MNT_ITER_FORWARD));
    if (!iterator) return std::nullopt;
    libmnt_fs* mount = nullptr;
    while (mnt_table_next_fs(table.get(), iterator.get(), &mount) == 0) {
      const char* target = mnt_fs_get_target(mount);
      if (target != nullptr &&
          static_cast<std::uint64_t>(mnt_fs_get_id(mount)) == status.stx_mnt_id) {
        volume.mount_point = target;
        volume.network = mnt_fs_is_netfs(mount) != 0;
        volume.device = BlockDeviceName(mnt_fs_get_devno(mount));
        return volume;
      }
    }
  }
  const dev_t device = makedev(status.stx_dev_major, status.stx_dev_minor);
  if (major(device) == 0) return std::nullopt;
  volume.mount_point = HighestAncestorOn(device, text);
  volume.device = BlockDeviceName(device);
  return volume;
}

// Whether udev's properties of a device say that its drive holds DVD media.
bool UdevSaysDvdMedia(udev_device* device) {
  for (udev_list_entry* property = udev_device_get_properties_list_entry(device);
       property != nullptr; property = udev_list_entry_get_next(property)) {
    const char* value = udev_list_entry_get_value(property);
    if (std::strncmp(udev_list_entry_get_name(property), kUdevDvdMedia, sizeof kUdevDvdMedia - 1) ==
            0 &&
        value != nullptr && std::strcmp(value, "1") == 0) {
      return true;
    }
  }
  return false;
}

// Asks the drive at node whether it holds a DVD: it must be a DVD-capable drive with a disc in
// it, and the disc must answer the physical-format request that only DVD media answer.
bool DriveHoldsDvd(const std::string& node) {
  const Descriptor drive(OpenCloseOnExec(node, O_RDONLY | O_NONBLOCK));
  if (drive.get() < 0) return false;
  const int capability = ioctl(drive.get(), CDROM_GET_CAPABILITY, 0);
  if (capability < 0 || (capability & CDC_DVD) == 0) return false;
  if (ioctl(drive.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT) != CDS_DISC_OK) return false;
  dvd_struct physical{};
  physical.type = DVD_STRUCT_PHYSICAL;
  return ioctl(drive.get(), DVD_READ_STRUCT, &physical) == 0;
}

// The user's time locale, as ICU names it.
icu::Locale TimeLocale() {
  std::string name = "C";
  for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      name = value;
      break;
    }
  }
  const std::string language = name.substr(0, name.find_first_of(".@"));
  if (language == "C" || language == "POSIX") return icu::Locale("en_US_POSIX");
  return icu::Locale::createCanonical(name.c_str());
}

}  // namespace

LinuxPlatform::LinuxPlatform() : LinuxPlatform(kProcessMountTable) {}

LinuxPlatform::LinuxPlatform(std::string mount_table) : mount_table_(std::move(mount_table)) {}

LinuxPlatform::~LinuxPlatform() = default;

std::optional<IPlatform::Volume> LinuxPlatform::VolumeHoldingPath(const std::string& path) {
  std::string reached = path;
  const Descriptor item(OpenDeepestExisting(&reached));
  if (item.get() < 0) return std::nullopt;
  return VolumeOfOpened(mount_table_, item.get(), reached);
}

std::optional<IPlatform::Volume> LinuxPlatform::VolumeOfItem(const std::string& path) {
  const Descriptor item(OpenPath(path));
  if (item.get() < 0) return std::nullopt;
  return VolumeOfOpened(mount_table_, item.get(), path);
}

io_service_t LinuxPlatform::FindDevice(const std::string& device_name) {
  if (device_name.empty() || device_name == "." || device_name == ".." ||
      device_name.find('/') != std::string::npos) {
    return IO_OBJECT_NULL;
  }
  const std::unique_ptr<udev, ReleaseUdev> context(udev_new());
  if (!context) return IO_OBJECT_NULL;
  const UdevDevice device(
      udev_device_new_from_subsystem_sysname(context.get(), "block", device_name.c_str()));
  return device ? EntryOfDevice(udev_device_get_devnum(device.get())) : IO_OBJECT_NULL;
}

void LinuxPlatform::ReleaseDevice(io_object_t /*device*/) {}

std::optional<std::string> LinuxPlatform::DeviceNodePath(io_object_t device, bool /*raw*/) {
  const UdevDevice record = UdevBlockDevice(DeviceOfEntry(device));
  const char* node = record ? udev_device_get_devnode(record.get()) : nullptr;
  if (node == nullptr) return std::nullopt;
  return std::string(node);
}

bool LinuxPlatform::HoldsDvdMedia(io_object_t device) {
  const UdevDevice record = UdevBlockDevice(DeviceOfEntry(device));
  if (!record) return false;
  if (udev_device_get_is_initialized(record.get()) > 0) return UdevSaysDvdMedia(record.get());
  const char* node = udev_device_get_devnode(record.get());
  return node != nullptr && DriveHoldsDvd(node);
}

bool LinuxPlatform::ReadDvdStructure(const std::string& node, DvdStructureRequest* request) {
  if (request->format != kDvdCopyrightFormat || request->buffer == nullptr ||
      request->buffer_length < sizeof(DvdCopyrightAnswer)) {
    errno = EINVAL;
    return false;
  }
  const Descriptor drive(OpenCloseOnExec(node, O_RDONLY | O_NONBLOCK));
  if (drive.get() < 0) return false;
  dvd_struct copyright{};
  copyright.type = DVD_STRUCT_COPYRIGHT;
  copyright.copyright.layer_num = request->layer;
  if (ioctl(drive.get(), DVD_READ_STRUCT, &copyright) != 0) return false;
  DvdCopyrightAnswer answer{};
  answer.data_length[1] = sizeof answer - sizeof answer.data_length;
  answer.copyright_system = copyright.copyright.cpst;
  answer.region_management = copyright.copyright.rmi;
  std::memcpy(request->buffer, &answer, sizeof answer);
  return true;
}

std::optional<IPlatform::Listing> LinuxPlatform::ListDirectory(const std::string& path) {
  Descriptor opened(OpenCloseOnExec(path, O_RDONLY | O_DIRECTORY));
  if (opened.get() < 0) return std::nullopt;
  struct stat status {};
  if (fstat(opened.get(), &status) != 0) return std::nullopt;
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(fdopendir(opened.get()), &closedir);
  if (!folder) return std::nullopt;
  opened.release();  // the folder owns it now
  Listing listing;
  listing.folder.device = status.st_dev;
  listing.folder.inode = status.st_ino;
  while (const dirent* entry = readdir(folder.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      listing.names.emplace_back(entry->d_name);
    }
  }
  return listing;
}

std::optional<Instant> LinuxPlatform::BirthTime(const std::string& path) {
  struct statx status {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0 ||
      (status.stx_mask & STATX_BTIME) == 0) {
    return std::nullopt;
  }
  return Instant{status.stx_btime.tv_sec, static_cast<std::int32_t>(status.stx_btime.tv_nsec)};
}

std::string LinuxPlatform::FormatDate(const Instant& instant, const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), TimeLocale(), status);
  if (U_FAILURE(status)) {
    BOOST_THROW_EXCEPTION(PlatformException(
        "Function failed", std::string("SimpleDateFormat: ") + u_errorName(status)));
  }
  // Local time is what the C library makes of TZ, in every form it accepts (zone names, zone
  // files, POSIX rules); ICU is given only its offset at this instant.
  tzset();
  const auto seconds = static_cast<std::time_t>(instant.seconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    BOOST_THROW_EXCEPTION(
        PlatformException("Function failed", "localtime_r: the instant is out of range"));
  }
  format.adoptTimeZone(
      std::make_unique<icu::SimpleTimeZone>(static_cast<std::int32_t>(local.tm_gmtoff * 1000),
                                            icu::UnicodeString("local"))
          .release());
  // ICU counts milliseconds since 1970 in a double and rounds away a fraction of one, which would
  // carry a time just before a full second into it; whole milliseconds keep it in its second.
  const std::int64_t whole_milliseconds = instant.nanoseconds / 1000000;
  const UDate date =
      static_cast<double>(instant.seconds) * 1000.0 + static_cast<double>(whole_milliseconds);
  icu::UnicodeString text;
  format.format(date, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace Vexlar::Core::detail
