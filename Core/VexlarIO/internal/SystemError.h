// SPDX-License-Identifier: MIT
// The one builder of the exceptions that report a failed system call. Internal.
//
// A throw site names the tags it reports, in the order they are attached, and throws through one
// of the two macros below, so that the function, file and line recorded are the site's own:
//
//   const int error = errno;
//   VEXLAR_THROW_SYSTEM_ERROR(detail::SystemError<IOException>(error)
//                                 .Description("Failed to open input pipe")
//                                 .Code()
//                                 .Details());
#pragma once

#include <VexlarIO/Exceptions.h>

#include <boost/throw_exception.hpp>
#include <cstring>
#include <string>

namespace Vexlar::Core::detail {

// Builds an E (IOException or CoreException) for a system call that failed with error, the errno
// value that the caller read once, right after the call. Each operation attaches one tag and
// returns the builder; a tag attached twice keeps the later value.
template <class E>
class SystemError {
 public:
  explicit SystemError(int error) : error_(error) {}

  // TagFilename: the path of the file concerned, as UTF-8.
  SystemError& Filename(const std::string& path) {
    exception_ << FilenameInfo(path);
    return *this;
  }
  // TagDescription: what failed, for a person.
  SystemError& Description(const std::string& text) {
    exception_ << DescriptionInfo(text);
    return *this;
  }
  // TagDescription: the system's text for the error, where that is all the site reports.
  SystemError& DescriptionFromError() { return Description(std::strerror(error_)); }
  // TagSystemErrorCode: the error.
  SystemError& Code() {
    exception_ << SystemErrorCodeInfo(error_);
    return *this;
  }
  // TagDetails: the system's text for the error.
  SystemError& Details() {
    exception_ << DetailsInfo(std::strerror(error_));
    return *this;
  }

  // The exception built so far; it lives as long as the builder.
  const E& Get() const { return exception_; }

 private:
  int error_;
  E exception_;
};

}  // namespace Vexlar::Core::detail

// Throws what builder (a detail::SystemError) has built, recording the calling function, file and
// line.
#define VEXLAR_THROW_SYSTEM_ERROR(builder) BOOST_THROW_EXCEPTION((builder).Get())

// The same with the calling thread's call stack attached (Vexlar::AddStack), taken at the site.
#define VEXLAR_THROW_SYSTEM_ERROR_WITH_STACK(builder) \
  BOOST_THROW_EXCEPTION(::Vexlar::AddStack((builder).Get()))
