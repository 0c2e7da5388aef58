// SPDX-License-Identifier: MIT
// The Linux backend against the kernel's own answers: the device number that stat reports,
// mapped to its name through /sys/dev/block, and the mount that statx names by its mount ID. The
// mount fixtures are real (a loop-mounted ext4 image, tmpfs, bind mounts) and live in a child's
// private mount namespace, so they go with it.
#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Platform/Platform.h>
#include <VexlarIO/PlatformUtils_mac.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/cdrom.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "VexlarIO/internal/LinuxPlatform.h"
#include "support/ChildProcess.h"
#include "support/Descriptors.h"
#include "support/Fifo.h"
#include "support/Files.h"
#include "support/Fixtures.h"
#include "support/IcuDefaults.h"
#include "support/Inherited.h"
#include "support/TempDir.h"
#include "support/TimeEnvironment.h"
#include "support/Watchdog.h"

namespace {

using namespace Vexlar::Core;

// What a child that cannot attach a loop device returns.
constexpr int kNoLoopDevice = 2;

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

bool InPath(const std::string& program) {
  return !FirstLineOf("sh -c 'command -v " + program + "'").empty();
}

// mountinfo writes a space, tab, newline and backslash in a field as \ooo (octal).
std::string Unescape(const std::string& field) {
  std::string plain;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      plain += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      plain += field[i];
    }
  }
  return plain;
}

// statx of path (following symbolic links) for mask; a path longer than PATH_MAX is reached by
// changing the working directory one name at a time and asking from there, then changing back.
bool KernelStatx(const std::string& path, unsigned mask, struct statx* status) {
  if (path.size() < PATH_MAX) return statx(AT_FDCWD, path.c_str(), 0, mask, status) == 0;
  const int saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (saved < 0) return false;
  bool reached = path.front() != '/' || chdir("/") == 0;
  std::istringstream names(path);
  std::vector<std::string> components;
  for (std::string name; std::getline(names, name, '/');) {
    if (!name.empty()) components.push_back(name);
  }
  for (size_t i = 0; reached && i + 1 < components.size(); ++i) {
    reached = chdir(components[i].c_str()) == 0;
  }
  reached = reached && statx(AT_FDCWD, components.empty() ? "." : components.back().c_str(), 0,
                             mask, status) == 0;
  const bool back = fchdir(saved) == 0;
  close(saved);
  return reached && back;
}

// The kernel's name of block device number (as /sys/dev/block maps it); empty when no block
// device has that number (tmpfs, proc, overlay).
std::string KernelDeviceName(dev_t number) {
  const std::string link =
      "/sys/dev/block/" + std::to_string(major(number)) + ":" + std::to_string(minor(number));
  char target[PATH_MAX] = {};
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::string();
  const std::string device(target, static_cast<size_t>(length));
  return device.substr(device.rfind('/') + 1);
}

// The kernel's name of the block device that holds path: stat's device number mapped through
// /sys/dev/block; empty when no block device has that number (tmpfs, proc, overlay).
std::string KernelDeviceOf(const std::string& path) {
  struct statx status {};
  if (!KernelStatx(path, STATX_BASIC_STATS, &status)) return "<stat failed>";
  return KernelDeviceName(makedev(status.stx_dev_major, status.stx_dev_minor));
}

// The mount point of the mount that holds path, as the kernel tells it: the mount ID that statx
// reports, looked up in /proc/self/mountinfo.
std::string KernelMountPointOf(const std::string& path) {
  struct statx status {};
  if (!KernelStatx(path, STATX_MNT_ID, &status) || (status.stx_mask & STATX_MNT_ID) == 0) {
    return "<no mount ID>";
  }
  std::istringstream table(vexlar_test::ReadFile("/proc/self/mountinfo"));
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, number, root, mount_point;
    fields >> id >> parent >> number >> root >> mount_point;
    if (id == std::to_string(status.stx_mnt_id)) return Unescape(mount_point);
  }
  return "<mount ID not listed>";
}

// What a child finds wrong, kept in a file for the parent to report (a child's gtest assertions
// never reach the parent).
class Findings {
 public:
  explicit Findings(std::string file) : file_(std::move(file)) {}

  // In the child: notes a mismatch of what the library answered and what the kernel says.
  template <typename Answer, typename Truth>
  void Expect(const Answer& answer, const Truth& truth, const std::string& what) const {
    if (answer == truth) return;
    std::ostringstream line;
    line << what << ": the library answers \"" << answer << "\", the kernel \"" << truth << "\"\n";
    std::ofstream(file_, std::ios::app) << line.str();
  }
  // In the parent: every mismatch noted.
  std::string Text() const { return vexlar_test::ReadFile(file_); }

 private:
  std::string file_;
};

// Why the loop-device fixtures cannot run here; empty when they can.
std::string WhyNoLoopFixtures() {
  if (geteuid() != 0) return "loop-mounting an image needs root";
  for (const char* tool : {"mkfs.ext4", "debugfs", "mount", "umount", "losetup", "findmnt"}) {
    if (!InPath(tool)) return std::string("needs ") + tool + " (e2fsprogs, mount, util-linux)";
  }
  if (access("/dev/loop-control", F_OK) != 0) return "needs /dev/loop-control";
  return std::string();
}

// An 8 MiB ext4 image at image holding the files and folders of the folder contents.
bool MakeExt4Image(const std::string& image, const std::string& contents) {
  if (!vexlar_test::WriteFile(image, "")) return false;
  std::filesystem::resize_file(image, 8 << 20);
  // 256-byte inodes have room for birth times even in a file system this small.
  return std::system(
             ("mkfs.ext4 -q -F -I 256 -d '" + contents + "' '" + image + "' >/dev/null 2>&1")
                 .c_str()) == 0;
}

// In a child: makes the child's mount namespace its own, so that what it mounts goes with it.
bool EnterPrivateMountNamespace() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Loop-mounts image at mount_point with mount(8), whose loop device detaches itself when the
// mount goes. The loop device's name ("loop3"), or empty when none could be attached.
std::string LoopMount(const std::string& image, const std::string& mount_point) {
  if (std::system(("mount -o loop '" + image + "' '" + mount_point + "' 2>/dev/null").c_str()) !=
      0) {
    return std::string();
  }
  const std::string source = FirstLineOf("findmnt -n -o SOURCE '" + mount_point + "'");
  return source.rfind("/dev/loop", 0) == 0 ? source.substr(5) : std::string();
}

