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
