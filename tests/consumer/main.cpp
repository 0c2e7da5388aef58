// SPDX-License-Identifier: MIT
// Uses the installed headers and libraries as an application would: a memory stream and its seek
// error, a threaded channel (Boost.Thread), a file's creation date (ICU, which the library links
// privately) and a call stack (Boost.Stacktrace), so a static link needs every private dependency.
#include <VexlarIO/VexlarIO.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

int main(int, char** argv) {
  using namespace Vexlar::Core;
  static const uint8_t kBlock[] = {1, 2, 3};
  Vexlar::SP<IDataInput> stream = DataInputMemory::Create(kBlock, 3);
  uint8_t out[3];
  if (stream->Read(out, 3) != 3 || out[2] != 3) return 1;
  try {
    stream->SetPosition(4);
    return 2;
  } catch (const IOException& e) {
    const unsigned long long* seek = boost::get_error_info<SeekInfo>(e);
    if (seek == nullptr || *seek != 4) return 3;
  }

  // One frame carrying "hi" (an 8-byte native length, then the bytes) for the worker to receive.
  const uint64_t length = 2;
  std::string frames(reinterpret_cast<const char*>(&length), sizeof length);
  frames += "hi";
  std::string sent;
  Vexlar::SP<IDataChannel> channel = CommunicationChannel::Create(
      DataInputString::Create(&frames), DataOutputString::Create(&sent), true);
  uint8_t message[2];
  if (channel->Read(message, 2) != 2 || std::memcmp(message, "hi", 2) != 0) return 4;

  GetFileCreationDateString(Vexlar::ioPath(argv[0]));  // "" where the file system keeps no date
  if (Vexlar::GetCallStack().empty()) return 5;
  // The headers this program was built with and the library it runs with are of one release.
  if (std::strcmp(GetVersionString(), VEXLARIO_VERSION_STRING) != 0) return 6;
  std::printf("consumer: ok, VexlarIO %s\n", GetVersionString());
  return 0;
}
