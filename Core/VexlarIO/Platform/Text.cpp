// SPDX-License-Identifier: MIT
#include "VexlarIO/internal/Text.h"

#include <pwd.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace Vexlar::Core::detail {
namespace {

// Checks, compares and converts Unicode text and takes slash-separated paths apart, purely as
// strings: no path is looked up on disk, and only a leading "~" draws on the environment or the
// user database. Both canonical comparisons run IsValidUtf8 before converting, because fromUTF8
// replaces ill-formed bytes with U+FFFD and could make different inputs look alike. They then
// compare NFD forms, so precomposed and decomposed spellings match.
icu::UnicodeString FromUtf8(const std::string& text) { return icu::UnicodeString::fromUTF8(text); }

// The user's home directory, or empty when neither the environment nor the system knows it.
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A return of 0 with found still null means the user has no entry. pw_dir points into buffer, so
  // the returned string must copy it.
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  // U8_NEXT is given 32-bit offsets here, so longer text is refused before the cast could truncate
  // its size.
  if (text.size() > INT32_MAX) return false;
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t at = 0;
  while (at < length) {
    UChar32 c;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0) return false;
  }
  return true;
}

bool IsAscii(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass this test without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string utf8;
  icu::UnicodeString(text.data(), static_cast<int32_t>(text.size())).toUTF8String(utf8);
  return utf8;
}

// The prefix must end on a character boundary: "é" decomposes to "e" plus U+0301, so it does not
// start with "e".
bool StartsWithCanonically(const std::string& text, const std::string& prefix) {
  if (!IsValidUtf8(text) || !IsValidUtf8(prefix)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString whole = nfd->normalize(FromUtf8(text), status);
  const icu::UnicodeString start = nfd->normalize(FromUtf8(prefix), status);
  if (U_FAILURE(status) || !whole.startsWith(start)) return false;
  // A combining mark right after the match would belong to the prefix's last character.
  return whole.length() == start.length() || nfd->hasBoundaryBefore(whole.char32At(start.length()));
}

bool EqualsCanonically(const std::string& a, const std::string& b) {
  if (!IsValidUtf8(a) || !IsValidUtf8(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString first = nfd->normalize(FromUtf8(a), status);
  const icu::UnicodeString second = nfd->normalize(FromUtf8(b), status);
  return U_SUCCESS(status) && first == second;
}

std::string StandardizePath(const std::string& path) {
  std::string expanded = path;
  // Only "~" alone or before a slash expands; "~name" stays an ordinary component.
  if (path == "~" || path.rfind("~/", 0) == 0) {
    const std::string home = HomeDirectory();
    if (!home.empty()) expanded = home + path.substr(1);
  }
  const bool absolute = !expanded.empty() && expanded.front() == '/';
  std::vector<std::string> kept;
  size_t start = 0;
  while (start <= expanded.size()) {
    size_t end = expanded.find('/', start);
    if (end == std::string::npos) end = expanded.size();
    const std::string component = expanded.substr(start, end - start);
    // In an absolute path ".." removes the component before it and stops at the root:
    // "/a/./b//../c" becomes "/a/c". A relative path keeps its "..", so "a/../b" is unchanged.
    if (component == ".." && absolute) {
      if (!kept.empty()) kept.pop_back();
    } else if (!component.empty() && component != ".") {
      kept.push_back(component);
    }
    start = end + 1;
  }
  std::string standard = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) standard += '/';
    standard += kept[i];
  }
  // A relative path such as "./" loses every component and becomes "."; only an empty path stays
  // empty.
  if (standard.empty() && !path.empty()) standard = ".";
  return standard;
}

std::vector<std::string> PathComponents(const std::string& path) {
  std::vector<std::string> components;
  if (!path.empty() && path.front() == '/') components.emplace_back("/");
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A trailing slash is kept as a last "/" component, so "/a//b/" gives "/", "a", "b", "/"; the
  // size test keeps "/" from being listed twice.
  if (path.size() > 1 && path.back() == '/') components.emplace_back("/");
  return components;
}

std::string PathExtension(const std::string& path) {
  const size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return std::string();
  const size_t name_start = path.rfind('/', last);
  const size_t first = name_start == std::string::npos ? 0 : name_start + 1;
  const size_t dot = path.rfind('.', last);
  // A dot before the last component belongs to a folder: "/a.b/c" has no extension, while
  // "/a.b/c.tar.gz/" gives "gz".
  if (dot == std::string::npos || dot < first) return std::string();
  return path.substr(dot + 1, last - dot);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return FromUtf8(a).caseCompare(FromUtf8(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string AppendPathComponent(const std::string& folder, const std::string& name) {
  // Adding a slash to an empty folder would turn a relative name into an absolute path.
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace Vexlar::Core::detail