// The loop devices still attached to image.
std::string LoopDevicesOf(const std::string& image) {
  return FirstLineOf("losetup -n -O NAME -j '" + image + "'");
}

// The verdict on a child that built a loop-mounted fixture: skipped where no loop device could be
// attached (a failure under CI=true), otherwise it ran to its end, found nothing wrong and left no
// loop device attached to image.
void ExpectTheFixtureRanClean(const vexlar_test::ChildResult& result, const Findings& findings,
                              const std::string& image) {
  if (result.exited && result.exit_code == kNoLoopDevice) {
    SKIP_OUTSIDE_CI("no loop device could be attached");
  }
  EXPECT_TRUE(result.ok()) << result.Describe();
  EXPECT_EQ(findings.Text(), "");
  EXPECT_EQ(LoopDevicesOf(image), "") << "a loop device was left attached";
}

// Sends descriptor 2 to a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& file) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int sink = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(sink, STDERR_FILENO);
    close(sink);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_ = -1;
};

// A path below the fixture's root, and the path whose status tells which mount and device hold
// it: the same path, or for one that does not exist its deepest existing ancestor.
struct HeldPath {
  const char* what;
  std::string path;
  std::string holder;  // empty: the path cannot be resolved and no volume holds it
};

TEST(LinuxVolumes, EachPathIsOnTheMountAndDeviceThatTheKernelSaysHoldIt) {
  const std::string why = WhyNoLoopFixtures();
  if (!why.empty()) SKIP_OUTSIDE_CI(why);
  const vexlar_test::TempDir dir;
  const std::string image = dir.File("disc.img");
  std::filesystem::create_directories(dir.File("contents/files/x"));
  std::filesystem::create_directories(dir.File("contents/sub"));
  ASSERT_TRUE(MakeExt4Image(image, dir.File("contents")));
  const std::string root = dir.File("tree");
  const std::string disc = root + "/Vexlar Disc";
  for (const char* folder : {"Vexlar Disc", "Vexlar Disc2", "plain", "shm", "bind",
                             "\xc3\x89mission \xc3\xbc", "outer/inner", "stack", "stack2"}) {
    std::filesystem::create_directories(root + "/" + folder);
  }
  std::filesystem::create_symlink(disc + "/files", root + "/link");
  std::filesystem::create_symlink("loop2", root + "/loop1");
  std::filesystem::create_symlink("loop1", root + "/loop2");

  const HeldPath cases[] = {
      {"a mount point", "Vexlar Disc", "Vexlar Disc"},
      {"a folder on the mount", "Vexlar Disc/files/x", "Vexlar Disc/files/x"},
      {"a missing path on the mount", "Vexlar Disc/missing/deeper", "Vexlar Disc"},
      {"a folder whose name extends the mount point's", "Vexlar Disc2", "Vexlar Disc2"},
      {"a missing path there", "Vexlar Disc2/deeper", "Vexlar Disc2"},
      {"a symbolic link out of the mount", "Vexlar Disc/out/y", "plain"},
      {"'..' out of the mount", "Vexlar Disc/../plain", "plain"},
      {"'..' into the mount", "plain/../Vexlar Disc/files", "Vexlar Disc/files"},
      {"a symbolic link into the mount", "link", "link"},
      {"a path through it", "link/x", "link/x"},
      {"a missing path through it", "link/missing", "link"},
      {"tmpfs", "shm", "shm"},
      {"a missing path on tmpfs", "shm/missing", "shm"},
      {"a bind mount of a folder of the disc", "bind", "bind"},
      {"a bind mount named with non-ASCII letters", "\xc3\x89mission \xc3\xbc/files",
       "\xc3\x89mission \xc3\xbc/files"},
      {"a mount hidden by a later mount on its parent", "outer/inner", "outer/inner"},
      {"a missing path below the hidden mount", "outer/inner/missing", "outer/inner"},
      {"tmpfs stacked on a bind mount", "stack", "stack"},
      {"a bind mount stacked on tmpfs", "stack2/files", "stack2/files"},
      {"a loop of symbolic links", "loop1/x", ""},
  };

  const Findings findings(dir.File("findings"));
  const std::string log = dir.File("stderr");
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(EnterPrivateMountNamespace());
        const std::string loop = LoopMount(image, disc);
        if (loop.empty()) return kNoLoopDevice;
        std::filesystem::create_symlink(root + "/plain", disc + "/out");
        CHILD_CHECK(mount("tmpfs", (root + "/shm").c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_CHECK(mount((disc + "/sub").c_str(), (root + "/bind").c_str(), nullptr, MS_BIND,
                          nullptr) == 0);
        CHILD_CHECK(mount(disc.c_str(), (root + "/\xc3\x89mission \xc3\xbc").c_str(), nullptr,
                          MS_BIND, nullptr) == 0);
        // The disc at outer/inner first, then tmpfs over outer: the disc's mount is still in the
        // table, but outer/inner now leads into the tmpfs.
        CHILD_CHECK(
            mount(disc.c_str(), (root + "/outer/inner").c_str(), nullptr, MS_BIND, nullptr) == 0);
        CHILD_CHECK(mount("tmpfs", (root + "/outer").c_str(), "tmpfs", 0, nullptr) == 0);
        std::filesystem::create_directories(root + "/outer/inner");
        CHILD_CHECK(mount(disc.c_str(), (root + "/stack").c_str(), nullptr, MS_BIND, nullptr) == 0);
        CHILD_CHECK(mount("tmpfs", (root + "/stack").c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_CHECK(mount("tmpfs", (root + "/stack2").c_str(), "tmpfs", 0, nullptr) == 0);
        CHILD_CHECK(mount(disc.c_str(), (root + "/stack2").c_str(), nullptr, MS_BIND, nullptr) ==
                    0);
        CHILD_CHECK(KernelDeviceOf(disc) == loop);

        for (const HeldPath& c : cases) {
          const std::string path = root + "/" + c.path;
          const std::string holder = c.holder.empty() ? "" : root + "/" + c.holder;
          const std::string device = holder.empty() ? "" : KernelDeviceOf(holder);
          const std::string node = device.empty() ? "" : "/dev/" + device;
          findings.Expect(DetermineDeviceIdForVolume(path), device,
                          std::string(c.what) + ", device");
          findings.Expect(ObtainFullBSDDevicePathForVolumePath(path, true), node,
                          std::string(c.what) + ", raw node");
          findings.Expect(ObtainFullBSDDevicePathForVolumePath(path, false), node,
                          std::string(c.what) + ", block node");
          const std::optional<IPlatform::Volume> volume = CurrentPlatform().VolumeHoldingPath(path);
          findings.Expect(volume ? volume->mount_point : "<none>",
                          holder.empty() ? "<none>" : KernelMountPointOf(holder),
                          std::string(c.what) + ", mount point");
          findings.Expect(volume && volume->network, false, std::string(c.what) + ", network");
        }
        // A relative path is resolved from the working directory.
        CHILD_CHECK(chdir(root.c_str()) == 0);
        findings.Expect(DetermineDeviceIdForVolume("Vexlar Disc/files"), loop, "a relative path");
        findings.Expect(DetermineDeviceIdForVolume("missing"), KernelDeviceOf(root),
                        "a missing relative path");

        const io_service_t entry = ObtainDeviceEntryForDeviceId(loop);
        CHILD_CHECK(entry != IO_OBJECT_NULL);
        findings.Expect(ObtainFullBSDDevicePathForDevice(entry, true).value_or("<none>"),
                        "/dev/" + loop, "the loop device's node");
        ReleaseDeviceEntry(entry);

        // The disc's device is asked and refuses, once, as it refuses the same request sent
        // directly; tmpfs has no device, so nothing is asked.
        std::string refusal = "<answered>";
        {
          const int drive = open(("/dev/" + loop).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          dvd_struct copyright{};
          copyright.type = DVD_STRUCT_COPYRIGHT;
          if (drive < 0 || ioctl(drive, DVD_READ_STRUCT, &copyright) != 0) {
            refusal = std::strerror(errno);
          }
          if (drive >= 0) close(drive);
        }
        {
          const StderrToFile capture(log);
          findings.Expect(IsDVDProtected(root + "/shm"), false, "protection of tmpfs");
          findings.Expect(IsDVDProtected(disc + "/files"), false, "protection of the disc");
        }
        findings.Expect(vexlar_test::ReadFile(log), refusal + "\n", "the error lines");
        findings.Expect(IsVolumeDVD(disc), false, "a loop device is no DVD");

        for (const char* mount_point : {"stack2", "stack", "stack", "outer", "outer/inner",
                                        "\xc3\x89mission \xc3\xbc", "bind", "shm"}) {
          CHILD_CHECK(umount((root + "/" + mount_point).c_str()) == 0);
        }
        CHILD_CHECK(umount(disc.c_str()) == 0);
        return 0;
      },
      std::chrono::seconds(60));
  ExpectTheFixtureRanClean(result, findings, image);
}

TEST(LinuxVolumes, TheSystemsOwnMountsGiveWhatTheKernelSays) {
  for (const char* path : {"/", "/tmp", "/proc", "/proc/self/fd", "/sys", "/dev", "/dev/shm"}) {
    if (access(path, F_OK) != 0) continue;
    const std::string device = KernelDeviceOf(path);
    EXPECT_EQ(DetermineDeviceIdForVolume(path), device) << path;
    EXPECT_EQ(ObtainFullBSDDevicePathForVolumePath(path, true),
              device.empty() ? "" : "/dev/" + device)
        << path;
    const std::optional<IPlatform::Volume> volume = CurrentPlatform().VolumeHoldingPath(path);
    ASSERT_TRUE(volume.has_value()) << path;
    EXPECT_EQ(volume->mount_point, KernelMountPointOf(path)) << path;
  }
}

// The volume that the kernel says holds path: the mount that statx names, where the mount table
// lists it; otherwise the block device that stat reports, whose top is the highest ancestor of
// path (by its text) still on that device. "<none>" for both where there is neither.
struct KernelVolume {
  std::string mount_point;
  std::string device;
};
KernelVolume KernelVolumeOf(const std::string& path) {
  const std::string listed = KernelMountPointOf(path);
  if (listed != "<mount ID not listed>") return {listed, KernelDeviceOf(path)};
  struct statx status {};
  if (!KernelStatx(path, STATX_BASIC_STATS, &status) || status.stx_dev_major == 0) {
    return {"<none>", "<none>"};
  }
  std::filesystem::path top = path;
  for (std::filesystem::path parent = top.parent_path(); parent != top;
       parent = parent.parent_path()) {
    struct statx above {};
    if (!KernelStatx(parent.string(), STATX_BASIC_STATS, &above) ||
        above.stx_dev_major != status.stx_dev_major ||
        above.stx_dev_minor != status.stx_dev_minor) {
      break;
    }
    top = parent;
  }
  return {top.string(), KernelDeviceName(makedev(status.stx_dev_major, status.stx_dev_minor))};
}

// In a child: notes where the library's volume of each path differs from the kernel's.
void ExpectTheKernelsVolumes(const Findings& findings, const std::string& view,
                             const std::vector<HeldPath>& paths) {
  for (const HeldPath& c : paths) {
    const KernelVolume truth = KernelVolumeOf(c.holder);
    const std::string what = view + ", " + c.what;
    const std::optional<IPlatform::Volume> volume = CurrentPlatform().VolumeHoldingPath(c.path);
    findings.Expect(volume ? volume->mount_point : "<none>", truth.mount_point,
                    what + ", mount point");
    findings.Expect(volume ? volume->device : "<none>", truth.device, what + ", device");
    findings.Expect(DetermineDeviceIdForVolume(c.path),
                    truth.device == "<none>" ? "" : truth.device, what + ", device identifier");
  }
}

// Where the disc image and the folders of one view of the mounts are, and where the child notes
// what it finds.
struct ViewFixture {
  std::string image;
  std::string dir;   // the test's temporary folder
  std::string disc;  // where the disc is mounted, in the child's namespace
  std::string root;  // a folder of plain folders to mount on and link from
  const Findings* findings;
};

// A view of the mounts in which a path's text and the kernel's resolution part ways; its body
// sets it up in a child's private mount namespace, checks its paths and returns the child's exit
// code.
struct MountView {
  const char* what;
  std::function<int(const ViewFixture&)> body;
};

// In a child: checks the paths of a chroot into jail, a plain folder of a mount whose root lies
// outside it, so that the mount table inside leaves that mount out. The chroot happens in a
// grandchild, and the child takes down what it mounted into the jail afterwards.
int CheckInsideJail(const ViewFixture& f, const std::string& jail, const std::string& view) {
  for (const char* folder : {"/inner/x", "/proc", "/sys"}) {
    std::filesystem::create_directories(jail + folder);
  }
  CHILD_CHECK(mount("proc", (jail + "/proc").c_str(), "proc", 0, nullptr) == 0);
  CHILD_CHECK(mount("/sys", (jail + "/sys").c_str(), nullptr, MS_BIND, nullptr) == 0);
  // The findings file keeps its name inside the jail.
  std::filesystem::create_directories(jail + f.dir);
  CHILD_CHECK(mount(f.dir.c_str(), (jail + f.dir).c_str(), nullptr, MS_BIND, nullptr) == 0);
  const vexlar_test::ChildResult jailed = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(chroot(jail.c_str()) == 0 && chdir("/") == 0);
        CHILD_CHECK(KernelMountPointOf("/") == "<mount ID not listed>");
        ExpectTheKernelsVolumes(*f.findings, view,
                                {{"the root", "/", "/"},
                                 {"a folder", "/inner/x", "/inner/x"},
                                 {"a relative path", "inner", "/inner"},
                                 {"a missing path", "/inner/missing/deeper", "/inner"},
                                 {"proc inside", "/proc/self", "/proc/self"}});
        return 0;
      },
      std::chrono::seconds(30));
  for (const std::string& mount_point : {jail + f.dir, jail + "/sys", jail + "/proc"}) {
    CHILD_CHECK(umount(mount_point.c_str()) == 0);
  }
  CHILD_CHECK(jailed.ok());
  return 0;
}

TEST(LinuxVolumes, PathsAreOnTheMountThatTheKernelReachesThemOnWhateverTheirText) {
  const std::string why = WhyNoLoopFixtures();
  if (!why.empty()) SKIP_OUTSIDE_CI(why);
  const vexlar_test::TempDir dir;
  const std::string image = dir.File("disc.img");
  std::filesystem::create_directories(dir.File("contents/files/x"));
  ASSERT_TRUE(MakeExt4Image(image, dir.File("contents")));
  const std::string root = dir.File("tree");
  for (const char* folder : {"disc", "elsewhere"}) {
    std::filesystem::create_directories(root + "/" + folder);
  }

  const MountView views[] = {
      {"a chroot whose root is a plain folder of the disc",
       [](const ViewFixture& f) {
         if (LoopMount(f.image, f.disc).empty()) return kNoLoopDevice;
         const int checked = CheckInsideJail(f, f.disc + "/jail", "in a chroot on the disc");
         CHILD_CHECK(umount(f.disc.c_str()) == 0);
         return checked;
       }},
      {"a chroot whose root is a plain folder of a tmpfs, which has no device",
       [](const ViewFixture& f) {
         CHILD_CHECK(mount("tmpfs", f.disc.c_str(), "tmpfs", 0, nullptr) == 0);
         const int checked = CheckInsideJail(f, f.disc + "/jail", "in a chroot on tmpfs");
         CHILD_CHECK(umount(f.disc.c_str()) == 0);
         return checked;
       }},
      {"a working directory on the disc, covered after",
       [](const ViewFixture& f) {
         const std::string loop = LoopMount(f.image, f.disc);
         if (loop.empty()) return kNoLoopDevice;
         CHILD_CHECK(chdir((f.disc + "/files").c_str()) == 0);
         CHILD_CHECK(mount("tmpfs", f.disc.c_str(), "tmpfs", 0, nullptr) == 0);
         CHILD_CHECK(KernelDeviceOf(".") == loop && KernelDeviceOf(f.disc).empty());
         ExpectTheKernelsVolumes(*f.findings, "covered",
                                 {{"a folder below the working directory", "x", "x"},
                                  {"the working directory", ".", "."},
                                  {"a missing name", "missing/deeper", "."},
                                  {"the covering mount by its name", f.disc + "/files", f.disc}});
         CHILD_CHECK(chdir("/") == 0);
         CHILD_CHECK(umount(f.disc.c_str()) == 0 && umount(f.disc.c_str()) == 0);
         return 0;
       }},
      {"a symbolic link into another mount namespace",
       [](const ViewFixture& f) {
         const std::string elsewhere = f.root + "/elsewhere";
         vexlar_test::Pipe ready;
         vexlar_test::Pipe stop;
         vexlar_test::ChildProcess other([&] {
           ready.CloseReadEnd();
           stop.CloseWriteEnd();
           CHILD_CHECK(EnterPrivateMountNamespace());
           if (LoopMount(f.image, elsewhere).empty()) return kNoLoopDevice;
           CHILD_CHECK(vexlar_test::WriteAll(ready.write_end(), "r"));
           // Holds its namespace until the child closes its end.
           vexlar_test::ReadToEnd(stop.read_end());
           CHILD_CHECK(umount(elsewhere.c_str()) == 0);
           return 0;
         });
         ready.CloseWriteEnd();
         stop.CloseReadEnd();
         char byte = 0;
         // One byte once the disc is mounted there, or the end when the grandchild gave up.
         const bool mounted = read(ready.read_end(), &byte, 1) == 1;
         if (mounted) {
           const std::string target = "/proc/" + std::to_string(other.pid()) + "/root" + elsewhere;
           std::filesystem::create_symlink(target, f.root + "/link");
           // The other namespace's mounts are not in this one's table.
           if (KernelMountPointOf(target) != "<mount ID not listed>") return 3;
           ExpectTheKernelsVolumes(
               *f.findings, "through /proc/PID/root",
               {{"a folder through the link", f.root + "/link/files/x", f.root + "/link/files/x"},
                {"the link", f.root + "/link", f.root + "/link"},
                {"a missing path through it", f.root + "/link/files/missing",
                 f.root + "/link/files"},
                {"the other namespace's path itself", target + "/files", target + "/files"}});
         }
         stop.CloseWriteEnd();
         const vexlar_test::ChildResult result = other.Wait(std::chrono::seconds(30));
         if (result.exited && result.exit_code == kNoLoopDevice) return kNoLoopDevice;
         CHILD_CHECK(mounted && result.ok());
         return 0;
       }},
      {"tmpfs over / while the root stays on the old tree",
       [](const ViewFixture& f) {
         if (LoopMount(f.image, f.disc).empty()) return kNoLoopDevice;
         CHILD_CHECK(mount("tmpfs", "/", "tmpfs", 0, nullptr) == 0);
         ExpectTheKernelsVolumes(*f.findings, "under tmpfs over /",
                                 {{"the root", "/", "/"},
                                  {"a system folder", "/etc", "/etc"},
                                  {"the temporary folder", f.dir, f.dir},
                                  {"the disc", f.disc + "/files/x", f.disc + "/files/x"},
                                  {"a missing path on the disc", f.disc + "/missing", f.disc}});
         CHILD_CHECK(umount(f.disc.c_str()) == 0);
         return 0;
       }},
  };
  int number = 0;
  for (const MountView& view : views) {
    const Findings findings(dir.File("findings" + std::to_string(++number)));
    const ViewFixture fixture{image, dir.path(), root + "/disc", root, &findings};
    const vexlar_test::ChildResult result = vexlar_test::RunInChild(
        [&] {
          CHILD_CHECK(EnterPrivateMountNamespace());
          return view.body(fixture);
        },
        std::chrono::seconds(60));
    SCOPED_TRACE(view.what);
    ExpectTheFixtureRanClean(result, findings, image);
  }
}

// A chain of folders below the folder at fd whose names add up to at least length bytes, made
// with mkdirat from each folder reached; the chain's text, or empty when a folder cannot be made.
// *last_parent receives an O_PATH descriptor of the folder that holds the chain's last folder.
std::string MakeFolderChain(int fd, size_t length, int* last_parent) {
  std::string chain;
  int at = dup(fd);
  *last_parent = -1;
  while (at >= 0 && chain.size() < length) {
    const std::string name = std::to_string(chain.size()) + std::string(200, 'n');
    const bool made = mkdirat(at, name.c_str(), 0755) == 0;
    const int next = made ? openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (*last_parent >= 0) close(*last_parent);
    *last_parent = at;
    at = next;
    chain += (chain.empty() ? "" : "/") + name;
  }
  if (at < 0) return std::string();
  close(at);
  return chain;
}

TEST(LinuxVolumes, PathsLongerThanPathMaxAreOnTheMountThatHoldsThem) {
  const std::string why = WhyNoLoopFixtures();
  if (!why.empty()) SKIP_OUTSIDE_CI(why);
  const vexlar_test::TempDir dir;
  const std::string image = dir.File("disc.img");
  std::filesystem::create_directories(dir.File("contents/files/x"));
  ASSERT_TRUE(MakeExt4Image(image, dir.File("contents")));
  const std::string disc = dir.File("disc");
  std::filesystem::create_directories(disc);
  constexpr size_t kLength = 4800;

  const Findings findings(dir.File("findings"));
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(EnterPrivateMountNamespace());
        const std::string loop = LoopMount(image, disc);
        if (loop.empty()) return kNoLoopDevice;
        const int disc_fd = open(disc.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        const int dir_fd = open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        CHILD_CHECK(disc_fd >= 0 && dir_fd >= 0);
        // A folder 4,800 bytes below the disc's mount point, and the disc bound again at a mount
        // point 4,800 bytes below the temporary folder.
        int deep_parent = -1;
        int far_fd = -1;
        const std::string deep = disc + "/" + MakeFolderChain(disc_fd, kLength, &deep_parent);
        const std::string far_chain = MakeFolderChain(dir_fd, kLength, &far_fd);
        const std::string far = dir.path() + "/" + far_chain;
        CHILD_CHECK(deep.size() > kLength && far.size() > kLength && far_fd >= 0);
        // mount(2) takes no path this long: the mount point is reached through its parent's
        // descriptor.
        const std::string far_name = far_chain.substr(far_chain.rfind('/') + 1);
        const std::string far_target = "/proc/self/fd/" + std::to_string(far_fd) + "/" + far_name;
        CHILD_CHECK(mount(disc.c_str(), far_target.c_str(), nullptr, MS_BIND, nullptr) == 0);
        CHILD_CHECK(KernelDeviceOf(deep) == loop && KernelDeviceOf(far + "/files/x") == loop);
        CHILD_CHECK(KernelMountPointOf(far + "/files") == far);

        const std::vector<HeldPath> paths = {
            {"a folder 4,800 bytes deep", deep, deep},
            {"a missing path below it", deep + "/missing/deeper", deep},
            {"a path through '..' at that depth", deep + "/../" + deep.substr(deep.rfind('/') + 1),
             deep + "/../" + deep.substr(deep.rfind('/') + 1)},
            {"a folder below a mount point 4,800 bytes deep", far + "/files/x", far + "/files/x"},
            {"that mount point", far, far},
            {"a missing path below it", far + "/files/missing", far + "/files"},
        };
        ExpectTheKernelsVolumes(findings, "long paths", paths);
        for (const HeldPath& c : paths) {
          const std::optional<IPlatform::Volume> item = CurrentPlatform().VolumeOfItem(c.path);
          findings.Expect(item ? item->mount_point : "<none>",
                          c.path == c.holder ? KernelMountPointOf(c.path) : "<none>",
                          std::string(c.what) + ", volume of the item");
        }
        CHILD_CHECK(umount(far_target.c_str()) == 0);
        for (const int fd : {disc_fd, dir_fd, deep_parent, far_fd}) close(fd);
        CHILD_CHECK(umount(disc.c_str()) == 0);
        return 0;
      },
      std::chrono::seconds(60));
  ExpectTheFixtureRanClean(result, findings, image);
}

