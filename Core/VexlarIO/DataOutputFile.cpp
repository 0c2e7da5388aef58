#include <VexlarIO/DataOutputFile.h>
#include <VexlarIO/Exceptions.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/throw_exception.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "VexlarIO/internal/FileOffset.h"

namespace Vexlar::Core {
namespace {

// The stream's one exception: the system's text for the current errno.
IOException SystemError() {
  const char* text = std::strerror(errno);
  IOException error;
  error << DescriptionInfo(text);
  return error;
}

}  // namespace

void DataOutputFile::Fclose(FILE* file) {
  if (file != nullptr) std::fclose(file);
}

DataOutputFile::DataOutputFile(const ioPath& path) : filename_(path) {
  ioPath::create_directories(filename_.parent_path());
  // reset with a deleter closes the file itself if the bookkeeping cannot be allocated.
  // "e": close-on-exec, so programs the host starts do not inherit the file.
  file_.reset(std::fopen(filename_.utf8string().c_str(), "wbe"), &Fclose);
  if (file_ == nullptr) BOOST_THROW_EXCEPTION(SystemError());
  // Every Write reaches the system at once, so a buffer would only copy; without one a failed
  // write also leaves no stale bytes behind to reappear at a later flush.
  std::setvbuf(file_.get(), nullptr, _IONBF, 0);
  if (fseeko(file_.get(), 0, SEEK_END) != 0) BOOST_THROW_EXCEPTION(SystemError());
  const off_t end = ftello(file_.get());
  if (end == -1) BOOST_THROW_EXCEPTION(SystemError());
  size_ = static_cast<ioSize>(end);
  if (fseeko(file_.get(), 0, SEEK_SET) != 0) BOOST_THROW_EXCEPTION(SystemError());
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
    const IOException error = SystemError();
    std::clearerr(file_.get());
    BOOST_THROW_EXCEPTION(error);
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
    BOOST_THROW_EXCEPTION(SystemError());
  }
  if (ftruncate(fileno(file_.get()), static_cast<off_t>(size)) != 0)
    BOOST_THROW_EXCEPTION(SystemError());
  if (GetPosition() > size) SetPosition(size);
}

ioSize DataOutputFile::GetPosition() const { return detail::TellOf(file_.get()); }

void DataOutputFile::SetPosition(ioSize position) {
  if (detail::SeekTo(file_.get(), position) != 0) BOOST_THROW_EXCEPTION(SystemError());
}

}  // namespace Vexlar::Core
