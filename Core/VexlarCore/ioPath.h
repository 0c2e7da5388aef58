// SPDX-License-Identifier: MIT
// A file-system path held as UTF-8 text.
#pragma once

#include <VexlarCore/Export.h>

#include <filesystem>
#include <string>
#include <utility>

namespace Vexlar {

// A value type over a UTF-8 path: cheap to copy, compared as text, empty when default-constructed.
// It never touches the file system except in create_directories.
class VEXLAR_CORE_API ioPath {
 public:
  ioPath() = default;
  // The path whose text is utf8. Implicit, as are the conversions from const char* and from
  // std::filesystem::path, so text and file-system paths pass wherever a path is asked.
  ioPath(std::string utf8) : utf8_(std::move(utf8)) {}  // NOLINT: implicit by design
  // The path whose text is utf8; the empty path for null.
  ioPath(const char* utf8) : utf8_(utf8 != nullptr ? utf8 : "") {}  // NOLINT: implicit by design
  // The path's text as std::filesystem::path::string gives it (UTF-8 on Linux).
  ioPath(const std::filesystem::path& path) : utf8_(path.string()) {}  // NOLINT: implicit by design

  // The path as UTF-8 text, as handed to the system's file calls.
  const std::string& utf8string() const { return utf8_; }
  // The directory that holds this path ("a/b" for "a/b/c"); empty when there is none.
  ioPath parent_path() const;
  // Whether the text is empty (a default-constructed path).
  bool empty() const { return utf8_.empty(); }

  // Creates every missing directory of path. Returns whether the directory exists afterwards;
  // never throws for a file-system failure.
  static bool create_directories(const ioPath& path);

  // Paths compare as their texts, byte by byte: "a/b" and "a//b" differ.
  friend bool operator==(const ioPath& a, const ioPath& b) { return a.utf8_ == b.utf8_; }
  // Whether the texts differ.
  friend bool operator!=(const ioPath& a, const ioPath& b) { return a.utf8_ != b.utf8_; }
  // Orders paths by their texts, byte by byte, for ordered containers.
  friend bool operator<(const ioPath& a, const ioPath& b) { return a.utf8_ < b.utf8_; }

 private:
  std::string utf8_;
};

}  // namespace Vexlar
