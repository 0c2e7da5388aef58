#include <VexlarIO/Platform/LinuxPlatform.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <algorithm>
#include <boost/throw_exception.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "VexlarIO/internal/Text.h"

namespace Vexlar::Core {
namespace {

// GetVolumeParameters for a mount that has gone since GetVolumeInfo listed it: a failure of that
// volume alone, so that the search goes on with the next one.
constexpr int kVolumeGone = -1;

// The kernel's device numbers: a major below 2^12 and a minor below 2^20 fit one 32-bit handle.
constexpr unsigned kMinorBits = 20;
constexpr unsigned kMaxMajor = (1u << 12) - 1;
constexpr unsigned kMaxMinor = (1u << kMinorBits) - 1;

// File-system types whose data lives on another machine: util-linux's network types, and the
// types that gnulib's mount list counts as remote whatever their source.
const char* const kNetworkTypes[] = {
    "9p",         "afs",  "auristorfs", "ceph",      "cifs",   "coda", "fuse.curlftpfs",
    "fuse.sshfs", "gfs",  "gfs2",       "glusterfs", "lustre", "ncp",  "ncpfs",
    "nfs",        "nfs4", "pvfs2",      "smb3",      "smbfs"};

// One line of mountinfo.
struct Mount {
  int id = 0;
  int parent = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string type;
  std::string source;
};

// Owns a descriptor and closes it when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of the file at path, read through a close-on-exec descriptor (which a
// std::ifstream cannot open), so that a program started meanwhile by another thread inherits none.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  int opened;
  do {
    opened = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  const Descriptor file(opened);
  if (file.get() < 0) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return content;  // as a stream would, a read error ends the content there
    content.append(chunk, static_cast<size_t>(n));
  }
}

// mountinfo writes a space, tab, newline and backslash in a field as \ooo (octal).
std::string Unescape(const std::string& field) {
  const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
  std::string plain;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      plain += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                 (field[i + 3] - '0'));
      i += 3;
    } else {
      plain += field[i];
    }
  }
  return plain;
}

// Reads "MAJ:MIN", as mountinfo and sysfs write it (sysfs with a final line feed).
bool ParseDeviceNumber(const std::string& text, unsigned* major, unsigned* minor) {
  const char* at = text.c_str();
  char* end = nullptr;
  if (*at < '0' || *at > '9') return false;
  *major = static_cast<unsigned>(std::strtoul(at, &end, 10));
  if (*end != ':' || end[1] < '0' || end[1] > '9') return false;
  *minor = static_cast<unsigned>(std::strtoul(end + 1, &end, 10));
  return *end == '\0' || std::strcmp(end, "\n") == 0;
}

// Parses one line of mountinfo: ID, parent ID, MAJ:MIN, root, mount point, options, optional
// fields up to "-", then type and source. False for a line of another shape.
bool ParseMountLine(const std::string& line, Mount* mount) {
  std::istringstream in(line);
  std::vector<std::string> fields{std::istream_iterator<std::string>(in),
                                  std::istream_iterator<std::string>()};
  const auto dash = std::find(fields.begin() + std::min<size_t>(fields.size(), 6), fields.end(),
                              std::string("-"));
  if (fields.size() < 6 || std::distance(dash, fields.end()) < 3) return false;
  char* end = nullptr;
  mount->id = static_cast<int>(std::strtol(fields[0].c_str(), &end, 10));
  if (*end != '\0') return false;
  mount->parent = static_cast<int>(std::strtol(fields[1].c_str(), &end, 10));
  if (*end != '\0' || !ParseDeviceNumber(fields[2], &mount->major, &mount->minor)) return false;
  mount->mount_point = Unescape(fields[4]);
  mount->type = Unescape(*(dash + 1));
  mount->source = Unescape(*(dash + 2));
  return true;
}