// The first line of a udev record that says a drive holds media of one kind.
struct MediaRecord {
  const char* what;
  std::optional<std::string> record;  // none: udev keeps no record of the device
  bool dvd;
};

TEST(LinuxDvd, AVolumeIsADvdAtWhateverDepthItsDiscIsMounted) {
  const std::string why = WhyNoLoopFixtures();
  if (!why.empty()) SKIP_OUTSIDE_CI(why);
  // A folder right below the root, mounted over in the child's namespace only.
  std::string top;
  for (const char* folder : {"/media", "/srv", "/opt", "/mnt"}) {
    if (std::filesystem::is_directory(folder)) {
      top = folder;
      break;
    }
  }
  if (top.empty()) SKIP_OUTSIDE_CI("needs one of /media, /srv, /opt or /mnt as a mount point");
  const vexlar_test::TempDir dir;
  const std::string image = dir.File("dvd.img");
  std::filesystem::create_directories(dir.File("contents/VIDEO_TS"));
  ASSERT_TRUE(vexlar_test::WriteFile(dir.File("contents/VIDEO_TS/VIDEO_TS.IFO"), ""));
  ASSERT_TRUE(MakeExt4Image(image, dir.File("contents")));
  const std::string deep = dir.File("a/b/c/MY DVD");
  std::filesystem::create_directories(deep);

  // udev's records as cdrom_id writes them; where there is none the drive itself is asked, and a
  // loop device is no drive.
  const MediaRecord records[] = {
      {"DVD-ROM media", "E:ID_CDROM=1\nE:ID_CDROM_DVD=1\nE:ID_CDROM_MEDIA_DVD=1\n", true},
      {"DVD+RW media", "E:ID_CDROM=1\nE:ID_CDROM_MEDIA_DVD_PLUS_RW=1\n", true},
      {"a DVD drive holding a CD", "E:ID_CDROM=1\nE:ID_CDROM_DVD=1\nE:ID_CDROM_MEDIA_CD=1\n",
       false},
      {"a property set to 0", "E:ID_CDROM_MEDIA_DVD=0\n", false},
      {"a disk", "E:DEVTYPE=disk\nE:ID_FS_TYPE=ext4\n", false},
      {"no record", std::nullopt, false},
  };
  const Findings findings(dir.File("findings"));
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(EnterPrivateMountNamespace());
        // udev's records live under /run/udev; a tmpfs over /run holds this child's own.
        CHILD_CHECK(mount("tmpfs", "/run", "tmpfs", 0, nullptr) == 0);
        std::filesystem::create_directories("/run/udev/data");
        const std::string loop = LoopMount(image, top);
        if (loop.empty()) return kNoLoopDevice;
        CHILD_CHECK(mount(top.c_str(), deep.c_str(), nullptr, MS_BIND, nullptr) == 0);
        struct stat status {};
        CHILD_CHECK(stat(top.c_str(), &status) == 0);
        const std::string record = "/run/udev/data/b" + std::to_string(major(status.st_dev)) + ":" +
                                   std::to_string(minor(status.st_dev));
        for (const MediaRecord& c : records) {
          if (c.record) {
            CHILD_CHECK(vexlar_test::WriteFile(record, *c.record));
          } else {
            std::filesystem::remove(record);
          }
          findings.Expect(IsDeviceDVDWithDeviceId(loop), c.dvd, std::string(c.what) + ", device");
          findings.Expect(IsVolumeDVD(top), c.dvd, std::string(c.what) + ", " + top);
          findings.Expect(IsVolumeDVD(top + "/VIDEO_TS"), c.dvd,
                          std::string(c.what) + ", " + top + "/VIDEO_TS");
          findings.Expect(IsVolumeDVD(deep + "/VIDEO_TS/VIDEO_TS.IFO"), c.dvd,
                          std::string(c.what) + ", deep below");
          findings.Expect(IsVolumeDVD(top + "/missing"), false, std::string(c.what) + ", missing");
          findings.Expect(IsVolumeDVD(dir.path()), false, std::string(c.what) + ", elsewhere");
        }
        CHILD_CHECK(umount(deep.c_str()) == 0);
        CHILD_CHECK(umount(top.c_str()) == 0);
        return 0;
      },
      std::chrono::seconds(60));
  ExpectTheFixtureRanClean(result, findings, image);
}

