// SPDX-License-Identifier: MIT
#include "support/MemoryPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace vexlar_test {

using Vexlar::Core::Instant;
using Vexlar::Core::io_object_t;
using Vexlar::Core::io_service_t;
using Vexlar::Core::IPlatform;

// Setters fill tables, and the platform calls answer from them while noting what was asked, so a
// test scripts first, runs the backend, then reads the counters. Volumes are found by 1-based
// position, registry entries by device name and then by handle, paths by exact string. A handle
// answers from FirstMatchingEntry until its release, a descriptor from OpenDevice until
// CloseDevice. ListDirectory is the exception that reads the real disk.
MemoryPlatform::MemoryPlatform() = default;

MemoryPlatform::~MemoryPlatform() = default;

void MemoryPlatform::AddVolume(Volume volume) { volumes_.push_back(std::move(volume)); }

void MemoryPlatform::AddEntry(Entry entry) { entries_.push_back(std::move(entry)); }

void MemoryPlatform::RefuseMatching(const std::string& device_name) {
  refused_.insert(device_name);
}

void MemoryPlatform::AddPath(const std::string& path) {
  // Starting at 1 skips the leading slash, which would otherwise add an empty path.
  // "/Volumes/DISC/A" adds "/Volumes" and "/Volumes/DISC" here, then "/" and the full path below.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    paths_.insert(path.substr(0, slash));
  }
  paths_.insert("/");
  paths_.insert(path);
}

void MemoryPlatform::AddDeviceNode(const std::string& path, DeviceNode node) {
  nodes_[path] = node;
}

void MemoryPlatform::SetAttributes(const std::string& path,
                                   std::optional<ItemAttributes> attributes) {
  attributes_[path] = attributes;
}

void MemoryPlatform::SetStat(const std::string& path, int result, FileStatus status) {
  stats_[path] = {result, status};
}

void MemoryPlatform::FailDateParsing() { parsing_fails_ = true; }

void MemoryPlatform::OnFormatDate(std::function<void()> hook) { format_hook_ = std::move(hook); }

// The reference of a volume is its index, so that a test reads it off the table.
MemoryPlatform::VolumeInfo MemoryPlatform::GetVolumeInfo(int index) {
  VolumeInfo info;
  // Index 1 is volumes_[0]. Anything outside 1 to size() gets a default VolumeInfo, which is how a
  // caller counting upwards meets the end of the table.
  if (index < 1 || static_cast<size_t>(index) > volumes_.size()) return info;
  const Volume& volume = volumes_[static_cast<size_t>(index) - 1];
  info.status = volume.info_status;
  info.reference = index;
  info.name = volume.name;
  return info;
}

MemoryPlatform::VolumeParameters MemoryPlatform::GetVolumeParameters(int reference) {
  VolumeParameters parameters;
  if (reference < 1 || static_cast<size_t>(reference) > volumes_.size()) return parameters;
  const Volume& volume = volumes_[static_cast<size_t>(reference) - 1];
  parameters.status = volume.parameters_status;
  parameters.network = volume.network;
  parameters.device_id = volume.device_id;
  return parameters;
}

std::string MemoryPlatform::MountPathOfVolume(int /*reference*/, const std::string& name) {
  return "/Volumes/" + name;
}

std::optional<MemoryPlatform::DeviceMatching> MemoryPlatform::MatchDeviceName(
    const std::string& device_name) {
  if (refused_.count(device_name) != 0) return std::nullopt;
  return DeviceMatching{device_name};
}

// Entries are searched in the order they were added, so the first of two with the same device name
// wins. Matching an entry twice returns the same handle and holds it twice, and each hold needs
// its own ReleaseEntry.
io_service_t MemoryPlatform::FirstMatchingEntry(DeviceMatching matching) {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].device_name == matching.device_name) {
      const io_service_t handle = static_cast<io_service_t>(i + 1);
      handed_out_.insert(handle);
      return handle;
    }
  }
  return Vexlar::Core::IO_OBJECT_NULL;
}

// A handle counts only while it is held, so using one after its last release finds nothing, just
// like a number never handed out. The pointer goes into entries_ and must not be kept across
// AddEntry.
const MemoryPlatform::Entry* MemoryPlatform::EntryOf(io_object_t handle) const {
  if (handle < 1 || handle > entries_.size() || handed_out_.count(handle) == 0) return nullptr;
  return &entries_[handle - 1];
}

std::optional<std::string> MemoryPlatform::EntryDeviceName(io_object_t entry) {
  const Entry* found = EntryOf(entry);
  return found != nullptr ? found->bsd_name : std::nullopt;
}

bool MemoryPlatform::EntryConformsTo(io_object_t entry, const std::string& class_name) {
  const Entry* found = EntryOf(entry);
  return found != nullptr && std::find(found->classes.begin(), found->classes.end(), class_name) !=
                                 found->classes.end();
}

void MemoryPlatform::ReleaseEntry(io_object_t entry) {
  const auto held = handed_out_.find(entry);
  if (held == handed_out_.end()) {
    ++unknown_releases_;
    return;
  }
  // Erasing by iterator drops a single hold. Erasing by value would drop all equal ones and hide a
  // missing release.
  handed_out_.erase(held);
}

