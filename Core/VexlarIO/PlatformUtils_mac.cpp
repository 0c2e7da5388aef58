#include <VexlarIO/Platform/Platform.h>
#include <VexlarIO/PlatformUtils_mac.h>

#include <boost/throw_exception.hpp>
#include <optional>

#include "VexlarIO/internal/Text.h"

namespace Vexlar::Core {
namespace {

// The zero of the classic Mac OS clock, which a file system reports for an unknown date.
constexpr char kClassicMacEpoch[] = "1904-01-01 00:00:00 +0000";
constexpr char kDatePattern[] = "YYYY-MM-dd kk:mm:ss";

// Ends the platform's temporaries of one call on every way out of it, a raised exception too.
class TemporariesScope {
 public:
  explicit TemporariesScope(IPlatform& platform) : platform_(platform) {
    platform_.BeginTemporaries();
  }
  ~TemporariesScope() { platform_.EndTemporaries(); }
  TemporariesScope(const TemporariesScope&) = delete;
  TemporariesScope& operator=(const TemporariesScope&) = delete;

 private:
  IPlatform& platform_;
};

}  // namespace

std::string GetFileCreationDateString(const Vexlar::ioPath& path) {
  std::string result;
  IPlatform& platform = CurrentPlatform();
  const TemporariesScope temporaries(platform);
  try {
    const std::string& text = path.utf8string();
    std::optional<IPlatform::ItemAttributes> attributes;
    if (detail::IsValidUtf8(text)) attributes = platform.AttributesOfItem(text);
    if (!attributes || !attributes->creation_date) {
      BOOST_THROW_EXCEPTION(PlatformException("Null pointer", "NSDictionary is nil"));
    }
    Instant date = *attributes->creation_date;
    const std::optional<Instant> classic_epoch = platform.ParseDate(kClassicMacEpoch);
    if (!classic_epoch) BOOST_THROW_EXCEPTION(PlatformException("Null pointer", "NSDate is nil"));
    if (date == *classic_epoch) {
      IPlatform::FileStatus status{};
      if (platform.Stat(path.utf8string(), &status) != 0) {
        BOOST_THROW_EXCEPTION(PlatformException("Function failed", "stat returns non-zero value"));
      }
      date = Instant{status.birth_seconds, 0};
    }
    result = platform.FormatDate(date, kDatePattern);
  } catch (const PlatformException&) {
    // The caller learns of a missing date only through the empty result.
  }
  return result;
}

}  // namespace Vexlar::Core