TEST(LinuxDevices, DevicesAreFoundByTheKernelsNameAndHaveUdevsNode) {
  for (const char* name : {".", "..", "sys/../vda", "/dev/vda", "no such device"}) {
    EXPECT_EQ(ObtainDeviceEntryForDeviceId(name), IO_OBJECT_NULL) << '"' << name << '"';
  }
  int checked = 0;
  for (const auto& device : std::filesystem::directory_iterator("/sys/class/block")) {
    const std::string name = device.path().filename();
    const std::string uevent = vexlar_test::ReadFile((device.path() / "uevent").string());
    const size_t devname = uevent.find("DEVNAME=");
    if (devname == std::string::npos || name.rfind("sr", 0) == 0) continue;
    const io_service_t entry = ObtainDeviceEntryForDeviceId(name);
    ASSERT_NE(entry, IO_OBJECT_NULL) << name;
    const std::string node =
        "/dev/" + uevent.substr(devname + 8, uevent.find('\n', devname) - devname - 8);
    EXPECT_EQ(ObtainFullBSDDevicePathForDevice(entry, false), node) << name;
    EXPECT_EQ(ObtainFullBSDDevicePathForDevice(entry, true), node) << name;
    ReleaseDeviceEntry(entry);
    if (++checked == 3) break;
  }
  if (checked == 0) GTEST_SKIP() << "no block devices in /sys/class/block";
}

