#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Platform/LinuxPlatform.h>
#include <VexlarIO/PlatformUtils_mac.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fifo.h"
#include "support/Files.h"
#include "support/IcuDefaults.h"
#include "support/Inherited.h"
#include "support/TempDir.h"
#include "support/Watchdog.h"

namespace {

using testing::EndsWith;
using namespace Vexlar::Core;

// The first line that command prints, without its line feed or surrounding blanks; empty when it
// prints nothing or cannot run. Bounded by timeout(1).
std::string FirstLineOf(const std::string& command) {
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("timeout 10 " + command).c_str(), "r"),
                                                   &pclose);
  char line[4096] = {};
  if (!pipe || std::fgets(line, sizeof line, pipe.get()) == nullptr) return std::string();
  std::string text = line;
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// mountinfo's escaping of a path: space, tab, newline and backslash as octal.
std::string Escape(const std::string& path) {
  std::string escaped;
  for (const char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
      escaped += octal;
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A fake /proc/self/mountinfo, /sys and /run/udev in a fresh directory, and a LinuxPlatform
// reading them.
class FakeLinux {
 public:
  FakeLinux()
      : platform_(LinuxPlatform::Sources{root_.File("mountinfo"), root_.File("sys"),
                                         root_.File("udev")}) {
    std::filesystem::create_directories(root_.File("sys/dev/block"));
    std::filesystem::create_directories(root_.File("sys/class/block"));
    std::filesystem::create_directories(root_.File("udev/data"));
  }

  // A block device as sysfs shows it: /sys/dev/block/MAJ:MIN and /sys/class/block/NAME lead to
  // the device's folder, whose file dev holds "MAJ:MIN".
  void AddBlockDevice(const std::string& name, const std::string& number) {
    const std::string device = root_.File("sys/devices/virtual/block/" + name);
    std::filesystem::create_directories(device);
    ASSERT_TRUE(vexlar_test::WriteFile(device + "/dev", number + "\n"));
    std::filesystem::create_symlink("../../devices/virtual/block/" + name,
                                    root_.File("sys/dev/block/" + number));
    std::filesystem::create_symlink("../../devices/virtual/block/" + name,
                                    root_.File("sys/class/block/" + name));
  }
  void SetUdevRecord(const std::string& number, const std::string& record) {
    ASSERT_TRUE(vexlar_test::WriteFile(root_.File("udev/data/b" + number), record));
  }
  void SetMountinfo(const std::string& text) {
    ASSERT_TRUE(vexlar_test::WriteFile(root_.File("mountinfo"), text));
  }
  // A real folder under the fake root, for mount points that must exist.
  std::string Folder(const std::string& name) {
    std::filesystem::create_directories(root_.File(name));
    return root_.File(name);
  }

  LinuxPlatform& platform() { return platform_; }

 private:
  vexlar_test::TempDir root_;
  LinuxPlatform platform_;
};

struct ListedVolume {
  std::string mount_path;
  std::string name;
  bool network;
  std::optional<std::string> device_id;
};

TEST(LinuxVolumes, AreTheTopMostMountsLongestMountPointFirstWithEscapesDecoded) {
  FakeLinux linux;
  linux.AddBlockDevice("vda", "254:0");
  linux.AddBlockDevice("sr0", "11:0");
  linux.AddBlockDevice("sda1", "8:1");
  linux.AddBlockDevice("sda3", "8:3");
  linux.SetMountinfo(
      "21 21 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "22 21 0:21 / /proc rw,nosuid - proc proc rw\n"
      "23 21 0:22 / /tmp rw - tmpfs tmpfs rw\n"
      "30 21 11:0 / /media/user/MY\\040DVD ro,nosuid shared:7 master:3 - udf /dev/sr0 ro\n"
      "31 21 8:1 / /mnt/disc rw - ext4 /dev/sda1 rw\n"
      "32 31 8:2 / /mnt/disc rw - ext4 /dev/sda2 rw\n"
      "33 32 8:3 / /mnt/disc rw - ext4 /dev/sda3 rw\n"
      "40 21 0:50 / /net/home rw - nfs4 server:/export/home rw\n"
      "41 21 0:51 / /net/smb rw - cifs //host/share rw\n"
      "42 21 0:52 / /net/ssh rw - fuse.sshfs user@host:/ rw\n"
      "43 21 0:53 / /net/auto rw - autofs -hosts rw\n"
      "44 21 0:54 / /tab\\011and\\134back rw - ext4 backup:/weird rw\n"
      "a line of another shape\n"
      "45 21 7:0 / /short rw\n");

  const ListedVolume expected[] = {
      {"/media/user/MY DVD", "MY DVD", false, "sr0"},
      {"/tab\tand\\back", "tab\tand\\back", true, std::nullopt},
      {"/mnt/disc", "disc", false, "sda3"},
      {"/net/home", "home", true, std::nullopt},
      {"/net/auto", "auto", true, std::nullopt},
      {"/net/smb", "smb", true, std::nullopt},
      {"/net/ssh", "ssh", true, std::nullopt},
      {"/proc", "proc", false, std::nullopt},
      {"/tmp", "tmp", false, std::nullopt},
      {"/", "/", false, "vda"},
  };
  LinuxPlatform& platform = linux.platform();
  int index = 1;
  for (const ListedVolume& volume : expected) {
    const IPlatform::VolumeInfo info = platform.GetVolumeInfo(index);
    ASSERT_EQ(info.status, IPlatform::kVolumeFound) << index;
    const IPlatform::VolumeParameters parameters = platform.GetVolumeParameters(info.reference);
    EXPECT_EQ(parameters.status, IPlatform::kVolumeFound) << volume.mount_path;
    EXPECT_EQ(platform.MountPathOfVolume(info.reference, ""), volume.mount_path) << index;
    EXPECT_EQ(info.name, std::u16string(volume.name.begin(), volume.name.end())) << index;
    EXPECT_EQ(parameters.network, volume.network) << volume.mount_path;
    EXPECT_EQ(parameters.device_id, volume.device_id) << volume.mount_path;
    ++index;
  }
  EXPECT_EQ(platform.GetVolumeInfo(index).status, IPlatform::kNoSuchVolume);
  EXPECT_EQ(platform.GetVolumeInfo(0).status, IPlatform::kNoSuchVolume);
}

TEST(LinuxVolumes, AMissingTableHasNoVolumesAndAVanishedMountFailsAlone) {
  FakeLinux linux;
  LinuxPlatform& platform = linux.platform();
  EXPECT_EQ(platform.GetVolumeInfo(1).status, IPlatform::kNoSuchVolume) << "no mountinfo";

  linux.SetMountinfo("21 1 254:0 / / rw - ext4 /dev/vda rw\n");
  const IPlatform::VolumeInfo root = platform.GetVolumeInfo(1);
  ASSERT_EQ(root.status, IPlatform::kVolumeFound);
  linux.SetMountinfo("25 1 254:0 / / rw - ext4 /dev/vda rw\n");
  const IPlatform::VolumeParameters gone = platform.GetVolumeParameters(root.reference);
  EXPECT_NE(gone.status, IPlatform::kVolumeFound);
  EXPECT_NE(gone.status, IPlatform::kNoSuchVolume) << "the search must go on past it";
  EXPECT_EQ(platform.MountPathOfVolume(root.reference, "/"), "");
}

TEST(LinuxVolumes, TheLibraryFindsNestedMountsDevicesAndDvdMediaOnFakeSources) {
  FakeLinux linux;
  linux.AddBlockDevice("fakeroot", "254:0");
  linux.AddBlockDevice("fakedvd", "11:0");
  linux.AddBlockDevice("fakedisk", "8:3");
  linux.SetUdevRecord("11:0", "E:ID_CDROM=1\nE:ID_CDROM_DVD=1\nE:ID_CDROM_MEDIA_DVD=1\n");
  linux.SetUdevRecord("8:3", "E:ID_FS_TYPE=ext4\n");
  const std::string dvd = linux.Folder("media/MY DVD");
  const std::string disc = linux.Folder("mnt/disc");
  const std::string share = linux.Folder("net/share");
  linux.Folder("media/MY DVD/VIDEO_TS");
  linux.Folder("mnt/disc/files");
  linux.SetMountinfo(
      "21 1 254:0 / / rw - ext4 /dev/fakeroot rw\n"
      "30 21 11:0 / " +
      Escape(dvd) +
      " ro - udf /dev/fakedvd ro\n"
      "31 21 8:3 / " +
      Escape(disc) +
      " rw - ext4 /dev/fakedisk rw\n"
      "40 21 0:50 / " +
      Escape(share) + " rw - nfs server:/x rw\n");
  const ScopedPlatform use(linux.platform());

  EXPECT_EQ(DetermineDeviceIdForVolume(dvd + "/VIDEO_TS"), "fakedvd");
  EXPECT_EQ(DetermineDeviceIdForVolume(disc), "fakedisk");
  EXPECT_EQ(DetermineDeviceIdForVolume("/etc"), "fakeroot");
  EXPECT_EQ(DetermineDeviceIdForVolume(share + "/x"), "fakeroot")
      << "a network mount is passed over to the mount beneath it";
  EXPECT_EQ(ObtainFullBSDDevicePathForVolumePath(dvd, true), "/dev/fakedvd");
  EXPECT_EQ(ObtainFullBSDDevicePathForVolumePath(dvd, false), "/dev/fakedvd");

  EXPECT_TRUE(IsDeviceDVDWithDeviceId("fakedvd"));
  EXPECT_FALSE(IsDeviceDVDWithDeviceId("fakedisk"));
  EXPECT_FALSE(IsDeviceDVDWithDeviceId("fakeroot")) << "no udev record and no drive to ask";
  EXPECT_TRUE(IsVolumeDVD(dvd + "/VIDEO_TS"));
  EXPECT_FALSE(IsVolumeDVD(disc + "/files"));
}

struct UdevCase {
  const char* what;
  std::string record;
  bool dvd;
};

TEST(LinuxDevices, UdevsRecordDecidesWhetherADeviceHoldsDvdMedia) {
  const UdevCase cases[] = {
      {"DVD-ROM media", "E:ID_CDROM=1\nE:ID_CDROM_DVD=1\nE:ID_CDROM_MEDIA_DVD=1\n", true},
      {"DVD+RW media", "S:cdrom\nE:ID_CDROM_MEDIA_DVD_PLUS_RW=1\n", true},
      {"a DVD drive holding a CD", "E:ID_CDROM_DVD=1\nE:ID_CDROM_MEDIA_CD=1\n", false},
      {"a property set to 0", "E:ID_CDROM_MEDIA_DVD=0\n", false},
      {"an empty record", "", false},
      {"a disk", "E:ID_FS_TYPE=udf\nE:DEVTYPE=disk\n", false},
  };
  for (const UdevCase& c : cases) {
    FakeLinux linux;
    linux.AddBlockDevice("sr0", "11:0");
    linux.SetUdevRecord("11:0", c.record);
    LinuxPlatform& platform = linux.platform();
    const io_service_t entry = platform.FirstMatchingEntry({"sr0"});
    ASSERT_NE(entry, IO_OBJECT_NULL) << c.what;
    EXPECT_EQ(platform.EntryConformsTo(entry, "IODVDMedia"), c.dvd) << c.what;
    EXPECT_FALSE(platform.EntryConformsTo(entry, "IOCDMedia")) << c.what;
    platform.ReleaseEntry(entry);
  }
}

TEST(LinuxDevices, RegistryEntriesStandForBlockDevicesFoundByName) {
  FakeLinux linux;
  linux.AddBlockDevice("sr0", "11:0");
  linux.AddBlockDevice("nvme0n1p2", "259:2");
  linux.AddBlockDevice("broken", "0:9");
  LinuxPlatform& platform = linux.platform();

  for (const char* name : {"", ".", "..", "sys/../sr0", "/dev/sr0"}) {
    EXPECT_EQ(platform.MatchDeviceName(name), std::nullopt) << '"' << name << '"';
  }
  for (const char* name : {"sr0", "nvme0n1p2"}) {
    const io_service_t entry = platform.FirstMatchingEntry(*platform.MatchDeviceName(name));
    EXPECT_NE(entry, IO_OBJECT_NULL) << name;
    EXPECT_EQ(platform.EntryDeviceName(entry), name);
  }
  EXPECT_EQ(platform.FirstMatchingEntry({"sdz"}), IO_OBJECT_NULL) << "no such device";
  EXPECT_EQ(platform.FirstMatchingEntry({"broken"}), IO_OBJECT_NULL) << "major 0";
  EXPECT_EQ(platform.EntryDeviceName(IO_OBJECT_NULL), std::nullopt);
  EXPECT_FALSE(platform.EntryConformsTo(IO_OBJECT_NULL, "IODVDMedia"));
  EXPECT_EQ(platform.DeviceNodePrefix(true), "/dev/");
  EXPECT_EQ(platform.DeviceNodePrefix(false), "/dev/");
}

TEST(LinuxDevices, DevicesOpenWithoutWaitingAndOnlyTheCopyrightRequestIsKnown) {
  const vexlar_test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  const std::string file = dir.File("file");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(vexlar_test::WriteFile(file, "not a drive"));

  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        LinuxPlatform platform;
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever.
        const int fifo_descriptor = platform.OpenDevice(fifo);
        CHILD_CHECK(fifo_descriptor >= 0);
        platform.CloseDevice(fifo_descriptor);

        CHILD_CHECK(platform.OpenDevice(dir.File("missing")) == -1 && errno == ENOENT);

        const int descriptor = platform.OpenDevice(file);
        CHILD_CHECK(descriptor >= 0);
        IPlatform::DvdCopyrightAnswer answer{};
        IPlatform::DvdStructureRequest request{};
        request.format = IPlatform::kDvdCopyrightFormat;
        request.buffer_length = sizeof answer;
        request.buffer = &answer;
        CHILD_CHECK(platform.ReadDvdStructure(descriptor, &request) == -1 && errno == ENOTTY);

        IPlatform::DvdStructureRequest physical = request;
        physical.format = 0;
        CHILD_CHECK(platform.ReadDvdStructure(descriptor, &physical) == -1 && errno == EINVAL);
        IPlatform::DvdStructureRequest short_buffer = request;
        short_buffer.buffer_length = 4;
        CHILD_CHECK(platform.ReadDvdStructure(descriptor, &short_buffer) == -1 && errno == EINVAL);
        IPlatform::DvdStructureRequest no_buffer = request;
        no_buffer.buffer = nullptr;
        CHILD_CHECK(platform.ReadDvdStructure(descriptor, &no_buffer) == -1 && errno == EINVAL);
        platform.CloseDevice(descriptor);
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(result.ok()) << result.Describe();
}

struct DateTextCase {
  std::string text;
  std::optional<std::int64_t> seconds;
};

TEST(LinuxDates, ParsesDatesWithTheirOffsetFromUtc) {
  const DateTextCase cases[] = {
      {"1904-01-01 00:00:00 +0000", -2082844800},
      {"1970-01-01 00:00:00 +0000", 0},
      {"1969-12-31 23:59:59 +0000", -1},
      {"2001-01-01 00:00:00 +0100", 978303600},
      {"2024-02-29 12:34:56 -0230", 1709219096},
      {"2023-02-29 00:00:00 +0000", std::nullopt},
      {"1904-13-01 00:00:00 +0000", std::nullopt},
      {"1904-01-01 24:00:00 +0000", std::nullopt},
      {"1904-01-01 00:00:00", std::nullopt},
      {"1904-01-01T00:00:00 +0000", std::nullopt},
      {"1904-01-01 00:00:00 +00:00", std::nullopt},
      {"", std::nullopt},
  };
  LinuxPlatform platform;
  for (const DateTextCase& c : cases) {
    const std::optional<Instant> instant = platform.ParseDate(c.text);
    ASSERT_EQ(instant.has_value(), c.seconds.has_value()) << c.text;
    if (instant) {
      EXPECT_EQ(*instant, (Instant{*c.seconds, 0})) << c.text;
    }
  }
}

struct FormatCase {
  std::int64_t seconds;
  std::int32_t nanoseconds;
  const char* locale;
  const char* zone;
  const char* text;
};

TEST(LinuxDates, FormatsWithTheWeekYearAnd24HourClockOfTheDefaultLocaleAndZone) {
  const FormatCase cases[] = {
      {1704024000, 0, "en_US", "UTC", "2024-12-31 12:00:00"},  // Sunday 2023-12-31
      {1704024000, 0, "de_DE", "UTC", "2023-12-31 12:00:00"},
      {1609495200, 0, "en_US", "UTC", "2021-01-01 10:00:00"},  // Friday 2021-01-01
      {1609495200, 0, "de_DE", "UTC", "2020-01-01 10:00:00"},
      {1686789000, 0, "en_US", "UTC", "2023-06-15 24:30:00"},
      {1686781800, 0, "en_US", "Europe/Berlin", "2023-06-15 24:30:00"},
      {1686781800, 0, "en_US", "America/New_York", "2023-06-14 18:30:00"},
      {1686789059, 999999999, "en_US", "UTC", "2023-06-15 24:30:59"},
      {-2082844800, 0, "en_US", "UTC", "1904-01-01 24:00:00"},
      {-1, 500000000, "en_US", "UTC", "1970-12-31 23:59:59"},  // week 1 of 1970
  };
  LinuxPlatform platform;
  for (const FormatCase& c : cases) {
    vexlar_test::IcuDefaults defaults;
    ASSERT_TRUE(defaults.Set(c.locale, c.zone)) << c.zone;
    EXPECT_EQ(platform.FormatDate({c.seconds, c.nanoseconds}, "YYYY-MM-dd kk:mm:ss"), c.text)
        << c.seconds << " " << c.locale << " " << c.zone;
  }
}

// The birth time of path itself (not of a link's target) with nanoseconds, as stat(1) prints it;
// none when the file system keeps none.
std::optional<Instant> BirthTimeFromStat(const std::string& path) {
  const std::string text = FirstLineOf("stat -c %.9W '" + path + "'");
  long long seconds = 0;
  long nanoseconds = 0;
  if (std::sscanf(text.c_str(), "%lld.%ld", &seconds, &nanoseconds) != 2 || seconds == 0) {
    return std::nullopt;
  }
  return Instant{seconds, static_cast<std::int32_t>(nanoseconds)};
}

TEST(LinuxDates, CreationDatesAreBirthTimesOfTheItemItselfAndStatFollowsLinks) {
  const vexlar_test::TempDir dir;
  const std::string target = dir.File("target");
  ASSERT_TRUE(vexlar_test::WriteFile(target, "x"));
  const std::optional<Instant> target_birth = BirthTimeFromStat(target);
  if (!target_birth)
    GTEST_SKIP() << "the file system under " << dir.path() << " keeps no birth times";
  // The kernel stamps files from a clock that moves in ticks: make probes until one is born after
  // the target, so that the link made next is too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int probe = 0;; ++probe) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    const std::string name = dir.File("probe" + std::to_string(probe));
    ASSERT_TRUE(vexlar_test::WriteFile(name, ""));
    if (BirthTimeFromStat(name) != target_birth) break;
  }
  const std::string link = dir.File("link");
  std::filesystem::create_symlink(target, link);

  LinuxPlatform platform;
  const std::optional<IPlatform::ItemAttributes> attributes = platform.AttributesOfItem(link);
  ASSERT_TRUE(attributes.has_value());
  EXPECT_EQ(attributes->creation_date, BirthTimeFromStat(link));
  EXPECT_NE(attributes->creation_date, target_birth);

  IPlatform::FileStatus status;
  ASSERT_EQ(platform.Stat(link, &status), 0);
  EXPECT_EQ((Instant{status.birth_seconds, status.birth_nanoseconds}), *target_birth);
  EXPECT_EQ(platform.Stat(dir.File("missing"), &status), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(platform.AttributesOfItem(dir.File("missing")), std::nullopt);
}

// The kernel's name of the block device of the mount that holds path, as findmnt and the
// device's uevent file tell it; empty when that mount has no block device.
std::string KernelDeviceNameOfMountAt(const std::string& path) {
  const std::string number = FirstLineOf("findmnt -n -o MAJ:MIN -T '" + path + "'");
  const std::string uevent = vexlar_test::ReadFile("/sys/dev/block/" + number + "/uevent");
  const size_t name = uevent.find("DEVNAME=");
  if (number.empty() || name == std::string::npos) return std::string();
  return uevent.substr(name + 8, uevent.find('\n', name) - name - 8);
}

TEST(LinuxSystem, TheRootAndTmpGiveTheDevicesThatFindmntReports) {
  if (FirstLineOf("findmnt -n -o TARGET /").empty()) GTEST_SKIP() << "findmnt is not available";
  int compared = 0;
  for (const char* path : {"/", "/tmp"}) {
    const std::string expected = KernelDeviceNameOfMountAt(path);
    // A mount without a block device (an overlay root, a tmpfs /tmp) has no name to compare.
    if (expected.empty()) continue;
    ++compared;
    EXPECT_EQ(DetermineDeviceIdForVolume(path), expected) << path;
    EXPECT_EQ(ObtainFullBSDDevicePathForVolumePath(path, true), "/dev/" + expected) << path;
    EXPECT_FALSE(IsDeviceDVDWithDeviceId(expected)) << path;
  }

  // The mount that holds /tmp is in the volume table under its real mount point.
  const std::string target = FirstLineOf("findmnt -n -o TARGET -T /tmp");
  LinuxPlatform platform;
  bool listed = false;
  for (int index = 1;; ++index) {
    const IPlatform::VolumeInfo volume = platform.GetVolumeInfo(index);
    if (volume.status == IPlatform::kNoSuchVolume) break;
    listed = listed || platform.MountPathOfVolume(volume.reference, "") == target;
  }
  EXPECT_TRUE(listed) << target;
  if (compared == 0) GTEST_SKIP() << "neither / nor /tmp is on a block device here";
}

TEST(LinuxSystem, ADriveThatIsNoDvdAnswersFalseAfterOneErrorLine) {
  const std::string device = KernelDeviceNameOfMountAt("/");
  if (device.empty()) GTEST_SKIP() << "/ is on a mount without a block device";
  const vexlar_test::TempDir dir;
  const std::string log = dir.File("stderr");
  // The error line goes to stderr: run in a child whose stderr is a file.
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(std::freopen(log.c_str(), "w", stderr) != nullptr);
        return IsDVDProtected("/") ? 1 : 0;
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(result.ok()) << result.Describe();
  const std::string line = vexlar_test::ReadFile(log);
  EXPECT_THAT(line, EndsWith("\n"));
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

bool InPath(const std::string& program) {
  return !FirstLineOf("sh -c 'command -v " + program + "'").empty();
}

TEST(LinuxSystem, ALoopMountedExt4ImageIsAVolumeOnItsLoopDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop-mounting an image needs root";
  if (!InPath("mkfs.ext4") || !InPath("mount") || access("/dev/loop-control", F_OK) != 0) {
    GTEST_SKIP() << "needs mkfs.ext4, mount and /dev/loop-control";
  }
  const vexlar_test::TempDir dir;
  const std::string image = dir.File("disc.img");
  const std::string mount_point = dir.File("Vexlar Disc");
  std::filesystem::create_directories(mount_point);
  ASSERT_TRUE(vexlar_test::WriteFile(image, ""));
  std::filesystem::resize_file(image, 8 << 20);
  // 256-byte inodes, which have room for birth times even in a file system this small.
  ASSERT_EQ(std::system(("mkfs.ext4 -q -F -I 256 '" + image + "' >/dev/null 2>&1").c_str()), 0);

  // Everything mounted here lives in the child's own mount namespace and goes with it.
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(unshare(CLONE_NEWNS) == 0);
        CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        if (std::system(
                ("mount -o loop '" + image + "' '" + mount_point + "' 2>/dev/null").c_str()) != 0) {
          return 2;  // no free loop device here
        }
        const std::string source = FirstLineOf("findmnt -n -o SOURCE '" + mount_point + "'");
        CHILD_CHECK(source.rfind("/dev/loop", 0) == 0);
        const std::string loop = source.substr(5);
        const std::string file = mount_point + "/created";
        CHILD_CHECK(vexlar_test::WriteFile(file, "x"));

        LinuxPlatform platform;
        bool listed = false;
        for (int index = 1; !listed; ++index) {
          const IPlatform::VolumeInfo volume = platform.GetVolumeInfo(index);
          CHILD_CHECK(volume.status != IPlatform::kNoSuchVolume);
          if (platform.MountPathOfVolume(volume.reference, "") != mount_point) continue;
          listed = true;
          CHILD_CHECK(volume.name == u"Vexlar Disc");
          const IPlatform::VolumeParameters parameters =
              platform.GetVolumeParameters(volume.reference);
          CHILD_CHECK(!parameters.network && parameters.device_id == loop);
        }
        CHILD_CHECK(DetermineDeviceIdForVolume(file) == loop);
        CHILD_CHECK(DetermineDeviceIdForVolume(dir.path()) != loop);
        CHILD_CHECK(ObtainFullBSDDevicePathForVolumePath(mount_point, true) == source);
        CHILD_CHECK(!IsVolumeDVD(file));

        // The date text past its week-based year: month, day and 24-hour time in UTC.
        vexlar_test::IcuDefaults defaults;
        CHILD_CHECK(defaults.Set("en_US", "UTC"));
        const std::optional<Instant> birth = BirthTimeFromStat(file);
        CHILD_CHECK(birth.has_value());
        const std::time_t seconds = static_cast<std::time_t>(birth->seconds);
        std::tm date{};
        gmtime_r(&seconds, &date);
        char expected[64];
        std::snprintf(expected, sizeof expected, "%02d-%02d %02d:%02d:%02d", date.tm_mon + 1,
                      date.tm_mday, date.tm_hour == 0 ? 24 : date.tm_hour, date.tm_min,
                      date.tm_sec);
        const std::string text = GetFileCreationDateString(file);
        CHILD_CHECK(text.size() == 19 && text.substr(5) == expected);
        CHILD_CHECK(umount(mount_point.c_str()) == 0);
        return 0;
      },
      std::chrono::seconds(60));
  if (result.exited && result.exit_code == 2) GTEST_SKIP() << "no loop device could be attached";
  EXPECT_TRUE(result.ok()) << result.Describe();
}

TEST(LinuxSystem, ItsSourcesAreReadThroughCloseOnExecDescriptorsThatNoProgramInherits) {
  vexlar_test::Watchdog watchdog(std::chrono::seconds(60));
  vexlar_test::TempDir dir;
  // A FIFO as the mount table holds the platform inside its read while the descriptor is looked at.
  const vexlar_test::Fifo table(dir.File("mountinfo"));
  watchdog.RemoveOnExpiry(table.path());
  watchdog.RemoveOnExpiry(dir.path());
  LinuxPlatform platform(LinuxPlatform::Sources{table.path(), dir.File("sys"), dir.File("udev")});
  IPlatform::VolumeInfo info;
  std::thread lister([&] { info = platform.GetVolumeInfo(1); });
  const int writer = open(table.path().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  int source = -1;
  while (source < 0) {
    for (const int fd : vexlar_test::OpenDescriptors()) {
      if (fd != writer && vexlar_test::DescriptorTarget(fd) == table.path()) source = fd;
    }
    if (source < 0) sched_yield();
  }
  EXPECT_TRUE(vexlar_test::IsCloseOnExec(source));
  EXPECT_EQ(vexlar_test::TargetsInheritedByAProgram().count(table.path()), 0u);
  EXPECT_TRUE(vexlar_test::WriteAll(writer, "21 1 254:0 / / rw - ext4 /dev/vda rw\n"));
  close(writer);
  lister.join();
  EXPECT_EQ(info.status, IPlatform::kVolumeFound);
  EXPECT_EQ(info.name, u"/");
}

}  // namespace
