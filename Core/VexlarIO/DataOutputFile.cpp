// SPDX-License-Identifier: MIT
#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/Exceptions.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "VexlarIO/internal/FileOffset.h"
#include "VexlarIO/internal/SystemError.h"

namespace Vexlar::Core {
namespace {

// The stream's one exception: the system's text for the error as its description, nothing else.
using FileError = detail::SystemError<IOException>;

}  // namespace

void DataOutputFile::Fclose(FILE* file) {
  if (file != nullptr) std::fclose(file);
}

DataOutputFile::DataOutputFile(const ioPath& path) : filename_(path) {
  ioPath::create_directories(filename_.parent_path());
  // reset with a deleter closes the file itself if the bookkeeping cannot be allocated.
  // "e": close-on-exec, so programs the host starts do not inherit the file.
  file_.reset(std::fopen(filename_.utf8string().c_str(), "wbe"), &Fclose);
  if (file_ == nullptr) VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
  // Every Write reaches the system at once, so a buffer would only copy; without one a failed
  // write also leaves no stale bytes behind to reappear at a later flush.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  if (fseeko(file_.get(), 0, SEEK_END) != 0)
    VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
  const off_t end = ftello(file_.get());
  if (end == -1) VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
  size_ = static_cast<ioSize>(end);
  if (fseeko(file_.get(), 0, SEEK_SET) != 0)
    VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
}

SP<IDataOutput> DataOutputFile::Create(const ioPath& path) {
  return SP<IDataOutput>(new DataOutputFile(path));
}

ioSize DataOutputFile::Write(const uint8_t* buffer, ioSize size) {
  if (size == 0) return 0;  // buffer may then be null, which fwrite must not see
  const size_t written = std::fwrite(buffer, 1, size, file_.get());
  // A failed fwrite is as much a failure as a failed flush: both leave bytes unwritten.
  const bool write_failed = written < size && std::ferror(file_.get());
  if (std::fflush(file_.get()) != 0 || write_failed) {
    const int error = errno;
    std::clearerr(file_.get());
    VEXLAR_THROW_SYSTEM_ERROR(FileError(error).DescriptionFromError());
  }
  return written;
}

const ioPath& DataOutputFile::GetFilename() const { return filename_; }

ioSize DataOutputFile::GetSize() const {
  struct stat status {};
  if (fstat(fileno(file_.get()), &status) != 0) return size_;
  return static_cast<ioSize>(status.st_size);
}

void DataOutputFile::SetSize(ioSize size) {
  if (size > static_cast<ioSize>(std::numeric_limits<off_t>::max())) {
    errno = EINVAL;
    VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
  }
  if (ftruncate(fileno(file_.get()), static_cast<off_t>(size)) != 0)
    VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
  if (GetPosition() > size) SetPosition(size);
}

ioSize DataOutputFile::GetPosition() const { return detail::TellOf(file_.get()); }

void DataOutputFile::SetPosition(ioSize position) {
  if (detail::SeekTo(file_.get(), position) != 0)
    VEXLAR_THROW_SYSTEM_ERROR(FileError(errno).DescriptionFromError());
}

}  // namespace Vexlar::Core