TEST(LinuxDevices, TheDvdRequestOpensWithoutWaitingAndIsRefusedByWhatIsNoDrive) {
  const vexlar_test::TempDir dir;
  const std::string fifo = dir.File("fifo");
  const std::string file = dir.File("file");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(vexlar_test::WriteFile(file, "not a drive"));

  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        const std::set<int> before = vexlar_test::OpenDescriptors();
        detail::LinuxPlatform platform;
        IPlatform::DvdCopyrightAnswer answer{};
        IPlatform::DvdStructureRequest request{};
        request.format = IPlatform::kDvdCopyrightFormat;
        request.buffer_length = sizeof answer;
        request.buffer = &answer;
        // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever.
        CHILD_CHECK(!platform.ReadDvdStructure(fifo, &request) && errno == ENOTTY);
        CHILD_CHECK(!platform.ReadDvdStructure(file, &request) && errno == ENOTTY);
        CHILD_CHECK(!platform.ReadDvdStructure(dir.File("missing"), &request) && errno == ENOENT);

        IPlatform::DvdStructureRequest physical = request;
        physical.format = 0;
        IPlatform::DvdStructureRequest short_buffer = request;
        short_buffer.buffer_length = 4;
        IPlatform::DvdStructureRequest no_buffer = request;
        no_buffer.buffer = nullptr;
        for (IPlatform::DvdStructureRequest* unknown : {&physical, &short_buffer, &no_buffer}) {
          CHILD_CHECK(!platform.ReadDvdStructure(dir.File("missing"), unknown) && errno == EINVAL);
        }
        CHILD_CHECK(vexlar_test::OpenDescriptors() == before);
        return 0;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(result.ok()) << result.Describe();
}

