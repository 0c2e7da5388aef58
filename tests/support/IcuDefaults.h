// SPDX-License-Identifier: MIT
#ifndef VEXLAR_TESTS_SUPPORT_ICUDEFAULTS_H_
#define VEXLAR_TESTS_SUPPORT_ICUDEFAULTS_H_

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace vexlar_test {

// Sets ICU's default locale and time zone for the whole process, what ICU formats with when given
// none (the library names its own), and puts the previous ones back when it goes. Not
// thread-safe.
class IcuDefaults {
 public:
  IcuDefaults() : locale_(icu::Locale::getDefault()), zone_(icu::TimeZone::createDefault()) {}
  ~IcuDefaults() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale_, status);
    icu::TimeZone::adoptDefault(zone_.release());
  }
  IcuDefaults(const IcuDefaults&) = delete;
  IcuDefaults& operator=(const IcuDefaults&) = delete;

  // locale such as "en_US"; zone an Olson name ("Europe/Berlin") or a custom one ("GMT+05:00").
  // Returns false when ICU refuses either.
  bool Set(const std::string& locale, const std::string& zone) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale.c_str()), status);
    std::unique_ptr<icu::TimeZone> time_zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    if (*time_zone == icu::TimeZone::getUnknown()) return false;
    icu::TimeZone::adoptDefault(time_zone.release());
    return U_SUCCESS(status);
  }

 private:
  icu::Locale locale_;
  std::unique_ptr<icu::TimeZone> zone_;
};

}  // namespace vexlar_test

#endif  // VEXLAR_TESTS_SUPPORT_ICUDEFAULTS_H_
