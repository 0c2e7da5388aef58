// SPDX-License-Identifier: MIT
// A tour of VexlarIO: memory, file, string and placeholder streams, and the errors they throw.
// Exits with status 1, having said why on stderr, when a part of the tour cannot run or fails.
#include <VexlarIO/VexlarIO.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "channel_exchange.h"

namespace {

// Makes a private scratch directory from template (ending in XXXXXX), or says on stderr why not.
bool MakeScratch(std::string& scratch, const char* part) {
  if (mkdtemp(scratch.data()) != nullptr) return true;
  std::fprintf(stderr, "%s: cannot make a directory %s: %s\n", part, scratch.c_str(),
               std::strerror(errno));
  return false;
}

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
    std::printf("seek to %llu refused; position stays %llu: %s\n", seek != nullptr ? *seek : 0ULL,
                static_cast<unsigned long long>(stream->GetPosition()),
                Vexlar::Core::DescribeError(e).c_str());
  }
}

// Writes a file (making its directory), reads it back at a position, then fails to open a
// missing one.
bool FileStreams() {
  std::string scratch = (std::filesystem::temp_directory_path() / "vexlar-example-XXXXXX").string();
  if (!MakeScratch(scratch, "file streams")) return false;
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
    std::printf("opening a missing file: %s\n", Vexlar::Core::DescribeError(e).c_str());
  }
  std::filesystem::remove_all(scratch);
  return true;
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
  std::printf("placeholder: name %s, size %llu\n", placeholder->GetFilename().utf8string().c_str(),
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

// One process sends a file's bytes through a FIFO; this one receives them and compares.
bool PipeStreams() {
  std::string scratch = (std::filesystem::temp_directory_path() / "vexlar-pipe-XXXXXX").string();
  if (!MakeScratch(scratch, "pipe streams")) return false;
  const std::string file = scratch + "/payload.bin";
  const std::string fifo = scratch + "/fifo";
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 251);
  {
    auto out = Vexlar::Core::DataOutputFile::Create(file);
    out->Write(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  }
  // A FIFO that cannot be made is never opened: whatever holds the name is not ours.
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    std::fprintf(stderr, "pipe streams: cannot make the FIFO %s: %s\n", fifo.c_str(),
                 std::strerror(errno));
    std::filesystem::remove_all(scratch);
    return false;
  }

  const pid_t sender = fork();
  if (sender < 0) {
    std::perror("pipe streams: fork");
    std::filesystem::remove_all(scratch);
    return false;
  }
  if (sender == 0) {
    try {
      auto in = Vexlar::Core::DataInputFile::Create(file);
      auto pipe = Vexlar::Core::DataOutputPipe::Create(fifo, false);
      std::string bytes(in->GetSize(), '\0');
      in->Read(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
      const bool sent =
          pipe->Write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == bytes.size();
      _exit(sent ? 0 : 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pipe streams: the sender: %s\n",
                   Vexlar::Core::DescribeError(e).c_str());
      _exit(1);
    }
  }
  auto pipe = Vexlar::Core::DataInputPipe::Create(fifo, false);
  std::string received(payload.size(), '\0');
  const Vexlar::ioSize got =
      pipe->Read(reinterpret_cast<uint8_t*>(received.data()), received.size());
  int status = 0;
  waitpid(sender, &status, 0);
  std::printf("pipe streams: received %llu of %zu bytes from process %d, %s\n",
              static_cast<unsigned long long>(got), payload.size(), static_cast<int>(sender),
              received == payload ? "identical to the file" : "DIFFERENT from the file");
  std::filesystem::remove_all(scratch);
  return received == payload && status == 0;
}

// With --stdin: reads what the process's standard input holds, as `printf 'abc' | ...` gives it.
void StandardInput() {
  unsigned long chunk = 0;
  Vexlar::SP<Vexlar::Core::IByteDataInput> in = Vexlar::Core::DataStdInput::Create(chunk);
  if (in == nullptr) {
    std::printf("standard input: none\n");
    return;
  }
  std::string text;
  uint8_t buffer[1024];
  for (Vexlar::ioSize got; (got = in->Read(buffer, sizeof buffer)) != 0;) {
    text.append(reinterpret_cast<const char*>(buffer), got);
  }
  std::printf("standard input: %zu bytes \"%s\" (at most %lu a call)\n", text.size(), text.c_str(),
              chunk);
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // The pipes trace every transfer at INFO and warn when a peer closes; the tour shows errors only.
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = google::GLOG_ERROR;
  if (argc > 1 && std::string(argv[1]) == "--stdin") {
    StandardInput();
    return 0;
  }
  try {
    bool ok = RunChannelExchange();
    MemoryStream();
    ok = FileStreams() && ok;
    StringStreams();
    BitFields();
    ok = PipeStreams() && ok;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vexlar-example: %s\n", Vexlar::Core::DescribeError(e).c_str());
    return 1;
  }
}
