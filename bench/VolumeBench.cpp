// SPDX-License-Identifier: MIT
// The cost of asking which device holds a path: one DetermineDeviceIdForVolume plus one
// ObtainFullBSDDevicePathForVolumePath, against the least that can answer it, reading and
// splitting the mount table once plus one stat, with the system's own mounts and with 1,000 bind
// mounts more. The bind mounts live in the program's own private mount namespace, so they go when
// it ends; making them needs root, and without it the program says it skipped and does nothing.
//
//   sudo build/release/bench/vexlar-bench-volumes
#include <VexlarIO/DeviceUtils_mac.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/Compare.h"
#include "support/Scratch.h"
#include "support/Verdict.h"

namespace {

// The bind mounts of the run, each a folder of one scratch directory bound onto itself.
class BindMounts {
 public:
  explicit BindMounts(std::string directory) : directory_(std::move(directory)) {}
  ~BindMounts() {
    Resize(0);
    for (int i = 0; i < folders_; ++i) rmdir(Folder(i).c_str());
    rmdir(directory_.c_str());
  }
  BindMounts(const BindMounts&) = delete;
  BindMounts& operator=(const BindMounts&) = delete;

  // Makes exactly count bind mounts exist; false when the system refuses one.
  bool Resize(int count) {
    for (; mounted_ > count; --mounted_) {
      if (umount(Folder(mounted_ - 1).c_str()) != 0) return false;
    }
    for (; mounted_ < count; ++mounted_) {
      const std::string folder = Folder(mounted_);
      if (mounted_ == folders_) {
        if (mkdir(folder.c_str(), 0700) != 0) return false;
        ++folders_;
      }
      if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
  }

  // A file that the questions are asked about, beside the mounts.
  std::string Probe() const { return directory_ + "/probe"; }

 private:
  std::string Folder(int i) const { return directory_ + "/" + std::to_string(i); }

  std::string directory_;
  int folders_ = 0;
  int mounted_ = 0;
};

BindMounts* bind_mounts = nullptr;

// The whole mount table, read once as a program that parses it would.
std::string ReadMountTable() {
  std::string table;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return table;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) {
    table.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return table;
}

// Splits the table into its lines and each line into its fields, the least a parser does.
size_t SplitMountTable(const std::string& table, std::vector<std::string_view>* fields) {
  fields->clear();
  size_t lines = 0;
  const std::string_view text(table);
  size_t start = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == ' ' || text[at] == '\n') {
      if (at > start) fields->push_back(text.substr(start, at - start));
      if (at < text.size() && text[at] == '\n') ++lines;
      start = at + 1;
    }
  }
  return lines;
}

// The kernel's name of the block device that holds path: stat's device number through sysfs.
std::string KernelDeviceOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "?";
  const std::string link = "/sys/dev/block/" + std::to_string(major(status.st_dev)) + ":" +
                           std::to_string(minor(status.st_dev));
  char target[PATH_MAX] = {};
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::string();
  const std::string device(target, static_cast<size_t>(length));
  return device.substr(device.rfind('/') + 1);
}

void Arguments(benchmark::internal::Benchmark* family) {
  family->ArgName("extra_mounts")->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
}

// Ours: the device of the probe's volume and its raw node, as a caller asks them.
void DeviceOfAPath(benchmark::State& state) {
  if (!bind_mounts->Resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("the bind mounts could not be made");
    return;
  }
  const std::string probe = bind_mounts->Probe();
  std::string device;
  std::string node;
  for (auto _ : state) {
    device = Vexlar::Core::DetermineDeviceIdForVolume(probe);
    node = Vexlar::Core::ObtainFullBSDDevicePathForVolumePath(probe, true);
    benchmark::DoNotOptimize(device.data());
    benchmark::DoNotOptimize(node.data());
  }
  std::vector<std::string_view> fields;
  state.counters["mounts"] = static_cast<double>(SplitMountTable(ReadMountTable(), &fields));
  const std::string expected = KernelDeviceOf(probe);
  vexlar_bench::Verdict(
      state,
      {{device == expected, "the device is not the one that the kernel reports"},
       {node == (expected.empty() ? "" : "/dev/" + expected), "the node is not the device's"}});
}

// The baseline: the mount table read and split once, and the probe's status.
void MountTableAndStat(benchmark::State& state) {
  if (!bind_mounts->Resize(static_cast<int>(state.range(0)))) {
    state.SkipWithError("the bind mounts could not be made");
    return;
  }
  const std::string probe = bind_mounts->Probe();
  std::vector<std::string_view> fields;
  size_t lines = 0;
  for (auto _ : state) {
    const std::string table = ReadMountTable();
    lines = SplitMountTable(table, &fields);
    struct stat status {};
    benchmark::DoNotOptimize(stat(probe.c_str(), &status));
    benchmark::DoNotOptimize(status.st_dev);
    benchmark::DoNotOptimize(fields.data());
  }
  state.counters["mounts"] = static_cast<double>(lines);
}

BENCHMARK(DeviceOfAPath)->Apply(Arguments);
BENCHMARK(MountTableAndStat)->Apply(Arguments);

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::printf("vexlar-bench-volumes: skipped: the bind mounts need root\n");
    return 0;
  }
  // A mount namespace of the program's own, private, so that its mounts reach no other process
  // and go with it.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("vexlar-bench-volumes: a private mount namespace");
    return 1;
  }
  const std::string directory = vexlar_bench::MakeTemporaryDirectory("vexlar-bench-volumes");
  if (directory.empty()) {
    std::perror("vexlar-bench-volumes: a scratch directory");
    return 1;
  }
  BindMounts mounts(directory);
  const int probe = open(mounts.Probe().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (probe < 0) {
    std::perror("vexlar-bench-volumes: the probe file");
    return 1;
  }
  close(probe);
  bind_mounts = &mounts;
  const int status = vexlar_bench::Main(argc, argv, {{"DeviceOfAPath", "MountTableAndStat"}});
  unlink(mounts.Probe().c_str());
  return status;
}
