// A tour of VexlarIO: reads a memory block through a stream and catches a seek past its end.
#include <cstdio>
#include <string>

#include <boost/exception/diagnostic_information.hpp>

#include <VexlarIO/VexlarIO.h>

namespace {

void MemoryStream() {
  static const uint8_t kBlock[] = {'V', 'e', 'x', 'l', 'a', 'r', 'I', 'O', '!', '\n'};
  Vexlar::SP<Vexlar::Core::IDataInput> stream =
      Vexlar::Core::DataInputMemory::Create(kBlock, sizeof kBlock);

  uint8_t head[4];
  const Vexlar::ioSize got = stream->Read(head, sizeof head);
  std::printf("memory stream: read %llu bytes \"%.*s\", position %llu of %llu\n",
              static_cast<unsigned long long>(got), static_cast<int>(got),
              reinterpret_cast<const char*>(head),
              static_cast<unsigned long long>(stream->GetPosition()),
              static_cast<unsigned long long>(stream->GetSize()));

  try {
    stream->SetPosition(11);
  } catch (const Vexlar::Core::IOException& e) {
    const unsigned long long* seek = boost::get_error_info<Vexlar::Core::SeekInfo>(e);
    std::printf("seek to %llu refused; position stays %llu\n", seek != nullptr ? *seek : 0ULL,
                static_cast<unsigned long long>(stream->GetPosition()));
    std::printf("%s", boost::diagnostic_information(e).c_str());
  }
}

}  // namespace

int main() {
  MemoryStream();
  return 0;
}