// What the descriptors of a program started now refer to, as TargetsInheritedByAProgram tells
// it, but started by posix_spawn: libmount reads the table through a FILE whose lock its thread
// holds while it waits, and a fork helper that flushes every FILE first would wait for it.
std::set<std::string> TargetsInheritedByASpawnedProgram() {
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return {"<no pipe>"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  char* const argv[] = {const_cast<char*>("find"),
                        const_cast<char*>("/proc/self/fd"),
                        const_cast<char*>("-mindepth"),
                        const_cast<char*>("1"),
                        const_cast<char*>("-maxdepth"),
                        const_cast<char*>("1"),
                        const_cast<char*>("-printf"),
                        const_cast<char*>("%l\\n"),
                        nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/usr/bin/find", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  std::string listing;
  char chunk[4096];
  for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) > 0;) {
    listing.append(chunk, static_cast<size_t>(n));
  }
  close(output[0]);
  if (spawned != 0) return {"<find did not start>"};
  int status = 0;
  waitpid(child, &status, 0);
  std::set<std::string> targets;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) targets.insert(line);
  return targets;
}

TEST(LinuxSystem, TheMountTableIsReadThroughACloseOnExecDescriptorThatNoProgramInherits) {
  vexlar_test::Watchdog watchdog(std::chrono::seconds(60));
  vexlar_test::TempDir dir;
  // A FIFO as the mount table holds the backend inside its read while the descriptor is looked
  // at.
  const vexlar_test::Fifo table(dir.File("mountinfo"));
  watchdog.RemoveOnExpiry(table.path());
  watchdog.RemoveOnExpiry(dir.path());
  // The table names the mount that holds /etc by its real ID, with a device of its own.
  struct statx status {};
  ASSERT_EQ(statx(AT_FDCWD, "/etc", 0, STATX_MNT_ID, &status), 0);
  detail::LinuxPlatform platform(table.path());
  std::optional<IPlatform::Volume> volume;
  std::thread asker([&] { volume = platform.VolumeHoldingPath("/etc"); });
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
  const std::set<std::string> inherited = TargetsInheritedByASpawnedProgram();
  EXPECT_TRUE(std::any_of(inherited.begin(), inherited.end(), [](const std::string& target) {
    return target.rfind("pipe:", 0) == 0;
  })) << "find lists its own descriptors, its output pipe among them";
  EXPECT_EQ(inherited.count(table.path()), 0u);
  EXPECT_TRUE(vexlar_test::WriteAll(
      writer, std::to_string(status.stx_mnt_id) + " 1 0:99 / / rw - tmpfs none rw\n"));
  close(writer);
  asker.join();
  ASSERT_TRUE(volume.has_value());
  EXPECT_EQ(volume->mount_point, "/");
  EXPECT_EQ(volume->device, "") << "device number 0:99 has no block device";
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

TEST(LinuxDates, BirthTimesAreThoseOfTheItemItself) {
  const vexlar_test::TempDir dir;
  const std::string target = dir.File("target");
  ASSERT_TRUE(vexlar_test::WriteFile(target, "x"));
  const std::optional<Instant> target_birth = BirthTimeFromStat(target);
  if (!target_birth) {
    GTEST_SKIP() << "the file system under " << dir.path() << " keeps no birth times";
  }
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
  const std::string latin1 = dir.File("caf\xe9");
  ASSERT_TRUE(vexlar_test::WriteFile(latin1, "x"));

  IPlatform& platform = CurrentPlatform();
  EXPECT_EQ(platform.BirthTime(target), target_birth);
  EXPECT_EQ(platform.BirthTime(link), BirthTimeFromStat(link));
  EXPECT_NE(platform.BirthTime(link), target_birth);
  EXPECT_EQ(platform.BirthTime(latin1), BirthTimeFromStat(latin1)) << "a name is bytes on Linux";
  EXPECT_EQ(platform.BirthTime(dir.File("missing")), std::nullopt);
}

// A time locale and zone as the environment names them, and the text of one instant under it.
struct TimeLocaleCase {
  const char* lc_all;
  const char* lc_time;
  const char* lang;
  const char* tz;
  std::int64_t seconds;
  const char* text;
};

TEST(LinuxDates, FormatsInTheTimeLocaleAndZoneThatTheEnvironmentNames) {
  // 2023-12-31 12:00 UTC is a Sunday: en_US weeks start on Sunday and week 1 holds 1 January, so
  // its week-based year is 2024; de_DE counts ISO weeks, in which it is the last day of 2023.
  // 2021-01-01 is a Friday, in ISO week 53 of 2020. en_US_POSIX has en_US's weeks.
  constexpr std::int64_t kSunday = 1704024000;
  constexpr std::int64_t kFriday = 1609495200;
  constexpr std::int64_t kHalfPastMidnightInBerlin = 1686781800;  // 2023-06-14 22:30 UTC
  const TimeLocaleCase cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", "UTC", kSunday, "2024-12-31 12:00:00"},
      {nullptr, nullptr, "de_DE.UTF-8", "UTC", kSunday, "2023-12-31 12:00:00"},
      {nullptr, "de_DE.UTF-8", "en_US.UTF-8", "UTC", kSunday, "2023-12-31 12:00:00"},
      {nullptr, "en_US.UTF-8", "de_DE.UTF-8", "UTC", kSunday, "2024-12-31 12:00:00"},
      {"de_DE.UTF-8", "en_US.UTF-8", "en_US.UTF-8", "UTC", kSunday, "2023-12-31 12:00:00"},
      {"", "de_DE.UTF-8", "en_US.UTF-8", "UTC", kSunday, "2023-12-31 12:00:00"},
      {"", "", "de_DE.UTF-8", "UTC", kSunday, "2023-12-31 12:00:00"},
      {nullptr, "de_DE.UTF-8@euro", nullptr, "UTC", kSunday, "2023-12-31 12:00:00"},
      {nullptr, "de_DE", nullptr, "UTC", kFriday, "2020-01-01 10:00:00"},
      {nullptr, nullptr, "en_US", "UTC", kFriday, "2021-01-01 10:00:00"},
      {nullptr, "C", "de_DE.UTF-8", "UTC", kSunday, "2024-12-31 12:00:00"},
      {nullptr, "POSIX", "de_DE.UTF-8", "UTC", kSunday, "2024-12-31 12:00:00"},
      {"C.UTF-8", nullptr, "de_DE.UTF-8", "UTC", kSunday, "2024-12-31 12:00:00"},
      {nullptr, nullptr, nullptr, "UTC", kSunday, "2024-12-31 12:00:00"},
      {nullptr, nullptr, "en_US.UTF-8", "Europe/Berlin", kHalfPastMidnightInBerlin,
       "2023-06-15 24:30:00"},
      {nullptr, nullptr, "en_US.UTF-8", "America/New_York", kHalfPastMidnightInBerlin,
       "2023-06-14 18:30:00"},
      {nullptr, nullptr, "en_US.UTF-8", "Etc/GMT-2", kHalfPastMidnightInBerlin,
       "2023-06-15 24:30:00"},
  };
  IPlatform& platform = CurrentPlatform();
  for (const TimeLocaleCase& c : cases) {
    vexlar_test::TimeEnvironment environment;
    environment.Set("LC_ALL", c.lc_all);
    environment.Set("LC_TIME", c.lc_time);
    environment.Set("LANG", c.lang);
    environment.Set("TZ", c.tz);
    EXPECT_EQ(platform.FormatDate({c.seconds, 0}, "YYYY-MM-dd kk:mm:ss"), c.text)
        << "LC_ALL=" << (c.lc_all ? c.lc_all : "(unset)")
        << " LC_TIME=" << (c.lc_time ? c.lc_time : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)") << " TZ=" << c.tz;
  }
}

