// SPDX-License-Identifier: MIT
#include <VexlarCore/ioPath.h>

#include <system_error>

namespace Vexlar {

// On Linux a path's native form is its UTF-8 text, so no conversion happens in either direction.

ioPath ioPath::parent_path() const { return ioPath(std::filesystem::path(utf8_).parent_path()); }

bool ioPath::create_directories(const ioPath& path) {
  if (path.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path.utf8_), error);
  return !error && std::filesystem::is_directory(std::filesystem::path(path.utf8_), error);
}

}  // namespace Vexlar
