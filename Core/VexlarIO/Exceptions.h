// SPDX-License-Identifier: MIT
// The library's exceptions, the tags of the error information they carry, and AddStack.
//
// The exception classes hold no data: everything travels as Boost error information, attached at
// the throw site and read back with boost::get_error_info, for example
//
//   catch (const Vexlar::Core::IOException& e) {
//     if (const unsigned long long* seek = boost::get_error_info<Vexlar::Core::SeekInfo>(e)) ...
//   }
//
// boost::diagnostic_information(e) renders every tag as a line such as
// "[Vexlar::Core::IOException::TagSeek*] = 11". Every throw goes through BOOST_THROW_EXCEPTION, so
// the function, file and line of the throw site are recorded too.
#pragma once

#include <VexlarCore/CallStack.h>
#include <VexlarIO/Export.h>

#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Vexlar {

// Tags: declared only, used as the first argument of boost::error_info.
struct TagDescription;      // std::string: what failed, for a person
struct TagFilename;         // std::string: the file's path as UTF-8
struct TagDetails;          // std::string: further detail, usually strerror(errno)
struct TagCallStack;        // std::string: the thrower's call stack (GetCallStack)
struct TagSystemErrorCode;  // int: the errno value

// The error information type of each tag, to attach it (e << FilenameInfo(path)) and to read it
// back (boost::get_error_info<FilenameInfo>(e)).
using DescriptionInfo = boost::error_info<TagDescription, std::string>;
using FilenameInfo = boost::error_info<TagFilename, std::string>;        // of TagFilename
using DetailsInfo = boost::error_info<TagDetails, std::string>;          // of TagDetails
using CallStackInfo = boost::error_info<TagCallStack, std::string>;      // of TagCallStack
using SystemErrorCodeInfo = boost::error_info<TagSystemErrorCode, int>;  // of TagSystemErrorCode

// The root of the library's own exceptions. what() is the standard library's default text.
class VEXLAR_IO_API Exception : public virtual std::exception, public virtual boost::exception {};

namespace Core {

// A general failure of the library.
class VEXLAR_IO_API CoreException : public virtual Exception {};

// A failure of a stream or a pipe.
class VEXLAR_IO_API IOException : public virtual CoreException {
 public:
  struct TagSeek;  // unsigned long long: the position that a seek rejected
};

// The error information type of IOException::TagSeek.
using SeekInfo = boost::error_info<IOException::TagSeek, unsigned long long>;

// One line for a person, from any exception, for example
//
//   catch (const std::exception& e) { std::cerr << Vexlar::Core::DescribeError(e) << "\n"; }
//
// prints "Can not open file for reading: No such file or directory (file /tmp/missing.bin)" for a
// file that DataInputFile::Create cannot open. The line is made of, in this order:
//   - the description (TagDescription) and the details (TagDetails), joined by ": " when both are
//     there, or whichever one is there; when neither is but one of the tags below is, the
//     exception's type ("Vexlar::Core::IOException (seek 11)"); otherwise the what() text up to
//     its first line feed (the library's std::invalid_argument carry the call stack after one);
//   - " (file NAME)" when TagFilename is there;
//   - " (errno N)" when TagSystemErrorCode is there;
//   - " (seek N)" when IOException::TagSeek is there.
// An empty description or details text counts as absent, so no ": " is left dangling. Tag values
// appear verbatim. The call stack and the throw location are left out (one line); the whole
// information is in boost::diagnostic_information(e). For an exception without tags, the library's
// untagged IOException included, the line is its what() text. Never throws but std::bad_alloc.
// Any thread may call it.
VEXLAR_IO_API std::string DescribeError(const std::exception& exception);

}  // namespace Core

// Attaches the calling thread's call stack to one of the library's exceptions and returns the same
// object, so a throw site can build, tag and throw in one expression.
template <class E>
std::enable_if_t<std::is_base_of_v<Exception, E>, const E&> AddStack(const E& exception) {
  exception << CallStackInfo(GetCallStack());
  return exception;
}

// For a standard logic or runtime error, whose text cannot carry tags: returns a new E whose text
// is the old text, a line feed and the call stack.
template <class E>
std::enable_if_t<!std::is_base_of_v<Exception, E> && (std::is_base_of_v<std::logic_error, E> ||
                                                      std::is_base_of_v<std::runtime_error, E>),
                 const E>
AddStack(const E& exception) {
  return E(std::string(exception.what()) + "\n" + GetCallStack());
}

}  // namespace Vexlar