// What date(1) prints for seconds since 1970 under the TZ of the environment, in the pattern's
// terms: the ISO week-based year (de_DE counts ISO weeks) and the hour from 1 to 24.
std::string TextFromDate(std::int64_t seconds) {
  std::string text =
      FirstLineOf("env LC_ALL=C date -d @" + std::to_string(seconds) + " '+%G-%m-%d %H:%M:%S'");
  if (text.size() == 19 && text.compare(11, 2, "00") == 0) text.replace(11, 2, "24");
  return text;
}

TEST(LinuxDates, LocalTimeIsWhatTheCLibraryMakesOfEveryFormOfTz) {
  // Winter and summer on both halves of the globe, a Sydney hour after midnight, the last day of
  // ISO week 53 of 2020 (New Year's Day 2021 east of UTC), and the first hours of Sydney's
  // daylight time in 2024.
  const std::int64_t instants[] = {1705326788, 1721051588, 1705239000, 1609444800, 1728145800};
  const char* const zones[] = {
      "Europe/Berlin",
      "America/New_York",
      "Asia/Kathmandu",
      ":Australia/Sydney",
      ":/usr/share/zoneinfo/Europe/Berlin",
      "/usr/share/zoneinfo/Australia/Sydney",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "EST5EDT,M3.2.0,M11.1.0",
      "IST-5:30",
      "<+0545>-5:45",
      "<-03>3",
      "UTC0",
      "",
      "Nowhere/Special",
      nullptr,
  };
  IPlatform& platform = CurrentPlatform();
  for (const char* zone : zones) {
    for (const std::int64_t seconds : instants) {
      vexlar_test::TimeEnvironment environment;
      environment.Set("LANG", "de_DE.UTF-8");
      environment.Set("TZ", zone);
      const std::string expected = TextFromDate(seconds);
      ASSERT_EQ(expected.size(), 19u) << "date printed \"" << expected << '"';
      EXPECT_EQ(platform.FormatDate({seconds, 0}, "YYYY-MM-dd kk:mm:ss"), expected)
          << "TZ=" << (zone != nullptr ? "'" + std::string(zone) + "'" : "(unset)") << " @"
          << seconds;
    }
  }
}

