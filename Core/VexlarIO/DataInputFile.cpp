// SPDX-License-Identifier: MIT
#include <VexlarIO/DataInputFile.h>
#include <VexlarIO/Exceptions.h>
#include <sys/stat.h>

#include <cerrno>

#include "VexlarIO/internal/FileOffset.h"
#include "VexlarIO/internal/SystemError.h"

namespace Vexlar::Core {

DataInputFile::DataInputFile(const ioPath& path) : filename_(path) {
  // "e": close-on-exec, so programs the host starts do not inherit the file.
  file_ = std::fopen(filename_.utf8string().c_str(), "rbe");
  if (file_ == nullptr) return;
  // glibc opens a directory for reading without complaint; it is no file to read, so refuse it.
  struct stat status {};
  if (fstat(fileno(file_), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file_);
    file_ = nullptr;
    errno = EISDIR;
    return;
  }
  fseeko(file_, 0, SEEK_END);
  size_ = detail::TellOf(file_);
  fseeko(file_, 0, SEEK_SET);
}

DataInputFile::~DataInputFile() {
  if (file_ != nullptr) std::fclose(file_);
}

SP<IDataInput> DataInputFile::Create(const ioPath& path) {
  SP<DataInputFile> stream(new DataInputFile(path));
  if (!stream->Good()) {
    const int error = errno;
    VEXLAR_THROW_SYSTEM_ERROR_WITH_STACK(detail::SystemError<IOException>(error)
                                             .Filename(path.utf8string())
                                             .Description("Can not open file for reading")
                                             .Details());
  }
  return stream;
}

ioSize DataInputFile::Read(uint8_t* buffer, ioSize size) {
  if (size == 0) return 0;
  // The end-of-file flag of an earlier short read would stop fread before it asks the system, so
  // bytes appended since then would never be seen.
  std::clearerr(file_);
  return std::fread(buffer, 1, size, file_);
}

const ioPath& DataInputFile::GetFilename() const { return filename_; }

ioSize DataInputFile::GetSize() const { return size_; }

ioSize DataInputFile::GetPosition() const { return detail::TellOf(file_); }

void DataInputFile::SetPosition(ioSize position) { detail::SeekTo(file_, position); }

}  // namespace Vexlar::Core