std::string MemoryPlatform::DeviceNodePrefix(bool raw) { return raw ? "/dev/r" : "/dev/"; }

bool MemoryPlatform::PathExists(const std::string& path) { return paths_.count(path) != 0; }

std::optional<IPlatform::Listing> MemoryPlatform::ListDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours, hence the
  // explicit close below.
  const std::unique_ptr<DIR, int (*)(DIR*)> folder(fdopendir(fd), &closedir);
  if (!folder) {
    close(fd);
    return std::nullopt;
  }
  struct stat status {};
  // Asking the open descriptor, not the path, ties the folder's identity to the same folder the
  // names are read from, even if the path is renamed meanwhile.
  if (fstat(fd, &status) != 0) return std::nullopt;
  IPlatform::Listing listing;
  listing.folder = {status.st_dev, status.st_ino};
  while (const dirent* entry = readdir(folder.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      listing.names.emplace_back(entry->d_name);
    }
  }
  return listing;
}

int MemoryPlatform::OpenDevice(const std::string& path) {
  // Recorded before the lookup, so failed attempts show up too.
  opened_paths_.push_back(path);
  const auto node = nodes_.find(path);
  if (node == nodes_.end() || node->second.open_errno != 0) {
    errno = node == nodes_.end() ? ENOENT : node->second.open_errno;
    return -1;
  }
  // Descriptors are only keys into open_devices_, counting up from 100 and not reused after a
  // close, so a stale one fails with EBADF.
  open_devices_[next_descriptor_] = path;
  return next_descriptor_++;
}

int MemoryPlatform::ReadDvdStructure(int descriptor, IPlatform::DvdStructureRequest* request) {
  requests_.push_back(*request);
  const auto device = open_devices_.find(descriptor);
  if (device == open_devices_.end()) {
    errno = EBADF;
    return -1;
  }
  // at() finds the path because OpenDevice admits only paths in nodes_ and nodes are not removed.
  // Scripting the node again changes the answers of devices already open.
  const DeviceNode& node = nodes_.at(device->second);
  if (node.request_errno != 0) {
    errno = node.request_errno;
    return -1;
  }
  IPlatform::DvdCopyrightAnswer answer{};
  answer.data_length[1] = 6;
  answer.copyright_system = node.copyright_system;
  // A buffer shorter than the answer receives just its first buffer_length bytes, and the call
  // still succeeds.
  std::memcpy(request->buffer, &answer, std::min<size_t>(request->buffer_length, sizeof answer));
  return 0;
}

void MemoryPlatform::CloseDevice(int descriptor) { open_devices_.erase(descriptor); }

// Begin and End may nest: after two begins and one end the count is 1, so an object made then is
// still inside.
void MemoryPlatform::MakeObject() {
  if (open_temporaries_ == 0) ++made_outside_temporaries_;
}

void MemoryPlatform::BeginTemporaries() { ++open_temporaries_; }

void MemoryPlatform::EndTemporaries() { --open_temporaries_; }

std::optional<MemoryPlatform::ItemAttributes> MemoryPlatform::AttributesOfItem(
    const std::string& path) {
  MakeObject();
  const auto found = attributes_.find(path);
  return found != attributes_.end() ? found->second : std::nullopt;
}

std::optional<Instant> MemoryPlatform::ParseDate(const std::string& text) {
  MakeObject();
  std::tm date{};
  char sign = 0;
  int offset = 0;
  int used = 0;
  // %n is not counted among the 8 conversions. Comparing used with the text's size rejects
  // trailing characters, and it is read only once all 8 have matched, when %n has been stored.
  if (parsing_fails_ ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4d%n", &date.tm_year, &date.tm_mon,
                  &date.tm_mday, &date.tm_hour, &date.tm_min, &date.tm_sec, &sign, &offset,
                  &used) != 8 ||
      static_cast<size_t>(used) != text.size() || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  date.tm_year -= 1900;
  date.tm_mon -= 1;
  // The sign was read apart from the digits, so "-0530" gives 530: 5 * 3600 + 30 * 60 = 19800,
  // negated. Subtracting the offset turns local time into UTC: "2001-01-01 01:00:00 +0100" becomes
  // 978310800 - 3600 = 978307200.
  const int east = (offset / 100 * 3600 + offset % 100 * 60) * (sign == '-' ? -1 : 1);
  return Instant{static_cast<std::int64_t>(timegm(&date)) - east, 0};
}

int MemoryPlatform::Stat(const std::string& path, FileStatus* status) {
  MakeObject();
  const auto found = stats_.find(path);
  if (found == stats_.end()) {
    errno = ENOENT;
    return -1;
  }
  // A scripted failure leaves *status untouched.
  if (found->second.first == 0) *status = found->second.second;
  return found->second.first;
}

std::string MemoryPlatform::FormatDate(const Instant& instant, const std::string& pattern) {
  MakeObject();
  // The object is counted before the hook runs, so a hook that throws still leaves its trace.
  // Otherwise pattern "yyyy" at 5 seconds gives "yyyy|5|0".
  if (format_hook_) format_hook_();
  return pattern + "|" + std::to_string(instant.seconds) + "|" +
         std::to_string(instant.nanoseconds);
}

}  // namespace vexlar_test