TEST(LinuxDates, ANameThatIcuDoesNotKnowFallsBackAsIcusDefaultLocaleWould) {
  constexpr std::int64_t kSunday = 1704024000;
  for (const char* name : {"xx_YY", "tlh", "de_XX"}) {
    // What ICU itself formats when that name is its default locale.
    std::string icu_text;
    {
      vexlar_test::IcuDefaults defaults;
      ASSERT_TRUE(defaults.Set(name, "UTC"));
      UErrorCode status = U_ZERO_ERROR;
      icu::SimpleDateFormat format(icu::UnicodeString("YYYY-MM-dd kk:mm:ss"), status);
      ASSERT_TRUE(U_SUCCESS(status)) << name;
      icu::UnicodeString text;
      format.format(static_cast<UDate>(kSunday) * 1000.0, text);
      text.toUTF8String(icu_text);
    }
    vexlar_test::TimeEnvironment environment;
    environment.Set("LC_TIME", (std::string(name) + ".UTF-8").c_str());
    environment.Set("LANG", "en_US.UTF-8");
    environment.Set("TZ", "UTC");
    EXPECT_EQ(CurrentPlatform().FormatDate({kSunday, 0}, "YYYY-MM-dd kk:mm:ss"), icu_text) << name;
  }
}

TEST(LinuxDates, ABirthTimeSetWithDebugfsReadsInTheUsersTimeLocale) {
  const std::string why = WhyNoLoopFixtures();
  if (!why.empty()) SKIP_OUTSIDE_CI(why);
  // 2023-12-31 00:30:00 UTC, a Sunday: week-based year 2024 under en_US, 2023 under de_DE.
  constexpr std::int64_t kBirth = 1703982600;
  const vexlar_test::TempDir dir;
  const std::string image = dir.File("dates.img");
  std::filesystem::create_directories(dir.File("contents"));
  ASSERT_TRUE(vexlar_test::WriteFile(dir.File("contents/created"), "x"));
  ASSERT_TRUE(MakeExt4Image(image, dir.File("contents")));
  ASSERT_EQ(std::system(("debugfs -w -R 'set_inode_field /created crtime @" +
                         std::to_string(kBirth) + "' '" + image + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string mount_point = dir.File("mnt");
  std::filesystem::create_directories(mount_point);

  const Findings findings(dir.File("findings"));
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(EnterPrivateMountNamespace());
        if (LoopMount(image, mount_point).empty()) return kNoLoopDevice;
        const std::string file = mount_point + "/created";
        const std::optional<Instant> birth = BirthTimeFromStat(file);
        findings.Expect(birth ? birth->seconds : 0, kBirth, "the birth time stat reports");
        vexlar_test::TimeEnvironment environment;
        environment.Set("TZ", "UTC");
        environment.Set("LC_TIME", "en_US.UTF-8");
        environment.Set("LANG", "de_DE.UTF-8");
        findings.Expect(GetFileCreationDateString(file), "2024-12-31 24:30:00",
                        "LC_TIME=en_US.UTF-8 LANG=de_DE.UTF-8");
        environment.Set("LC_TIME", "de_DE.UTF-8");
        environment.Set("LANG", "en_US.UTF-8");
        findings.Expect(GetFileCreationDateString(file), "2023-12-31 24:30:00",
                        "LC_TIME=de_DE.UTF-8 LANG=en_US.UTF-8");
        environment.Set("TZ", "America/New_York");
        findings.Expect(GetFileCreationDateString(file), "2023-12-30 19:30:00",
                        "TZ=America/New_York");
        CHILD_CHECK(umount(mount_point.c_str()) == 0);
        return 0;
      },
      std::chrono::seconds(60));
  ExpectTheFixtureRanClean(result, findings, image);
}

}  // namespace
