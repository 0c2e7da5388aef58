// SPDX-License-Identifier: MIT
#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/Platform/Platform.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Files.h"
#include "support/MemoryPlatform.h"
#include "support/TempDir.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;
using vexlar_test::MemoryMac;
using vexlar_test::MemoryPlatform;
using namespace Vexlar::Core;

using Volume = MemoryPlatform::Volume;

// Sends what the process writes to descriptor 2 into a file while it lives.
class StderrCapture {
 public:
  // The flush comes before the switch so that text already buffered in stderr goes to the old
  // descriptor and not into the capture file.
  StderrCapture() : file_(dir_.File("stderr")) {
    std::fflush(stderr);
    // The duplicate keeps the old stderr reachable after dup2 replaces descriptor 2. Restore
    // copies it back and then closes it, so a capture leaves no extra descriptor behind.
    saved_ = dup(STDERR_FILENO);
    std::FILE* sink = std::fopen(file_.c_str(), "w");
    dup2(fileno(sink), STDERR_FILENO);
    // Closing the stream leaves the capture running, because descriptor 2 is by now a duplicate of
    // its own onto the same open file.
    std::fclose(sink);
  }
  // The destructor body runs before the members go, so descriptor 2 has left the file by the time
  // dir_ is destroyed. After a call of Text this does nothing more.
  ~StderrCapture() { Restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts the old stderr back and returns what was written meanwhile.
  std::string Text() {
    // Restoring first also flushes, so the file is complete when it is read. A second call finds
    // nothing to restore and reads the same file again.
    Restore();
    return vexlar_test::ReadFile(file_);
  }

 private:
  void Restore() {
    // A negative saved_ means that the old stderr is already back. This lets Text and the
    // destructor both call Restore without closing a descriptor twice.
    if (saved_ < 0) return;
    // This must happen while descriptor 2 still leads to the file; after the dup2 below, buffered
    // text would reach the real stderr and be missing from the capture.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }

  // Declared before file_, whose initialiser calls dir_.File: members are initialised in the order
  // of their declaration.
  vexlar_test::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// Every test here runs the library's macOS backend over a scripted in-memory macOS and leaves no
// entry or device behind.
class MacDevicesTest : public testing::Test {
 protected:
  // The counts are those of the fixture's own platform. A test that builds another MemoryMac for
  // each case has to check that one itself while it is alive.
  void TearDown() override {
    EXPECT_EQ(platform_.OutstandingEntries(), 0) << "an obtained registry entry was not released";
    EXPECT_EQ(platform_.UnknownReleases(), 0) << "an entry was released twice or never obtained";
    EXPECT_EQ(platform_.OpenDevices(), 0) << "a device was left open";
  }

  // A DVD volume, a plain data volume and their registry entries.
  void AddDvdAndDataVolumes() {
    platform_.AddVolume({u"DVD", "disk3"});
    platform_.AddVolume({u"Data", "disk2"});
    // The first value is the device name that a lookup asks for, then come the entry's classes
    // from base to derived, then the device name the entry reports, which other tests leave out or
    // make differ.
    platform_.AddEntry({"disk3", {"IOMedia", "IODVDMedia"}, "disk3"});
    platform_.AddEntry({"disk2", {"IOMedia"}, "disk2"});
  }

  MemoryMac mac_;
  MemoryPlatform& platform_ = mac_.calls;
};

// An empty device_id stands for a search that finds nothing. The order of volumes is the order in
// which the search sees them, and several cases depend on it.
struct VolumeSearchCase {
  const char* what;
  std::vector<Volume> volumes;
  std::string path;
  std::string device_id;
};

TEST_F(MacDevicesTest, FindsTheFirstLocalVolumeWhoseMountPathBeginsThePath) {
  const Volume disc{u"Disc", "disk2"};
  const Volume disc_a{u"DiscA", "disk3"};
  Volume network_disc_a{u"DiscA", "disk8"};
  network_disc_a.network = true;
  // The failing variants carry disk1, an id that no case expects, so an answer taken from a
  // failing volume would show up as a wrong id.
  Volume failing_info{u"Disc", "disk1"};
  failing_info.info_status = -43;
  Volume failing_parameters{u"Disc", "disk1"};
  failing_parameters.parameters_status = -36;
  // The status decides between going on and stopping: with an ordinary failure the search moves on
  // to the next index and finds disk2, while kNoSuchVolume ends it, so the Disc listed afterwards
  // is not reached.
  Volume gone_parameters{u"Disc", "disk1"};
  gone_parameters.parameters_status = MemoryPlatform::kNoSuchVolume;
  Volume last_info{u"Other", "disk1"};
  last_info.info_status = MemoryPlatform::kNoSuchVolume;
  const Volume no_device{u"Disc", std::nullopt};

  // The match is a text prefix with no separator required: "/Volumes/Disc" begins
  // "/Volumes/DiscA/x", so disk2 wins when Disc is listed first. Composed and decomposed accents
  // compare equal, yet "Cafe" does not match "Café", although its decomposed form begins with the
  // same four letters.
  const VolumeSearchCase cases[] = {
      {"the mount path itself", {disc}, "/Volumes/Disc", "disk2"},
      {"a path below it", {disc}, "/Volumes/Disc/VIDEO_TS/VTS_01_0.IFO", "disk2"},
      {"a path outside /Volumes", {disc}, "/Users/me/Volumes/Disc", ""},
      {"no volumes at all", {}, "/Volumes/Disc", ""},
      {"Disc listed first wins for DiscA", {disc, disc_a}, "/Volumes/DiscA/x", "disk2"},
      {"DiscA listed first wins for DiscA", {disc_a, disc}, "/Volumes/DiscA/x", "disk3"},
      {"no separator needed after the name", {disc}, "/Volumes/Discography", "disk2"},
      {"the comparison keeps case", {disc}, "/volumes/disc", ""},
      {"a network volume never matches", {network_disc_a}, "/Volumes/DiscA/x", ""},
      {"past a network volume to a local one", {network_disc_a, disc}, "/Volumes/DiscA", "disk2"},
      {"an index that fails is skipped", {failing_info, disc}, "/Volumes/Disc", "disk2"},
      {"parameters that fail are skipped", {failing_parameters, disc}, "/Volumes/Disc", "disk2"},
      {"parameters of no such volume end it", {gone_parameters, disc}, "/Volumes/Disc", ""},
      {"an index past the last ends it", {last_info, disc}, "/Volumes/Disc", ""},
      {"a volume without a device is passed over", {no_device, disc_a}, "/Volumes/DiscA", "disk3"},
      {"a lone volume without a device", {no_device}, "/Volumes/Disc", ""},
      {"a path that is not UTF-8", {disc}, "/Volumes/Disc/\xff", ""},
      {"precomposed name, decomposed path",
       {{u"Caf\u00e9", "disk4"}},
       "/Volumes/Cafe\xcc\x81/x",
       "disk4"},
      {"decomposed name, precomposed path",
       {{u"Cafe\u0301", "disk4"}},
       "/Volumes/Caf\xc3\xa9",
       "disk4"},
      {"a match ends where a character ends", {{u"Cafe", "disk5"}}, "/Volumes/Caf\xc3\xa9/x", ""},
      {"a name beyond the BMP",
       {{u"Disc \U0001F3B5", "disk6"}},
       "/Volumes/Disc \xf0\x9f\x8e\xb5/a",
       "disk6"},
  };
  for (const VolumeSearchCase& c : cases) {
    // A new scripted system for each case keeps the volumes of one case out of the next, where an
    // earlier Disc would win the prefix search.
    MemoryMac mac;
    for (const Volume& volume : c.volumes) mac.calls.AddVolume(volume);
    EXPECT_EQ(DetermineDeviceIdForVolume(c.path), c.device_id) << c.what;
  }
}

// The thrower can differ from the function called: ObtainFullBSDDevicePathForVolumePath passes its
// empty path on, and the exception comes from DetermineDeviceIdForVolume.
struct ArgumentErrorCase {
  const char* what;
  std::function<void()> call;
  std::string text;
  std::string thrower;
};

TEST_F(MacDevicesTest, EmptyArgumentsThrowInvalidArgumentWithTextStackAndThrowSite) {
  const ArgumentErrorCase cases[] = {
      {"volume search", [] { DetermineDeviceIdForVolume(""); }, "volumePath is empty",
       "DetermineDeviceIdForVolume"},
      {"entry", [] { ObtainDeviceEntryForDeviceId(""); }, "deviceId is empty",
       "ObtainDeviceEntryForDeviceId"},
      {"device path", [] { ObtainFullBSDDevicePathForDevice(IO_OBJECT_NULL, true); },
       "deviceEntry is IO_OBJECT_NULL", "ObtainFullBSDDevicePathForDevice"},
      {"volume device path", [] { ObtainFullBSDDevicePathForVolumePath("", false); },
       "volumePath is empty", "DetermineDeviceIdForVolume"},
      {"DVD device", [] { IsDeviceDVDWithDeviceId(""); }, "deviceId is empty",
       "IsDeviceDVDWithDeviceId"},
      {"DVD volume", [] { IsVolumeDVD(""); }, "volumePath is empty", "IsVolumeDVD"},
  };
  for (const ArgumentErrorCase& c : cases) {
    try {
      c.call();
      // Reached when the call returns normally; without it a function that accepted the empty
      // argument would pass unnoticed.
      ADD_FAILURE() << c.what << ": nothing thrown";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_THAT(what, StartsWith(c.text + "\n")) << c.what;
      // The extra 1 steps over the newline after the text: "deviceId is empty" has 17 characters,
      // so the stack begins at index 18. Searching from there keeps the message itself from
      // satisfying the check.
      EXPECT_THAT(what.substr(c.text.size() + 1), HasSubstr(c.thrower)) << c.what << ": stack";
      // The exception is caught by its standard type, so the Boost part, which holds the throw
      // site, is reached by a cast across to the other base. Null means it was thrown without that
      // part.
      const auto* site = dynamic_cast<const boost::exception*>(&e);
      ASSERT_NE(site, nullptr) << c.what;
      EXPECT_STREQ(*boost::get_error_info<boost::throw_file>(*site),
                   "Core/VexlarIO/DeviceUtils_mac.cpp")
          << c.what;
      EXPECT_THAT(*boost::get_error_info<boost::throw_function>(*site), HasSubstr(c.thrower))
          << c.what;
    }
  }
}

TEST_F(MacDevicesTest, AnEmptyPathIsNoDvdProtectionAndThrowsNothing) {
  AddDvdAndDataVolumes();
  // Unlike IsVolumeDVD, which throws for an empty path, this function answers false. The empty
  // list below shows that it did not get as far as trying to open a device.
  EXPECT_FALSE(IsDVDProtected(""));
  EXPECT_TRUE(platform_.opened_paths().empty());
}

TEST_F(MacDevicesTest, AnEntryIsFoundByDeviceNameAndBelongsToTheCaller) {
  platform_.AddEntry({"disk2", {"IOMedia"}, "disk2"});
  platform_.AddEntry({"disk4", {"IOMedia"}, "disk4"});
  // The entry for disk4 exists, but no matching can be made for it. This separates a refused
  // matching from disk9, for which there is simply no entry; both must come back as
  // IO_OBJECT_NULL.
  platform_.RefuseMatching("disk4");

  const io_service_t entry = ObtainDeviceEntryForDeviceId("disk2");
  EXPECT_NE(entry, IO_OBJECT_NULL);
  EXPECT_EQ(platform_.OutstandingEntries(), 1);
  // Asking for paths leaves the caller's ownership alone: the entry serves two calls and is then
  // released once, which TearDown confirms by finding neither an outstanding entry nor an unknown
  // release.
  EXPECT_EQ(ObtainFullBSDDevicePathForDevice(entry, false), "/dev/disk2");
  EXPECT_EQ(ObtainFullBSDDevicePathForDevice(entry, true), "/dev/rdisk2");
  ReleaseDeviceEntry(entry);
  // Releasing the null entry must do nothing; if it were passed on as a real release, TearDown
  // would count it among the unknown ones.
  ReleaseDeviceEntry(IO_OBJECT_NULL);

  EXPECT_EQ(ObtainDeviceEntryForDeviceId("disk9"), IO_OBJECT_NULL) << "no such entry";
  EXPECT_EQ(ObtainDeviceEntryForDeviceId("disk4"), IO_OBJECT_NULL) << "no matching";
}

TEST_F(MacDevicesTest, AnEntryWithoutADeviceNameHasNoDevicePath) {
  platform_.AddEntry({"disk2", {"IOMedia"}, std::nullopt});
  const io_service_t entry = ObtainDeviceEntryForDeviceId("disk2");
  // The lookup has to succeed for this test to mean anything: the entry exists and is owned here,
  // and just its device name is absent.
  ASSERT_NE(entry, IO_OBJECT_NULL);
  EXPECT_EQ(ObtainFullBSDDevicePathForDevice(entry, true), std::nullopt);
  ReleaseDeviceEntry(entry);
}

struct VolumeDevicePathCase {
  const char* what;
  std::string path;
  bool raw;
  std::string device_path;
};

TEST_F(MacDevicesTest, AVolumePathLeadsToItsBlockOrRawDevicePath) {
  AddDvdAndDataVolumes();
  // Each of these three volumes breaks the chain from path to device at a later step: Orphan has
  // no registry entry, Refused has one that cannot be matched, and Nameless has one that reports
  // no device name.
  platform_.AddVolume({u"Orphan", "disk7"});
  platform_.AddVolume({u"Refused", "disk8"});
  platform_.AddVolume({u"Nameless", "disk9"});
  platform_.AddEntry({"disk8", {"IOMedia"}, "disk8"});
  platform_.RefuseMatching("disk8");
  platform_.AddEntry({"disk9", {"IOMedia"}, std::nullopt});

  const VolumeDevicePathCase cases[] = {
      {"block device", "/Volumes/DVD/VIDEO_TS", false, "/dev/disk3"},
      {"raw device", "/Volumes/DVD/VIDEO_TS", true, "/dev/rdisk3"},
      {"another volume", "/Volumes/Data", true, "/dev/rdisk2"},
      {"no mounted volume", "/tmp/file", true, ""},
      {"a device without an entry", "/Volumes/Orphan", false, ""},
      {"a device without a matching", "/Volumes/Refused", false, ""},
      {"an entry without a device name", "/Volumes/Nameless", true, ""},
  };
  for (const VolumeDevicePathCase& c : cases) {
    // Every broken step yields an empty string here, whereas ObtainFullBSDDevicePathForDevice
    // reports a missing name as nullopt. The entry obtained along the way belongs to the callee,
    // so TearDown must find none outstanding.
    EXPECT_EQ(ObtainFullBSDDevicePathForVolumePath(c.path, c.raw), c.device_path) << c.what;
  }
}

struct DvdDeviceCase {
  const char* what;
  std::vector<std::string> classes;
  bool dvd;
};

TEST_F(MacDevicesTest, ADeviceIsADvdWhenItsEntryConformsToDvdMedia) {
  const DvdDeviceCase cases[] = {
      {"DVD media", {"IOMedia", "IODVDMedia"}, true},
      {"a class derived from DVD media", {"IOMedia", "IODVDMedia", "VendorDVDMedia"}, true},
      {"CD media", {"IOMedia", "IOCDMedia"}, false},
      {"plain media", {"IOMedia"}, false},
  };
  for (const DvdDeviceCase& c : cases) {
    MemoryMac mac;
    mac.calls.AddEntry({"disk3", c.classes, "disk3"});
    EXPECT_EQ(IsDeviceDVDWithDeviceId("disk3"), c.dvd) << c.what;
    // Checked here because TearDown looks at the fixture's platform and not at this case's. The
    // answer must leave no entry behind whether it is true or false.
    EXPECT_EQ(mac.calls.OutstandingEntries(), 0) << c.what;
  }
  EXPECT_FALSE(IsDeviceDVDWithDeviceId("disk3")) << "no entry at all";
}

struct DvdVolumeCase {
  std::string path;
  bool dvd;
};

TEST_F(MacDevicesTest, AVolumeIsADvdWhenTheVolumeItsPathNamesIsOne) {
  AddDvdAndDataVolumes();
  platform_.AddVolume({u"Disc", "disk5"});
  platform_.AddVolume({u"DiscA", "disk6"});
  // Disc is plain media and is mounted before DiscA, the DVD. A prefix search would settle on
  // disk5 and answer false for a path on DiscA, so a true answer proves that whole names are
  // compared.
  platform_.AddEntry({"disk5", {"IOMedia"}, "disk5"});
  platform_.AddEntry({"disk6", {"IOMedia", "IODVDMedia"}, "disk6"});
  platform_.AddPath("/Volumes/DVD/VIDEO_TS/VIDEO_TS.IFO");
  platform_.AddPath("/Volumes/Data/file");
  // This path exists although no volume has its name, so the expected false comes from the missing
  // volume. For "/Volumes/DVD/missing" it is the other way round: the volume is a DVD but the path
  // does not exist.
  platform_.AddPath("/Volumes/Unmounted/file");
  platform_.AddPath("/Volumes/DiscA/VIDEO_TS");
  platform_.AddPath("/Users/me/DVD/VIDEO_TS");

  const DvdVolumeCase cases[] = {
      {"/Volumes/DVD/VIDEO_TS", true},
      {"/Volumes/DVD", true},
      {"/Volumes//DVD/./VIDEO_TS/", true},
      {"/Volumes/Data/../DVD/VIDEO_TS/VIDEO_TS.IFO", true},
      {"/Volumes/Data/file", false},
      {"/Volumes/DVD/missing", false},
      {"/Volumes/Unmounted/file", false},
      {"/", false},
      {"/Volumes", false},
      {"/Volumes/DVD/\xff", false},
      // The third component names the volume, whatever volume's name begins it.
      {"/Volumes/DiscA/VIDEO_TS", true},
      // A third component outside /Volumes names no volume.
      {"/Users/me/DVD/VIDEO_TS", false},
  };
  for (const DvdVolumeCase& c : cases) EXPECT_EQ(IsVolumeDVD(c.path), c.dvd) << c.path;
  EXPECT_EQ(DetermineDeviceIdForVolume("/Volumes/DiscA/VIDEO_TS"), "disk5")
      << "the device search is a text prefix: Disc comes first";
}

struct ProtectionCase {
  const char* what;
  std::string path;
  std::optional<std::string> bsd_name;             // of the DVD's entry
  // The node's values are, in order, the errno with which opening fails, the errno with which the
  // request fails, and the copy protection type the disc reports. {0, EIO, 1} therefore opens,
  // fails the request and is not protected.
  std::optional<MemoryPlatform::DeviceNode> node;  // at "/dev/r" + bsd_name
  bool is_protected;
  int reported_errno;  // 0: nothing on stderr
  // Counts the attempt, not its success: a device that refuses with EACCES still appears among the
  // opened paths, while a name that is not ASCII fails with EILSEQ before any attempt.
  bool opens;
};

TEST_F(MacDevicesTest, ProtectionIsTheDiscsCopyProtectionTypeAndFailuresGoToStderr) {
  const ProtectionCase cases[] = {
      {"CSS declared", "/Volumes/DVD/VIDEO_TS", "disk3", MemoryPlatform::DeviceNode{0, 0, 1}, true,
       0, true},
      {"another system type", "/Volumes/DVD", "disk3", MemoryPlatform::DeviceNode{0, 0, 0x20}, true,
       0, true},
      {"no protection", "/Volumes/DVD", "disk3", MemoryPlatform::DeviceNode{0, 0, 0}, false, 0,
       true},
      {"the device does not open", "/Volumes/DVD", "disk3",
       MemoryPlatform::DeviceNode{EACCES, 0, 1}, false, EACCES, true},
      {"the request fails", "/Volumes/DVD", "disk3", MemoryPlatform::DeviceNode{0, EIO, 1}, false,
       EIO, true},
      {"no volume", "/Volumes/Elsewhere/x", "disk3", MemoryPlatform::DeviceNode{0, 0, 1}, false, 0,
       false},
      {"no device name", "/Volumes/DVD", std::nullopt, std::nullopt, false, 0, false},
      {"a device name that is not ASCII", "/Volumes/DVD", "d\xc3\xafsk3", std::nullopt, false,
       EILSEQ, false},
  };
  for (const ProtectionCase& c : cases) {
    MemoryMac mac;
    MemoryPlatform& platform = mac.calls;
    platform.AddVolume({u"DVD", "disk3"});
    platform.AddEntry({"disk3", {"IOMedia", "IODVDMedia"}, c.bsd_name});
    // The name is dereferenced just for cases with a node, so a case that gives a node must also
    // give a bsd_name. For "disk3" the node stands at "/dev/rdisk3", the raw device.
    if (c.node) platform.AddDeviceNode("/dev/r" + *c.bsd_name, *c.node);

    StderrCapture stderr_capture;
    const bool is_protected = IsDVDProtected(c.path);
    // Text puts the real stderr back before the expectations run, so the capture holds what the
    // one call wrote and nothing from the checks.
    const std::string reported = stderr_capture.Text();

    EXPECT_EQ(is_protected, c.is_protected) << c.what;
    // An exact comparison: a failure must write the one strerror line and no more, and a disc
    // without protection or a path without a volume must write nothing at all.
    EXPECT_EQ(reported, c.reported_errno != 0 ? std::strerror(c.reported_errno) + std::string("\n")
                                              : std::string())
        << c.what;
    EXPECT_EQ(platform.opened_paths().size(), c.opens ? 1u : 0u) << c.what;
    EXPECT_EQ(platform.OutstandingEntries(), 0) << c.what;
    EXPECT_EQ(platform.OpenDevices(), 0) << c.what;
  }
}

TEST_F(MacDevicesTest, TheProtectionRequestAsksForCopyrightInformationIntoAnEightByteAnswer) {
  AddDvdAndDataVolumes();
  platform_.AddDeviceNode("/dev/rdisk3", {0, 0, 1});
  ASSERT_TRUE(IsDVDProtected("/Volumes/DVD"));

  ASSERT_EQ(platform_.opened_paths(), std::vector<std::string>{"/dev/rdisk3"});
  // An assertion that stops the test, because the next statement indexes the first request.
  ASSERT_EQ(platform_.requests().size(), 1u);
  const IPlatform::DvdStructureRequest& request = platform_.requests()[0];
  EXPECT_EQ(request.format, IPlatform::kDvdCopyrightFormat);
  EXPECT_EQ(request.address, 0u);
  EXPECT_EQ(request.grant_id, 0);
  EXPECT_EQ(request.layer, 0);
  EXPECT_EQ(request.buffer_length, 8);
  // Just the presence of the buffer is checked. The call that supplied it has returned, so the
  // memory behind the pointer must not be read here.
  EXPECT_NE(request.buffer, nullptr);
}

// A folder tree in a fresh directory: folders, empty files and symbolic links, each relative to
// the root.
struct Tree {
  std::vector<std::string> folders = {};
  std::vector<std::string> files = {};
  std::vector<std::pair<std::string, std::string>> links = {};  // name, target
};

// Links come last, after the folders that hold them. A target is stored as given and resolved from
// the link's own folder, so "a/back" to ".." leads to the root. A failed write ends this function
// but not the calling test.
void Build(const vexlar_test::TempDir& root, const Tree& tree) {
  for (const std::string& folder : tree.folders) {
    std::filesystem::create_directories(root.File(folder));
  }
  for (const std::string& file : tree.files) {
    std::filesystem::create_directories(std::filesystem::path(root.File(file)).parent_path());
    ASSERT_TRUE(vexlar_test::WriteFile(root.File(file), ""));
  }
  for (const auto& [name, target] : tree.links) {
    std::filesystem::create_symlink(target, root.File(name));
  }
}

struct FolderCase {
  const char* what;
  Tree tree;
  std::string start;  // relative to the root; empty for the root itself
  bool dvd;
};

TEST(DvdFolders, AFolderTreeHoldsADvdWhenSomeEntryHasTheIfoExtension) {
  // A bare ".ifo" counts as having the extension, although std::filesystem would report none for
  // such a name, so the search cannot simply rely on path::extension. The starting path must
  // itself be a folder: "movie.IFO" given directly is false.
  const FolderCase cases[] = {
      {"VIDEO_TS/VIDEO_TS.IFO", {{}, {"VIDEO_TS/VIDEO_TS.IFO", "VIDEO_TS/VTS_01_1.VOB"}}, "", true},
      {"lower case", {{}, {"VIDEO_TS/video_ts.ifo"}}, "", true},
      {"mixed case", {{}, {"VIDEO_TS/VTS_01_0.iFo"}}, "", true},
      {"deep below", {{}, {"a/b/c/d/VTS_01_0.IFO"}}, "", true},
      {"a folder named x.IFO", {{"x.IFO"}, {}}, "", true},
      {"a hidden file .ifo", {{}, {".ifo"}}, "", true},
      {"an entry named just ifo", {{}, {"ifo", "VIDEO_TS/IFO"}}, "", false},
      {"other extensions", {{}, {"VIDEO_TS.IFO.bak", "VIDEO_TS.IF", "ifo.txt", "x."}}, "", false},
      {"an empty folder", {}, "", false},
      {"a plain file", {{}, {"movie.IFO"}}, "movie.IFO", false},
      {"a missing path", {}, "missing", false},
      {"through a link to another folder",
       {{}, {"elsewhere/VTS.IFO"}, {{"dvd", "elsewhere"}}},
       "dvd",
       true},
  };
  // The search is the library's own: the Linux backend and the macOS one list the same trees.
  for (const bool mac : {false, true}) {
    // The macOS backend answers while a MemoryMac is alive. The first pass leaves the optional
    // empty and so runs the Linux one; the second keeps one alive through all its cases.
    std::optional<MemoryMac> memory_mac;
    if (mac) memory_mac.emplace();
    for (const FolderCase& c : cases) {
      const vexlar_test::TempDir root;
      Build(root, c.tree);
      const std::string start = c.start.empty() ? root.path() : root.File(c.start);
      EXPECT_EQ(IsDVDFromFolder(start), c.dvd) << c.what << (mac ? " (macOS)" : " (Linux)");
    }
  }
}

TEST(DvdFolders, AFolderNameThatIsNotUtf8NamesAFolderOnLinuxOnly) {
  const vexlar_test::TempDir root;
  // The byte 0xE9 opens a multi-byte sequence in UTF-8 but is followed here by a slash, so the
  // name cannot be decoded.
  Build(root, {{}, {"caf\xe9/VIDEO_TS/VIDEO_TS.IFO"}});
  EXPECT_TRUE(IsDVDFromFolder(root.path())) << "Linux lists the bytes the kernel holds";
  EXPECT_TRUE(IsDVDFromFolder(root.File("caf\xe9")));
  // Created after the Linux checks on purpose: from here to the end of the test the macOS backend
  // is in place.
  const MemoryMac mac;
  EXPECT_FALSE(IsDVDFromFolder(root.File("caf\xe9"))) << "macOS has no string for the name";
}

TEST(DvdFolders, ACycleOfSymbolicLinksEndsTheSearch) {
  // Each folder links back to the root twice: without a bound the search would try 2^40 paths
  // before the kernel's link limit stopped it.
  const Tree cyclic{
      {"a/b"}, {}, {{"up1", "."}, {"up2", "."}, {"a/back", ".."}, {"a/b/top", "../.."}}};
  // The file that must be found lies outside the cycle, under z. A search that gave up on meeting
  // a link back to the root, instead of skipping it, could miss it.
  const Tree cyclic_with_dvd{
      {"a/b"}, {"z/VIDEO_TS/VIDEO_TS.IFO"}, {{"up1", "."}, {"a/back", ".."}, {"a/b/top", "../.."}}};
  const vexlar_test::TempDir without;
  const vexlar_test::TempDir with;
  Build(without, cyclic);
  Build(with, cyclic_with_dvd);

  // The child has 20 seconds, so a search that runs away is reported as a failed child and does
  // not hang the whole test program.
  const vexlar_test::ChildResult result = vexlar_test::RunInChild(
      [&] {
        CHILD_CHECK(!IsDVDFromFolder(without.path()));
        CHILD_CHECK(IsDVDFromFolder(with.path()));
        // Here the start is itself one of the links: "../.." from a/b is the root, so the search
        // must follow the link it was given and still find z below it.
        CHILD_CHECK(IsDVDFromFolder(with.File("a/b/top")));
        return 0;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(result.ok()) << result.Describe();
}

}  // namespace
