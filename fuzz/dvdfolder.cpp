// SPDX-License-Identifier: MIT
// Fuzzes IsDVDFromFolder over small generated trees of folders, files and symbolic links (cycles
// included), built in a fresh temporary folder per input and compared with a plain search.
#include <VexlarIO/DeviceUtils_mac.h>
#include <dirent.h>
#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FuzzInput.h"

namespace {

// Few names make collisions likely, and near misses such as "ifo", "ifo.x" and "e.IFO." sit beside
// real matches.
constexpr const char* kNames[] = {"a",     "b",     "c",     "VIDEO_TS", "VIDEO_TS.IFO",
                                  "x.ifo", "x.IfO", "ifo",   ".ifo",     "a.ifo.bak",
                                  "ifo.x", "d.i",   "AUDIO", "e.IFO."};
constexpr size_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
constexpr int kMaxEntries = 30;

// Only the text after the last dot counts, in any ASCII case: "x.IfO" and ".ifo" match,
// "a.ifo.bak" does not, and "e.IFO." has an empty extension.
bool HasIfoExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return extension == "ifo";
}

// The answer the library must give: some folder reachable through folders and links holds an
// entry named with the extension ifo.
bool Search(const std::string& path, std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat info;
  // stat follows links, so a link to a folder is searched like the folder, while a dangling or
  // self-referring link ends here.
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Device and inode identify a folder whatever path led to it, which ends cycles. Returning false
  // loses nothing, because the first visit covers its contents.
  if (!visited.insert({info.st_dev, info.st_ino}).second) return false;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closing before the recursion keeps deep trees from holding one open handle per level.
  closedir(dir);
  for (const std::string& name : names) {
    // The name alone decides, so a folder or a broken link called "x.ifo" counts as well. The
    // starting path's own name is never tested.
    if (HasIfoExtension(name)) return true;
  }
  for (const std::string& name : names) {
    if (Search(path + "/" + name, visited)) return true;
  }
  return false;
}

std::string MakeTempRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vexlar-fuzz-dvd-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) __builtin_trap();
  return pattern;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = 3;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexlar_fuzz::FuzzInput in(data, size);
  const std::string root = MakeTempRoot();
  std::vector<std::string> folders = {""};  // relative to root; "" is root itself
  std::vector<std::string> entries;         // every path made, for links and the start

  for (int made = 0; made < kMaxEntries && !in.Empty(); ++made) {
    const uint8_t kind = in.Byte() % 5;
    // Parents come only from real folders, never links, so each new path lies physically under
    // root.
    const std::string parent = folders[in.Byte() % folders.size()];
    const std::string relative =
        (parent.empty() ? "" : parent + "/") + kNames[in.Byte() % kNameCount];
    const std::string path = root + "/" + relative;
    if (kind == 0 || kind == 1) {
      // When the name is taken nothing new joins folders, but the path exists anyway and is still
      // recorded in entries below.
      if (mkdir(path.c_str(), 0755) == 0) folders.push_back(relative);
    } else if (kind == 2) {
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) close(fd);
    } else {
      // Targets stay inside root so the search never leaves the tree.
      std::string target;
      const uint8_t choice = in.Byte();
      switch (choice % 6) {
        case 0:
          target = ".";
          break;
        case 1:
          // From a folder below root, ".." reaches root at the highest; in root itself it would
          // escape, hence ".".
          target = parent.empty() ? "." : "..";
          break;
        case 2:
          // No entry of kNames has this name, so the link always dangles.
          target = "missing";
          break;
        case 3:
          target = path;  // itself: a link that never resolves
          break;
        default: {
          // Only remainders 4 and 5 arrive here, so parity separates them: 10 picks a folder, 11
          // an earlier entry, which may itself be a link and so form a chain.
          const std::string& to = entries.empty() || choice % 2 == 0
                                      ? folders[in.Byte() % folders.size()]
                                      : entries[in.Byte() % entries.size()];
          target = to.empty() ? root : root + "/" + to;
          break;
        }
      }
      if (symlink(target.c_str(), path.c_str()) != 0) continue;
    }
    entries.push_back(relative);
  }

  // Remainder 0 keeps root, as does 1 when nothing was made; the others try a missing path and a
  // folder with a trailing slash.
  std::string start = root;
  const uint8_t choice = in.Byte();
  if (choice % 4 == 1 && !entries.empty()) {
    start = root + "/" + entries[in.Byte() % entries.size()];
  } else if (choice % 4 == 2) {
    start = root + "/missing";
  } else if (choice % 4 == 3) {
    start = root + "/" + folders[in.Byte() % folders.size()] + "/";
  }

  std::set<std::pair<dev_t, ino_t>> visited;
  const bool expected = Search(start, visited);
  VEXLAR_FUZZ_CHECK(Vexlar::Core::IsDVDFromFolder(start) == expected);

  std::error_code ignored;
  // remove_all deletes links without following them, and the error_code overload keeps a failed
  // cleanup from throwing.
  std::filesystem::remove_all(root, ignored);
  return 0;
}
