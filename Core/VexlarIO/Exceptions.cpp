// SPDX-License-Identifier: MIT
#include <VexlarIO/Exceptions.h>

#include <boost/exception/get_error_info.hpp>

namespace Vexlar::Core {

namespace {

// The tag's text, or nullptr when it is missing or empty.
template <class Info>
const std::string* Text(const boost::exception& exception) {
  const std::string* text = boost::get_error_info<Info>(exception);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// Whether the exception names a file, an error code or a position.
bool HasPlace(const boost::exception& exception) {
  return boost::get_error_info<FilenameInfo>(exception) != nullptr ||
         boost::get_error_info<SystemErrorCodeInfo>(exception) != nullptr ||
         boost::get_error_info<SeekInfo>(exception) != nullptr;
}

// The name of the library's most derived exception class that the exception belongs to.
const char* TypeName(const std::exception& exception) {
  if (dynamic_cast<const IOException*>(&exception) != nullptr) return "Vexlar::Core::IOException";
  if (dynamic_cast<const CoreException*>(&exception) != nullptr) {
    return "Vexlar::Core::CoreException";
  }
  if (dynamic_cast<const Exception*>(&exception) != nullptr) return "Vexlar::Exception";
  return exception.what();
}

}  // namespace

std::string DescribeError(const std::exception& exception) {
  const auto* tagged = dynamic_cast<const boost::exception*>(&exception);
  const std::string* description = tagged != nullptr ? Text<DescriptionInfo>(*tagged) : nullptr;
  const std::string* details = tagged != nullptr ? Text<DetailsInfo>(*tagged) : nullptr;

  std::string line;
  if (description != nullptr && details != nullptr) {
    line = *description + ": " + *details;
  } else if (description != nullptr || details != nullptr) {
    line = description != nullptr ? *description : *details;
  } else if (tagged != nullptr && HasPlace(*tagged)) {
    // The library's exceptions keep the standard what() text, which says nothing; their type does.
    line = TypeName(exception);
  } else {
    const std::string what = exception.what();
    line = what.substr(0, what.find('\n'));
  }
  if (tagged == nullptr) return line;

  if (const std::string* file = boost::get_error_info<FilenameInfo>(*tagged)) {
    line += " (file " + *file + ")";
  }
  if (const int* code = boost::get_error_info<SystemErrorCodeInfo>(*tagged)) {
    line += " (errno " + std::to_string(*code) + ")";
  }
  if (const unsigned long long* seek = boost::get_error_info<SeekInfo>(*tagged)) {
    line += " (seek " + std::to_string(*seek) + ")";
  }
  return line;
}

}  // namespace Vexlar::Core
