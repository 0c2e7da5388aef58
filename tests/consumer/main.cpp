// Reads a memory stream and catches its seek error through the installed headers and libraries.
#include <cstdio>

#include <boost/exception/get_error_info.hpp>

#include <VexlarIO/VexlarIO.h>

int main() {
  static const uint8_t kBlock[] = {1, 2, 3};
  Vexlar::SP<Vexlar::Core::IDataInput> stream = Vexlar::Core::DataInputMemory::Create(kBlock, 3);
  uint8_t out[3];
  if (stream->Read(out, 3) != 3 || out[2] != 3) return 1;
  try {
    stream->SetPosition(4);
  } catch (const Vexlar::Core::IOException& e) {
    const unsigned long long* seek = boost::get_error_info<Vexlar::Core::SeekInfo>(e);
    if (seek == nullptr || *seek != 4) return 2;
    std::puts("consumer: ok");
    return 0;
  }
  return 3;
}