// The volumes: the mounts of mountinfo without those that another mount at the same point covers,
// longest mount point first.
std::vector<Mount> ReadVolumes(const std::string& mountinfo) {
  std::vector<Mount> mounts;
  std::istringstream lines(ReadSmallFile(mountinfo).value_or(std::string()));
  for (std::string line; std::getline(lines, line);) {
    Mount mount;
    if (ParseMountLine(line, &mount)) mounts.push_back(std::move(mount));
  }
  // A mount stacked on another has it as its parent and shares its mount point; the root of the
  // namespace may name itself as its parent.
  std::set<std::pair<int, std::string>> covered;
  for (const Mount& mount : mounts) {
    if (mount.parent != mount.id) covered.emplace(mount.parent, mount.mount_point);
  }
  std::vector<Mount> volumes;
  for (Mount& mount : mounts) {
    if (covered.count({mount.id, mount.mount_point}) == 0) volumes.push_back(std::move(mount));
  }
  std::stable_sort(volumes.begin(), volumes.end(), [](const Mount& a, const Mount& b) {
    return a.mount_point.size() > b.mount_point.size();
  });
  return volumes;
}

std::optional<Mount> FindVolume(const std::string& mountinfo, int reference) {
  for (Mount& volume : ReadVolumes(mountinfo)) {
    if (volume.id == reference) return std::move(volume);
  }
  return std::nullopt;
}

bool IsNetworkMount(const Mount& mount) {
  if (std::find(std::begin(kNetworkTypes), std::end(kNetworkTypes), mount.type) !=
      std::end(kNetworkTypes)) {
    return true;
  }
  // As gnulib decides: a source naming a host ("server:/export") or autofs's map of hosts.
  return mount.source.find(':') != std::string::npos || mount.source == "-hosts";
}

// The kernel's name of block device MAJ:MIN: the folder that /sys/dev/block/MAJ:MIN links to.
std::optional<std::string> BlockDeviceName(const std::string& sys, unsigned major, unsigned minor) {
  std::error_code error;
  const std::filesystem::path device = std::filesystem::canonical(
      sys + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor), error);
  if (error) return std::nullopt;
  return device.filename().string();
}

std::string LastComponent(const std::string& mount_point) {
  const size_t slash = mount_point.rfind('/');
  if (mount_point == "/" || slash == std::string::npos) return mount_point;
  return mount_point.substr(slash + 1);
}

// Whether udev's record of a device says that it holds DVD media.
bool UdevSaysDvdMedia(const std::string& record) {
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("E:ID_CDROM_MEDIA_DVD", 0) == 0 && line.size() > 2 &&
        line.compare(line.size() - 2, 2, "=1") == 0) {
      return true;
    }
  }
  return false;
}

// Asks the drive at node whether it holds a DVD: it must be a DVD-capable drive with a disc in
// it, and the disc must answer the physical-format request that only DVD media answer.
bool DriveHoldsDvd(const std::string& node) {
  const Descriptor drive(open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (drive.get() < 0) return false;
  const int capability = ioctl(drive.get(), CDROM_GET_CAPABILITY, 0);
  if (capability < 0 || (capability & CDC_DVD) == 0) return false;
  if (ioctl(drive.get(), CDROM_DRIVE_STATUS, CDSL_CURRENT) != CDS_DISC_OK) return false;
  dvd_struct physical{};
  physical.type = DVD_STRUCT_PHYSICAL;
  return ioctl(drive.get(), DVD_READ_STRUCT, &physical) == 0;
}

std::string DeviceNumberText(io_object_t entry) {
  return std::to_string(entry >> kMinorBits) + ":" + std::to_string(entry & kMaxMinor);
}

bool DigitsAt(const std::string& text, size_t at, size_t count, int* value) {
  *value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    *value = *value * 10 + (text[i] - '0');
  }
  return true;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(int year, int month, int day) {
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int year_of_era = y - era * 400;
  const int day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + day_of_era - 719468;
}

}  // namespace

