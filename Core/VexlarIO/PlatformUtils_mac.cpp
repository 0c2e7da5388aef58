// SPDX-License-Identifier: MIT
// The portable logic of the creation date; the platform backends that answer its questions live
// in Core/VexlarIO/Platform/.
#include <VexlarIO/Platform/Platform.h>
#include <VexlarIO/PlatformUtils_mac.h>

#include <boost/throw_exception.hpp>
#include <optional>

namespace Vexlar::Core {
namespace {

constexpr char kDatePattern[] = "YYYY-MM-dd kk:mm:ss";

}  // namespace

std::string GetFileCreationDateString(const Vexlar::ioPath& path) {
  std::string result;
  IPlatform& platform = CurrentPlatform();
  try {
    const std::optional<Instant> birth = platform.BirthTime(path.utf8string());
    if (!birth) BOOST_THROW_EXCEPTION(PlatformException("Null pointer", "NSDictionary is nil"));
    result = platform.FormatDate(*birth, kDatePattern);
  } catch (const PlatformException&) {
    // The caller learns of a missing date only through the empty result.
  }
  return result;
}

}  // namespace Vexlar::Core
