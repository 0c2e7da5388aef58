// SPDX-License-Identifier: MIT
#include <VexlarIO/Platform/Platform.h>
#include <VexlarIO/PlatformUtils_mac.h>
#include <gtest/gtest.h>

#include <boost/throw_exception.hpp>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/Files.h"
#include "support/MemoryPlatform.h"
#include "support/TempDir.h"
#include "support/TimeEnvironment.h"

namespace {

using vexlar_test::MemoryMac;
using vexlar_test::MemoryPlatform;
using namespace Vexlar::Core;

// From 1904 to 1970 there are 66 years with 17 leap days, so 66 * 365 + 17 = 24107 days, times
// 86400 seconds is 2082844800.
constexpr std::int64_t kClassicMacEpoch = -2082844800;  // 1904-01-01 00:00:00 UTC
constexpr char kFile[] = "/Users/me/notes.txt";

// script prepares the fake platform before the call, and text is the expected result, where an
// empty string stands for "no date".
struct CreationDateCase {
  const char* what;
  std::function<void(MemoryPlatform&)> script;
  std::string text;
};

TEST(CreationDate, TakesTheReportedDateOrTheBirthTimeBehindA1904Date) {
  const CreationDateCase cases[] = {
      {"the reported date",
       [](MemoryPlatform& p) {
         // The expected texts hold the pattern, the seconds and the nanoseconds, so each row shows
         // which instant reached the formatter.
         p.SetAttributes(kFile, {{Instant{1700000000, 250}}});
       },
       "YYYY-MM-dd kk:mm:ss|1700000000|250"},
      {"1904 falls back to the birth time, without nanoseconds",
       [](MemoryPlatform& p) {
         p.SetAttributes(kFile, {{Instant{kClassicMacEpoch, 0}}});
         // The 999 nanoseconds must not reach the text, which ends in 0.
         p.SetStat(kFile, 0, {1600000000, 999});
       },
       "YYYY-MM-dd kk:mm:ss|1600000000|0"},
      {"a second after 1904 is a real date",
       [](MemoryPlatform& p) {
         // Only the exact 1904 instant triggers the fallback. The birth time differs from the date
         // here, so a wrong fallback would show 1600000000.
         p.SetAttributes(kFile, {{Instant{kClassicMacEpoch + 1, 0}}});
         p.SetStat(kFile, 0, {1600000000, 0});
       },
       "YYYY-MM-dd kk:mm:ss|-2082844799|0"},
      {"1904 and a failing stat",
       [](MemoryPlatform& p) {
         p.SetAttributes(kFile, {{Instant{kClassicMacEpoch, 0}}});
         p.SetStat(kFile, -1, {});
       },
       ""},
      {"no attributes", [](MemoryPlatform&) {}, ""},
      {"attributes without a creation date",
       [](MemoryPlatform& p) { p.SetAttributes(kFile, {{std::nullopt}}); }, ""},
      {"the 1904 instant cannot be built",
       [](MemoryPlatform& p) {
         // The reported date is usable in itself, but without the 1904 instant there is nothing to
         // compare it with, so the result is empty.
         p.SetAttributes(kFile, {{Instant{1700000000, 0}}});
         p.FailDateParsing();
       },
       ""},
      {"the platform raises while formatting",
       [](MemoryPlatform& p) {
         p.SetAttributes(kFile, {{Instant{1700000000, 0}}});
         p.OnFormatDate(
             [] { BOOST_THROW_EXCEPTION(PlatformException("NSInvalidArgumentException", "x")); });
       },
       ""},
  };
  for (const CreationDateCase& c : cases) {
    // A new fake for each row keeps one row's script and counters out of the next.
    MemoryMac mac;
    c.script(mac.calls);
    EXPECT_EQ(GetFileCreationDateString(std::string(kFile)), c.text) << c.what;
    // This holds for the failing rows too: temporaries must be closed on each way out, including
    // when formatting raises.
    EXPECT_EQ(mac.calls.OpenTemporaries(), 0) << c.what << ": temporaries left open";
    EXPECT_EQ(mac.calls.ObjectsMadeOutsideTemporaries(), 0) << c.what;
  }
}

TEST(CreationDate, AMacPathThatIsNotUtf8HasNoDate) {
  MemoryMac mac;
  // In UTF-8 the byte E9 opens a three-byte sequence, so it is invalid at the end of a name.
  // Attributes are set for these same bytes, so the empty result comes from the path and not from
  // a missing date.
  mac.calls.SetAttributes("/Users/me/caf\xe9", {{Instant{1700000000, 0}}});
  EXPECT_EQ(GetFileCreationDateString(std::string("/Users/me/caf\xe9")), "");
}

TEST(CreationDate, ExceptionsOfOtherKindsReachTheCaller) {
  MemoryMac mac;
  mac.calls.SetAttributes(kFile, {{Instant{1700000000, 0}}});
  // A PlatformException at this same point gives an empty string; another type must pass through,
  // still with the temporaries closed.
  mac.calls.OnFormatDate([] { BOOST_THROW_EXCEPTION(std::runtime_error("out of something")); });
  EXPECT_THROW(GetFileCreationDateString(std::string(kFile)), std::runtime_error);
  EXPECT_EQ(mac.calls.OpenTemporaries(), 0);
}

// The week-based year of a date under en_US rules: weeks start on Sunday and week 1 holds
// 1 January, so December's days from the Sunday before a 1 January belong to the next year.
int UsWeekYear(const std::tm& date) {
  const int year = date.tm_year + 1900;
  if (date.tm_mon != 11) return year;
  // Counts on from date's weekday to the next 1 January. For Tuesday 31 December 2024 this is (2 +
  // 0 + 1) % 7 = 3, a Wednesday.
  const int next_january_first = (date.tm_wday + (31 - date.tm_mday) + 1) % 7;
  // With 1 January on a Wednesday (3), days from 32 - 3 = 29 December count to the next year. If
  // it is a Sunday (0), no December day shares its week.
  return next_january_first != 0 && date.tm_mday >= 32 - next_january_first ? year + 1 : year;
}

// The text expected for seconds since 1970 in a zone offset_hours east of UTC, en_US rules.
std::string UsText(std::int64_t seconds, int offset_hours) {
  // Shifting the seconds and then using gmtime_r keeps the expected text independent of the TZ
  // setting under test.
  const std::time_t local =
      static_cast<std::time_t>(seconds + static_cast<std::int64_t>(offset_hours) * 3600);
  std::tm date{};
  gmtime_r(&local, &date);
  char text[64];
  // The pattern's YYYY is the week-based year and its kk runs from 1 to 24, so midnight prints as
  // 24.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", UsWeekYear(date),
                date.tm_mon + 1, date.tm_mday, date.tm_hour == 0 ? 24 : date.tm_hour, date.tm_min,
                date.tm_sec);
  return text;
}

