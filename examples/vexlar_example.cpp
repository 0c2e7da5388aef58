// A tour of VexlarIO: memory, file, string and placeholder streams, and the errors they throw.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Writes a file (making its directory), reads it back at a position, then fails to open a
// missing one.
void FileStreams() {
  std::string scratch = (std::filesystem::temp_directory_path() / "vexlar-example-XXXXXX").string();
  if (mkdtemp(scratch.data()) == nullptr) return;
  const std::string path = scratch + "/notes/hello.txt";
  {
    Vexlar::SP<Vexlar::Core::IDataOutput> out = Vexlar::Core::DataOutputFile::Create(path);
    const std::string text = "Hello, file streams.";
    out->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    std::printf("file stream: wrote %llu bytes to %s\n",
                static_cast<unsigned long long>(out->GetSize()), path.c_str());
  }
  Vexlar::SP<Vexlar::Core::IDataInput> in = Vexlar::Core::DataInputFile::Create(path);
  in->SetPosition(7);
  char word[4];
  const Vexlar::ioSize got = in->Read(reinterpret_cast<uint8_t*>(word), sizeof word);
  std::printf("file stream: read \"%.*s\" at position 7\n", static_cast<int>(got), word);

  try {
    Vexlar::Core::DataInputFile::Create(scratch + "/missing.txt");
  } catch (const Vexlar::Core::IOException& e) {
    std::printf("opening a missing file: %s (%s)\n",
                boost::get_error_info<Vexlar::DescriptionInfo>(e)->c_str(),
                boost::get_error_info<Vexlar::DetailsInfo>(e)->c_str());
  }
  std::filesystem::remove_all(scratch);
}

// Produces a buffer in a string through the output interface, then parses it back.
void StringStreams() {
  std::string buffer;
  Vexlar::SP<Vexlar::Core::IDataOutput> out = Vexlar::Core::DataOutputString::Create(&buffer);
  const std::string parts[] = {"alpha,", "beta,", "gamma"};
  for (const std::string& part : parts) {
    out->Write(reinterpret_cast<const uint8_t*>(part.data()), part.size());
  }
  out->SetPosition(0);
  out->Write(reinterpret_cast<const uint8_t*>("A"), 1);
  Vexlar::SP<Vexlar::Core::IDataInput> in = Vexlar::Core::DataInputString::Create(&buffer);
  in->SetPosition(6);
  char beta[4];
  in->Read(reinterpret_cast<uint8_t*>(beta), sizeof beta);
  std::printf("string stream: \"%s\", %llu bytes, \"%.4s\" at 6\n", buffer.c_str(),
              static_cast<unsigned long long>(in->GetSize()), beta);

  Vexlar::SP<Vexlar::Core::IDataInput> placeholder =
      Vexlar::Core::DataInputFF::Create(std::string("/nowhere/only-a-name.bin"));
  std::printf("placeholder: name %s, size %llu\n",
              placeholder->GetFilename().utf8string().c_str(),
              static_cast<unsigned long long>(placeholder->GetSize()));
}

// Packs three bit fields into a string and reads them back, most significant bit first.
void BitFields() {
  std::string packed;
  {
    Vexlar::Core::DataBitOutput writer(Vexlar::Core::DataOutputString::Create(&packed));
    writer.WriteBits(5, 3);    // 101
    writer.WriteBits(80, 7);   // 1010000
    writer.WriteBits(0x3, 2);  // 11
    writer.Flush();            // pads the last byte with zero bits
  }
  std::printf("bit writer: %zu bytes:", packed.size());
  for (const char byte : packed) std::printf(" %02X", static_cast<unsigned char>(byte));
  std::printf("\n");

  static const uint8_t kHeader[] = {0xB4, 0x3C, 0x81};
  Vexlar::Core::DataBitInput reader(Vexlar::Core::DataInputMemory::Create(kHeader, 3));
  const uint64_t version = reader.ReadBits(3);
  const uint64_t kind = reader.ReadBits(7);
  const uint64_t flags = reader.ReadBits(6);
  std::printf("bit reader over B4 3C 81: version %llu, kind 0x%llX, flags 0x%llX, %llu bits left\n",
              static_cast<unsigned long long>(version), static_cast<unsigned long long>(kind),
              static_cast<unsigned long long>(flags),
              static_cast<unsigned long long>(reader.BitsLeft()));
}

}  // namespace

int main() {
  MemoryStream();
  FileStreams();
  StringStreams();
  BitFields();
  return 0;
}
