// The creation date of a file or folder as local-time text.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>

#include <string>

namespace Vexlar::Core {

// The creation date of the item at path (a final symbolic link is not followed), formatted with
// the Unicode date pattern "YYYY-MM-dd kk:mm:ss" in the user's locale and time zone: local time,
// no zone and no fraction of a second, as in "2024-12-31 24:30:00". YYYY is the week-based year
// of the locale's week rules, so the last days of December may carry the next year (en_US) and
// the first days of January the previous one (de_DE); kk counts hours 1 to 24, so the hour after
// midnight is 24.
//
// A reported date of exactly 1904-01-01 00:00:00 UTC, the zero of the classic Mac OS clock,
// stands for "unknown"; the birth time that the status query reports (following symbolic links,
// whole seconds) is used instead. Returns an empty string when there is no such item, the file
// system keeps no creation date, a path is not UTF-8, the status query fails or the platform
// raises a PlatformException; nothing is logged. Other exceptions (std::bad_alloc) pass to the
// caller. Keeps no state and takes no lock; safe from any thread.
VEXLAR_IO_API std::string GetFileCreationDateString(const Vexlar::ioPath& path);

}  // namespace Vexlar::Core
