// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_MEMORYPLATFORM_H_
#define VEXLAR_TESTS_SUPPORT_MEMORYPLATFORM_H_

#include <VexlarIO/Platform/Platform.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VexlarIO/internal/MacCalls.h"
#include "VexlarIO/internal/MacPlatform.h"

namespace vexlar_test {

// The macOS calls in memory, for running the library's macOS backend: volumes are mounted at
// "/Volumes/" + name, device nodes are "/dev/" + name and "/dev/r" + name, registry entries carry
// classes such as "IODVDMedia", and every answer (network volumes, volumes without a device,
// failing queries, 1904 dates, failing stats) is whatever the test scripts. It records what the
// backend asked, so tests can check requests, releases, closes and temporaries.
//
// Folders are listed from the real file system, so that folder searches run over real trees;
// dates are parsed as "YYYY-MM-DD hh:mm:ss +hhmm", and FormatDate returns
// "<pattern>|<seconds>|<nanoseconds>" so that tests see which instant was formatted with which
// pattern. Not thread-safe.
class MemoryPlatform final : public Vexlar::Core::detail::MacCalls {
 public:
  // One volume of the table, at the next index.
  struct Volume {
    std::u16string name;
    std::optional<std::string> device_id;  // none: the parameters name no device
    bool network = false;
    int info_status = kVolumeFound;        // what GetVolumeInfo answers at its index
    int parameters_status = kVolumeFound;  // what GetVolumeParameters answers
  };
  // A registry entry, found under device_name.
  struct Entry {
    std::string device_name;
    std::vector<std::string> classes;     // its class and every class it derives from
    std::optional<std::string> bsd_name;  // its "BSD Name" property, if any
  };
  // A device node that OpenDevice can open.
  struct DeviceNode {
    int open_errno = 0;     // non-zero: OpenDevice fails with it
    int request_errno = 0;  // non-zero: ReadDvdStructure fails with it
    std::uint8_t copyright_system = 0;
  };

  MemoryPlatform();
  ~MemoryPlatform() override;

  void AddVolume(Volume volume);
  void AddEntry(Entry entry);
  // MatchDeviceName gives no matching for device_name.
  void RefuseMatching(const std::string& device_name);
  // Makes path and every folder above it exist.
  void AddPath(const std::string& path);
  void AddDeviceNode(const std::string& path, DeviceNode node);
  // AttributesOfItem(path) answers attributes; a path never set has no attributes.
  void SetAttributes(const std::string& path, std::optional<ItemAttributes> attributes);
  // Stat(path) returns result and, when it is 0, fills in status; a path never set fails ENOENT.
  void SetStat(const std::string& path, int result, FileStatus status);
  // ParseDate answers none from now on.
  void FailDateParsing();
  // Runs hook at the start of every FormatDate (to raise from the platform, for example).
  void OnFormatDate(std::function<void()> hook);

  // Entries handed out and not yet released; releases of unknown handles.
  int OutstandingEntries() const { return static_cast<int>(handed_out_.size()); }
  int UnknownReleases() const { return unknown_releases_; }
  // The paths OpenDevice was asked for, the requests sent and the descriptors still open.
  const std::vector<std::string>& opened_paths() const { return opened_paths_; }
  const std::vector<Vexlar::Core::IPlatform::DvdStructureRequest>& requests() const {
    return requests_;
  }
  int OpenDevices() const { return static_cast<int>(open_devices_.size()); }
  // BeginTemporaries calls minus EndTemporaries calls.
  int OpenTemporaries() const { return open_temporaries_; }
  // Calls that make platform objects (attributes, dates, stats, formatters) made while no
  // temporaries were open.
  int ObjectsMadeOutsideTemporaries() const { return made_outside_temporaries_; }

  VolumeInfo GetVolumeInfo(int index) override;
  VolumeParameters GetVolumeParameters(int reference) override;
  std::string MountPathOfVolume(int reference, const std::string& name) override;
  std::optional<DeviceMatching> MatchDeviceName(const std::string& device_name) override;
  Vexlar::Core::io_service_t FirstMatchingEntry(DeviceMatching matching) override;
  std::optional<std::string> EntryDeviceName(Vexlar::Core::io_object_t entry) override;
  bool EntryConformsTo(Vexlar::Core::io_object_t entry, const std::string& class_name) override;
  void ReleaseEntry(Vexlar::Core::io_object_t entry) override;
  std::string DeviceNodePrefix(bool raw) override;
  bool PathExists(const std::string& path) override;
  std::optional<Vexlar::Core::IPlatform::Listing> ListDirectory(const std::string& path) override;
  int OpenDevice(const std::string& path) override;
  int ReadDvdStructure(int descriptor,
                       Vexlar::Core::IPlatform::DvdStructureRequest* request) override;
  void CloseDevice(int descriptor) override;
  void BeginTemporaries() override;
  void EndTemporaries() override;
  std::optional<ItemAttributes> AttributesOfItem(const std::string& path) override;
  std::optional<Vexlar::Core::Instant> ParseDate(const std::string& text) override;
  int Stat(const std::string& path, FileStatus* status) override;
  std::string FormatDate(const Vexlar::Core::Instant& instant, const std::string& pattern) override;

 private:
  const Entry* EntryOf(Vexlar::Core::io_object_t handle) const;
  void MakeObject();

  std::vector<Volume> volumes_;
  std::vector<Entry> entries_;  // handle h is entries_[h - 1]
  std::set<std::string> refused_;
  std::set<std::string> paths_;
  std::map<std::string, DeviceNode> nodes_;
  std::map<std::string, std::optional<ItemAttributes>> attributes_;
  std::map<std::string, std::pair<int, FileStatus>> stats_;
  bool parsing_fails_ = false;
  std::function<void()> format_hook_;

  std::multiset<Vexlar::Core::io_object_t> handed_out_;
  int unknown_releases_ = 0;
  std::vector<std::string> opened_paths_;
  std::vector<Vexlar::Core::IPlatform::DvdStructureRequest> requests_;
  std::map<int, std::string> open_devices_;  // descriptor -> path
  int next_descriptor_ = 100;
  int open_temporaries_ = 0;
  int made_outside_temporaries_ = 0;
};

// The library's macOS backend over an in-memory macOS, current for the whole process while it
// lives. Script `calls` before the library asks.
struct MemoryMac {
  MemoryPlatform calls;
  Vexlar::Core::detail::MacPlatform backend{calls};
  Vexlar::Core::ScopedPlatform use{backend};
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_MEMORYPLATFORM_H_