// The birth time that stat(1) reports for path, or none when the file system keeps none.
std::optional<std::int64_t> BirthTimeFromStat(const std::string& path) {
  // The deleter closes the pipe on each return path, and unique_ptr skips it when popen gave null.
  const std::unique_ptr<FILE, int (*)(FILE*)> stat(
      popen(("timeout 10 stat -c %W '" + path + "'").c_str(), "r"), &pclose);
  long long seconds = 0;
  // stat prints 0 for an unknown birth time, so 0 is treated like a failed read.
  if (!stat || std::fscanf(stat.get(), "%lld", &seconds) != 1 || seconds == 0) return std::nullopt;
  return seconds;
}

TEST(CreationDate, ARealFileShowsTheBirthTimeThatStatReportsInTheLocalZone) {
  const vexlar_test::TempDir dir;
  const std::string file = dir.File("created");
  ASSERT_TRUE(vexlar_test::WriteFile(file, "x"));
  const std::optional<std::int64_t> birth = BirthTimeFromStat(file);
  if (!birth) GTEST_SKIP() << "the file system under " << dir.path() << " keeps no birth times";

  // A zone where the file was made between 00:00 and 01:00 local time shows the hour as 24.
  const std::time_t utc = static_cast<std::time_t>(*birth);
  std::tm utc_date{};
  gmtime_r(&utc, &utc_date);
  // Picks the offset that moves the file's hour to 0: hour 5 gives -5, and hour 20 gives +4, which
  // reaches 24. The result stays between -12 and +11.
  const int midnight_offset = utc_date.tm_hour <= 12 ? -utc_date.tm_hour : 24 - utc_date.tm_hour;
  // The Etc zones count hours west of UTC.
  char midnight_zone[32];
  // An offset of -5 therefore becomes "Etc/GMT+5"; %+d writes the sign that these names need.
  std::snprintf(midnight_zone, sizeof midnight_zone, "Etc/GMT%+d", -midnight_offset);

  const struct {
    std::string zone;
    int offset_hours;
  } zones[] = {{"UTC", 0}, {midnight_offset == 0 ? "Etc/GMT" : midnight_zone, midnight_offset}};
  for (const auto& zone : zones) {
    vexlar_test::TimeEnvironment environment;
    // The language fixes the week rules behind YYYY, which must be the en_US ones that UsText
    // follows.
    environment.Set("LANG", "en_US.UTF-8");
    environment.Set("TZ", zone.zone.c_str());
    EXPECT_EQ(GetFileCreationDateString(file), UsText(*birth, zone.offset_hours)) << zone.zone;
  }
  // The date and the space take 11 characters, so the hour starts at index 11. This proves that
  // the second zone did exercise the midnight case.
  EXPECT_EQ(UsText(*birth, midnight_offset).substr(11, 2), "24");
}

TEST(CreationDate, AMissingPathHasNoDateAndANameThatIsNotUtf8HasItsBirthTime) {
  const vexlar_test::TempDir dir;
  const std::string latin1 = dir.File("caf\xe9");
  ASSERT_TRUE(vexlar_test::WriteFile(latin1, "x"));
  // Checked before the possible skip, so it also runs where birth times are not kept.
  EXPECT_EQ(GetFileCreationDateString(dir.File("missing")), "");
  const std::optional<std::int64_t> birth = BirthTimeFromStat(latin1);
  if (!birth) GTEST_SKIP() << "the file system under " << dir.path() << " keeps no birth times";
  vexlar_test::TimeEnvironment environment;
  environment.Set("LANG", "en_US.UTF-8");
  environment.Set("TZ", "UTC");
  EXPECT_EQ(GetFileCreationDateString(latin1), UsText(*birth, 0)) << "a name is bytes on Linux";
}

}  // namespace