LinuxPlatform::LinuxPlatform() : LinuxPlatform(Sources()) {}

LinuxPlatform::LinuxPlatform(Sources sources) : sources_(std::move(sources)) {}

LinuxPlatform::~LinuxPlatform() = default;

IPlatform::VolumeInfo LinuxPlatform::GetVolumeInfo(int index) {
  const std::vector<Mount> volumes = ReadVolumes(sources_.mountinfo);
  VolumeInfo info;
  if (index < 1 || static_cast<size_t>(index) > volumes.size()) return info;
  const Mount& volume = volumes[static_cast<size_t>(index) - 1];
  info.status = kVolumeFound;
  info.reference = volume.id;
  info.name = detail::Utf8ToUtf16(LastComponent(volume.mount_point));
  return info;
}

IPlatform::VolumeParameters LinuxPlatform::GetVolumeParameters(int reference) {
  VolumeParameters parameters;
  const std::optional<Mount> volume = FindVolume(sources_.mountinfo, reference);
  if (!volume) {
    parameters.status = kVolumeGone;
    return parameters;
  }
  parameters.status = kVolumeFound;
  parameters.network = IsNetworkMount(*volume);
  parameters.device_id = BlockDeviceName(sources_.sys, volume->major, volume->minor);
  return parameters;
}

std::string LinuxPlatform::MountPathOfVolume(int reference, const std::string& /*name*/) {
  const std::optional<Mount> volume = FindVolume(sources_.mountinfo, reference);
  return volume ? volume->mount_point : std::string();
}

std::optional<IPlatform::DeviceMatching> LinuxPlatform::MatchDeviceName(
    const std::string& device_name) {
  if (device_name.empty() || device_name == "." || device_name == ".." ||
      device_name.find('/') != std::string::npos) {
    return std::nullopt;
  }
  return DeviceMatching{device_name};
}

io_service_t LinuxPlatform::FirstMatchingEntry(DeviceMatching matching) {
  const std::optional<std::string> number =
      ReadSmallFile(sources_.sys + "/class/block/" + matching.device_name + "/dev");
  unsigned major = 0;
  unsigned minor = 0;
  if (!number || !ParseDeviceNumber(*number, &major, &minor)) return IO_OBJECT_NULL;
  // Major 0 is the kernel's number for devices without hardware; no block device has it.
  if (major == 0 || major > kMaxMajor || minor > kMaxMinor) return IO_OBJECT_NULL;
  return (major << kMinorBits) | minor;
}

std::optional<std::string> LinuxPlatform::EntryDeviceName(io_object_t entry) {
  if (entry == IO_OBJECT_NULL) return std::nullopt;
  return BlockDeviceName(sources_.sys, entry >> kMinorBits, entry & kMaxMinor);
}

bool LinuxPlatform::EntryConformsTo(io_object_t entry, const std::string& class_name) {
  if (entry == IO_OBJECT_NULL || class_name != "IODVDMedia") return false;
  if (const std::optional<std::string> record =
          ReadSmallFile(sources_.udev + "/data/b" + DeviceNumberText(entry))) {
    return UdevSaysDvdMedia(*record);
  }
  const std::optional<std::string> name = EntryDeviceName(entry);
  return name && DriveHoldsDvd(DeviceNodePrefix(false) + *name);
}

void LinuxPlatform::ReleaseEntry(io_object_t /*entry*/) {}

std::string LinuxPlatform::DeviceNodePrefix(bool /*raw*/) { return "/dev/"; }

bool LinuxPlatform::PathExists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

std::optional<IPlatform::Listing> LinuxPlatform::ListDirectory(const std::string& path) {
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(path.c_str()), &closedir);
  if (!folder) return std::nullopt;
  struct stat status {};
  if (fstat(dirfd(folder.get()), &status) != 0) return std::nullopt;
  Listing listing;
  listing.folder.device = status.st_dev;
  listing.folder.inode = status.st_ino;
  while (const dirent* entry = readdir(folder.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      listing.names.push_back(entry->d_name);
    }
  }
  return listing;
}

