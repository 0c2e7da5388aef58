// SPDX-License-Identifier: MIT
#include <VexlarIO/Exceptions.h>
#include <VexlarIO/IPCTools.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "VexlarIO/internal/SystemError.h"

namespace Vexlar::Core {
namespace {

// Owns the buffer that tempnam returns, for the length of one call.
class SafeTempName {
 public:
  explicit SafeTempName(const std::string& prefix)
      // The linker calls tempnam dangerous because another process may take the name before the
      // caller creates it. Here the prefix is random and callers create with mkfifo or O_EXCL,
      // which fail on a taken name instead of opening it, so the race cannot be exploited.
      : name_(tempnam(nullptr, prefix.c_str())) {
    if (name_ == nullptr) {
      VEXLAR_THROW_SYSTEM_ERROR_WITH_STACK(
          detail::SystemError<CoreException>(errno).Description("Failed to generate temp name"));
    }
  }
  ~SafeTempName() { std::free(name_); }
  SafeTempName(const SafeTempName&) = delete;
  SafeTempName& operator=(const SafeTempName&) = delete;

  const char* c_str() const { return name_; }

 private:
  char* name_;
};

}  // namespace

std::string GenerateTempFileName() {
  boost::uuids::random_generator generator;
  const SafeTempName name(boost::uuids::to_string(generator()));
  return name.c_str();
}

std::string GeneratePipeName() { return GenerateTempFileName(); }

}  // namespace Vexlar::Core
