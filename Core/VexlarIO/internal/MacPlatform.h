// SPDX-License-Identifier: MIT
// The macOS backend of the platform seam: the volume, device and date steps of macOS, over the
// thin layer of the macOS calls they name (MacCalls.h). Internal to the library; never installed.
#pragma once

#include <VexlarIO/Platform/Platform.h>

#include <optional>
#include <string>

#include "VexlarIO/internal/MacCalls.h"

namespace Vexlar::Core::detail {

// Answers the seam's questions as macOS does. Volumes are mounted at "/Volumes/" + name, and are
// searched in the order of the volume table: an index whose query fails is skipped, the status
// kNoSuchVolume ends the search, network volumes and volumes whose parameters name no device are
// passed over. Text reaches the platform as UTF-8; a path that is not valid UTF-8 has no platform
// string, so it names no volume, folder or item. Calls that make platform objects (the date
// questions) bracket them in temporaries that end on every way out, an exception too. Safe to use
// from several threads when the calls are.
class MacPlatform final : public IPlatform {
 public:
  // calls is borrowed and must outlive this object.
  explicit MacPlatform(MacCalls& calls);
  ~MacPlatform() override;

  // The first local volume whose mount path begins path as plain text, compared case-sensitively
  // with canonically equivalent Unicode counted as equal: no separator needs to follow the
  // name, so a path under "/Volumes/DiscA" also begins with the mount path of "Disc".
  std::optional<Volume> VolumeHoldingPath(const std::string& path) override;
  // The path is standardised ("~" expanded, ".", ".." and doubled separators removed) and must
  // be absolute and exist; its third component names the volume ("/", "Volumes", name), so "/" and
  // "/Volumes" name none. The volume is the first local one whose mount path is canonically equal
  // to the first three components, so "/Volumes/DiscA/x" is on DiscA whatever comes first.
  std::optional<Volume> VolumeOfItem(const std::string& path) override;

  // The first registry entry of the BSD name; IO_OBJECT_NULL when no matching can be made.
  io_service_t FindDevice(const std::string& device_name) override;
  void ReleaseDevice(io_object_t device) override;
  // "/dev/" or, with raw, "/dev/r", followed by the entry's "BSD Name".
  std::optional<std::string> DeviceNodePath(io_object_t device, bool raw) override;
  // Whether the entry conforms to "IODVDMedia".
  bool HoldsDvdMedia(io_object_t device) override;
  // The node as ASCII text (a node that is not ASCII fails with EILSEQ, as if it could not be
  // opened), opened with O_RDONLY, asked, and closed on every way out.
  bool ReadDvdStructure(const std::string& node, DvdStructureRequest* request) override;

  std::optional<Listing> ListDirectory(const std::string& path) override;

  // The creation date from the item's attributes; when that is exactly 1904-01-01 00:00:00 UTC,
  // the zero of the classic Mac OS clock, the birth time that stat reports (whole seconds)
  // instead. Raises PlatformException("Null pointer", "NSDate is nil") when that instant cannot be
  // built and PlatformException("Function failed", "stat returns non-zero value") when stat fails.
  std::optional<Instant> BirthTime(const std::string& path) override;
  // As the platform's formatter does, with its default locale and time zone.
  std::string FormatDate(const Instant& instant, const std::string& pattern) override;

 private:
  MacCalls& calls_;
};

}  // namespace Vexlar::Core::detail
