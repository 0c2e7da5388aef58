// SPDX-License-Identifier: MIT
// Text work on paths and names that the volume, DVD and date functions and their backends share.
// Internal to the library; never installed.
#pragma once

#include <string>
#include <vector>

namespace Vexlar::Core::detail {

// Whether text is well-formed UTF-8. Only such text names anything for the platform functions.
bool IsValidUtf8(const std::string& text);

// Whether every byte of text is below 0x80.
bool IsAscii(const std::string& text);

// text as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& text);

// Whether text begins with prefix, comparing case-sensitively and counting canonically
// equivalent Unicode sequences as equal (precomposed "é" equals "e" + U+0301). The match must end
// where a character ends: "Cafe" does not begin "Cafe\u0301". False when either is not UTF-8.
bool StartsWithCanonically(const std::string& text, const std::string& prefix);

// Whether a and b are equal, counting canonically equivalent Unicode sequences as equal. False
// when either is not UTF-8.
bool EqualsCanonically(const std::string& a, const std::string& b);

// path in standard form: an initial "~" or "~/" becomes the home directory ($HOME, else the
// password database's), "//" and "/./" become "/", a trailing "/" goes, and in an absolute path
// ".." drops the component before it (never above "/"). Relative paths keep their "..". Works on
// the text alone; no symbolic link is resolved.
std::string StandardizePath(const std::string& path);

// The components of path: "/" first for an absolute path, then each name between separators,
// then "/" again when path ends in one. "/Volumes/DVD" gives "/", "Volumes", "DVD".
std::vector<std::string> PathComponents(const std::string& path);

// The text after the last '.' of the last component of path ("IFO" for "VIDEO_TS.IFO", "ifo" for
// ".ifo"); empty when it has no '.'.
std::string PathExtension(const std::string& path);

// Whether a and b are equal once Unicode case folding is applied to both.
bool EqualsIgnoringCase(const std::string& a, const std::string& b);

// folder and name joined by exactly one '/'; name alone when folder is empty.
std::string AppendPathComponent(const std::string& folder, const std::string& name);

}  // namespace Vexlar::Core::detail
