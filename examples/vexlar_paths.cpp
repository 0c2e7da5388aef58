// SPDX-License-Identifier: MIT
// For each path on the command line: the device behind its volume, whether it lies on DVD media,
// whether it holds a DVD-Video folder structure, and its creation date.
//
//   vexlar-paths /media/user/MY_DVD /tmp/notes.txt
#include <VexlarIO/DeviceUtils_mac.h>
#include <VexlarIO/PlatformUtils_mac.h>

#include <cstdio>
#include <string>

namespace {

const char* YesNo(bool answer) { return answer ? "yes" : "no"; }

// What the text stands for when it is empty.
std::string OrNone(const std::string& text) { return text.empty() ? "(none)" : text; }

void Describe(const std::string& path) {
  using namespace Vexlar::Core;
  std::printf("%s\n", path.c_str());
  std::printf("  volume device identifier: %s\n", OrNone(DetermineDeviceIdForVolume(path)).c_str());
  std::printf("  device path: %s (raw: %s)\n",
              OrNone(ObtainFullBSDDevicePathForVolumePath(path, false)).c_str(),
              OrNone(ObtainFullBSDDevicePathForVolumePath(path, true)).c_str());
  const bool dvd = IsVolumeDVD(path);
  std::printf("  on DVD media: %s\n", YesNo(dvd));
  // Only a disc can answer the copy-protection question; any other drive would just complain.
  if (dvd) std::printf("  copy protection declared: %s\n", YesNo(IsDVDProtected(path)));
  std::printf("  DVD-Video folder: %s\n", YesNo(IsDVDFromFolder(path)));
  std::printf("  created: %s\n", OrNone(GetFileCreationDateString(path)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    if (*argv[i] == '\0') {
      std::fprintf(stderr, "%s: an empty path names nothing\n", argv[0]);
      return 2;
    }
    Describe(argv[i]);
  }
  return 0;
}
