// SPDX-License-Identifier: MIT
// The creation date of a file or folder as local-time text.
#pragma once

#include <VexlarCore/ioPath.h>
#include <VexlarIO/Export.h>

#include <string>

namespace Vexlar::Core {

// The creation date of the item at path, as its birth time (a final symbolic link is not
// followed), formatted with the Unicode date pattern "YYYY-MM-dd kk:mm:ss" in the user's time
// locale and time zone: local time, no zone and no fraction of a second, as in
// "2024-12-31 24:30:00". YYYY is the week-based year of the locale's week rules, so the last days
// of December may carry the next year (en_US) and the first days of January the previous one
// (de_DE); kk counts hours 1 to 24, so the hour after midnight is 24.
//
// On Linux the birth time is the one statx reports, the time locale is named by LC_ALL, else
// LC_TIME, else LANG (each skipped when empty; "C" and "POSIX" mean ICU's en_US_POSIX, and a name
// that ICU does not know falls back as ICU's default locale would), and the time zone is TZ, else
// the system's (/etc/localtime); all are read afresh on every call. Under macOS rules the date is
// the one the file manager reports, and one of exactly 1904-01-01 00:00:00 UTC, the zero of the
// classic Mac OS clock, stands for the birth time that stat reports (following symbolic links,
// whole seconds).
//
// Returns an empty string when there is no such item, the file system keeps no birth time, the
// platform cannot answer (a PlatformException, which is caught) or, under macOS rules, the path
// is not UTF-8 or the stat fails; nothing is logged. Other exceptions (std::bad_alloc) pass to
// the caller. Keeps no state and takes no lock; safe from any thread.
VEXLAR_IO_API std::string GetFileCreationDateString(const Vexlar::ioPath& path);

}  // namespace Vexlar::Core