int LinuxPlatform::OpenDevice(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

int LinuxPlatform::ReadDvdStructure(int descriptor, DvdStructureRequest* request) {
  if (request->format != kDvdCopyrightFormat || request->buffer == nullptr ||
      request->buffer_length < sizeof(DvdCopyrightAnswer)) {
    errno = EINVAL;
    return -1;
  }
  dvd_struct copyright{};
  copyright.type = DVD_STRUCT_COPYRIGHT;
  copyright.copyright.layer_num = request->layer;
  if (ioctl(descriptor, DVD_READ_STRUCT, &copyright) != 0) return -1;
  DvdCopyrightAnswer answer{};
  answer.data_length[1] = sizeof answer - sizeof answer.data_length;
  answer.copyright_system = copyright.copyright.cpst;
  answer.region_management = copyright.copyright.rmi;
  std::memcpy(request->buffer, &answer, sizeof answer);
  return 0;
}

void LinuxPlatform::CloseDevice(int descriptor) { close(descriptor); }

void LinuxPlatform::BeginTemporaries() {}

void LinuxPlatform::EndTemporaries() {}

std::optional<IPlatform::ItemAttributes> LinuxPlatform::AttributesOfItem(const std::string& path) {
  struct statx status {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status) != 0) {
    return std::nullopt;
  }
  ItemAttributes attributes;
  if ((status.stx_mask & STATX_BTIME) != 0) {
    attributes.creation_date =
        Instant{status.stx_btime.tv_sec, static_cast<std::int32_t>(status.stx_btime.tv_nsec)};
  }
  return attributes;
}

std::optional<Instant> LinuxPlatform::ParseDate(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int offset_hours = 0, offset_minutes = 0;
  if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || text[19] != ' ' || (text[20] != '+' && text[20] != '-') ||
      !DigitsAt(text, 0, 4, &year) || !DigitsAt(text, 5, 2, &month) ||
      !DigitsAt(text, 8, 2, &day) || !DigitsAt(text, 11, 2, &hour) ||
      !DigitsAt(text, 14, 2, &minute) || !DigitsAt(text, 17, 2, &second) ||
      !DigitsAt(text, 21, 2, &offset_hours) || !DigitsAt(text, 23, 2, &offset_minutes)) {
    return std::nullopt;
  }
  static const int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 ||
      day > kDaysInMonth[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0) || hour > 23 ||
      minute > 59 || second > 59 || offset_hours > 23 || offset_minutes > 59) {
    return std::nullopt;
  }
  const std::int64_t offset =
      (text[20] == '-' ? -1 : 1) * (offset_hours * 3600 + offset_minutes * 60);
  return Instant{
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset, 0};
}

int LinuxPlatform::Stat(const std::string& path, FileStatus* status) {
  struct statx result {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &result) != 0) return -1;
  if ((result.stx_mask & STATX_BTIME) == 0) {
    errno = ENODATA;
    return -1;
  }
  status->birth_seconds = result.stx_btime.tv_sec;
  status->birth_nanoseconds = static_cast<std::int32_t>(result.stx_btime.tv_nsec);
  return 0;
}

std::string LinuxPlatform::FormatDate(const Instant& instant, const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) {
    BOOST_THROW_EXCEPTION(PlatformException(
        "Function failed", std::string("SimpleDateFormat: ") + u_errorName(status)));
  }
  // ICU counts milliseconds since 1970 in a double and rounds away a fraction of one, which would
  // carry a time just before a full second into it; whole milliseconds keep it in its second.
  const UDate date = static_cast<double>(instant.seconds) * 1000.0 +
                     static_cast<double>(instant.nanoseconds / 1000000);
  icu::UnicodeString text;
  format.format(date, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace Vexlar::Core
