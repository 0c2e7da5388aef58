// SPDX-License-Identifier: MIT
// Fuzzes DataOutputString and DataInputString over one string that the caller also changes
// between calls, against a model string and model positions. Writes and reads also take their
// bytes from, or put them into, the string itself (through the bit writer too), where the model is
// a copy of the source taken before the call.
#include <VexlarIO/DataBitOutput.h>
#include <VexlarIO/DataInputString.h>
#include <VexlarIO/DataOutputString.h>
#include <VexlarIO/Exceptions.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzInput.h"

namespace {

using Vexlar::ioSize;
using Vexlar::SP;
using Vexlar::Core::IOException;

// Keeps the fuzzer's memory small: no size the target asks for exceeds this unless it is one the
// string can never reach.
constexpr ioSize kSizeCap = 256 * 1024;

// A position or size from the input: mostly near the current size, sometimes one of the extremes.
ioSize PickSize(vexlar_fuzz::FuzzInput& in, ioSize current, ioSize max_size) {
  switch (in.Byte() % 8) {
    case 0:
      return std::numeric_limits<ioSize>::max();
    case 1:
      return max_size + 1 + in.Byte();
    case 2:
      return ioSize{1} << 63;
    case 3:
      return current + 1;
    case 4:
      return current;
    default:
      return in.InRange(current + 64 < kSizeCap ? current + 64 : kSizeCap);
  }
}

// The seek rejection must carry the rejected position and no other tag.
void CheckSeekRejection(const IOException& e, ioSize position) {
  const unsigned long long* seek = boost::get_error_info<Vexlar::Core::SeekInfo>(e);
  VEXLAR_FUZZ_CHECK(seek != nullptr && *seek == position);
  VEXLAR_FUZZ_CHECK(boost::get_error_info<Vexlar::DescriptionInfo>(e) == nullptr);
  VEXLAR_FUZZ_CHECK(boost::get_error_info<Vexlar::FilenameInfo>(e) == nullptr);
  VEXLAR_FUZZ_CHECK(boost::get_error_info<Vexlar::DetailsInfo>(e) == nullptr);
  VEXLAR_FUZZ_CHECK(boost::get_error_info<Vexlar::CallStackInfo>(e) == nullptr);
  VEXLAR_FUZZ_CHECK(boost::get_error_info<Vexlar::SystemErrorCodeInfo>(e) == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexlar_fuzz::FuzzInput in(data, size);
  std::string str;
  SP<Vexlar::Core::IDataOutput> output = Vexlar::Core::DataOutputString::Create(&str);
  SP<Vexlar::Core::IDataInput> input = Vexlar::Core::DataInputString::Create(&str);
  const ioSize max_size = str.max_size();
  std::string model;
  ioSize out_position = 0;
  ioSize in_position = 0;
  std::vector<uint8_t> buffer;

  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    switch (op % 11) {
      case 0: {  // Write of bytes from the input
        size_t taken = 0;
        const uint8_t* bytes = in.Take(in.Byte(), &taken);
        VEXLAR_FUZZ_CHECK(output->Write(bytes, taken) == taken);
        // Even an empty Write fills the gap a caller left by shortening the string.
        if (model.size() < out_position + taken) model.resize(out_position + taken, '\0');
        model.replace(out_position, taken, reinterpret_cast<const char*>(bytes), taken);
        out_position += taken;
        break;
      }
      case 1: {  // Write of a length the string can never reach: nothing of buffer is read
        const uint8_t byte = 0;
        ioSize count = std::numeric_limits<ioSize>::max();
        switch (in.Byte() % 4) {
          case 0:
            count = max_size - (out_position < max_size ? out_position : max_size) + 1;
            break;
          case 1:
            count = ioSize{1} << 63;
            break;
          case 2:
            // position + count wraps to exactly 0 in 64 bits.
            if (out_position != 0) count = 0 - out_position;
            break;
          default:
            break;
        }
        try {
          output->Write(&byte, count);
          VEXLAR_FUZZ_CHECK(false);
        } catch (const std::length_error&) {
        }
        break;
      }
      case 2: {
        const ioSize new_size = PickSize(in, model.size(), max_size);
        const bool possible = new_size <= max_size;
        try {
          output->SetSize(new_size);
          VEXLAR_FUZZ_CHECK(possible);
          model.resize(new_size, '\0');
          if (out_position > new_size) out_position = new_size;
        } catch (const std::length_error&) {
          VEXLAR_FUZZ_CHECK(!possible);
        }
        break;
      }
      case 3:
      case 4: {
        const bool is_output = op % 11 == 3;
        const ioSize position = PickSize(in, model.size(), max_size);
        const bool accepted = position <= model.size();
        try {
          if (is_output) {
            output->SetPosition(position);
          } else {
            input->SetPosition(position);
          }
          VEXLAR_FUZZ_CHECK(accepted);
          (is_output ? out_position : in_position) = position;
        } catch (const IOException& e) {
          VEXLAR_FUZZ_CHECK(!accepted);
          CheckSeekRejection(e, position);
        }
        break;
      }
      case 5: {  // Read; the largest request also probes position + size overflow
        const uint8_t choice = in.Byte();
        const ioSize request = choice == 255 ? std::numeric_limits<ioSize>::max() : choice * 8;
        const ioSize left = in_position < model.size() ? model.size() - in_position : 0;
        const ioSize expected = request < left ? request : left;
        buffer.assign(expected + 1, 0xA5);
        VEXLAR_FUZZ_CHECK(input->Read(buffer.data(), request) == expected);
        VEXLAR_FUZZ_CHECK(expected == 0 ||
                          std::memcmp(buffer.data(), model.data() + in_position, expected) == 0);
        VEXLAR_FUZZ_CHECK(buffer[expected] == 0xA5);
        in_position += expected;
        break;
      }
      case 6: {  // The caller appends
        size_t taken = 0;
        const uint8_t* bytes = in.Take(in.Byte() % 64, &taken);
        if (model.size() + taken <= kSizeCap) {
          str.append(reinterpret_cast<const char*>(bytes), taken);
          model.append(reinterpret_cast<const char*>(bytes), taken);
        }
        break;
      }
      case 7: {  // The caller shrinks, possibly below both positions
        const size_t new_size = in.InRange(model.size());
        str.resize(new_size);
        model.resize(new_size);
        break;
      }
      case 8: {  // The caller assigns new text
        const size_t length = in.Byte() % 32;
        const std::string text(length, static_cast<char>(in.Byte()));
        str = text;
        model = text;
        break;
      }
      case 9: {  // Write of bytes taken from the string itself, directly or through the bit writer
        const uint8_t how = in.Byte();
        // Without spare capacity, any growth moves the string away from the source.
        if (how & 1) str.shrink_to_fit();
        const size_t source = in.InRange(model.size());
        const size_t taken = in.InRange(model.size() - source);
        const std::string bytes = model.substr(source, taken);
        const auto* from = reinterpret_cast<const uint8_t*>(str.data()) + source;
        const bool bit_writer = (how & 2) != 0;
        if (bit_writer) {
          // A fresh writer at a byte boundary writes each byte as it is, one Write a byte, and
          // for no bytes calls no Write at all.
          Vexlar::Core::DataBitOutput(output).WriteData(from, taken);
        } else {
          VEXLAR_FUZZ_CHECK(output->Write(from, taken) == taken);
        }
        if (taken != 0 || !bit_writer) {
          if (model.size() < out_position + taken) model.resize(out_position + taken, '\0');
          model.replace(out_position, taken, bytes);
          out_position += taken;
        }
        break;
      }
      case 10: {  // Read into the string itself
        const size_t destination = in.InRange(model.size());
        const size_t request = in.InRange(model.size() - destination);
        const ioSize left = in_position < model.size() ? model.size() - in_position : 0;
        const ioSize expected = request < left ? request : left;
        const std::string bytes = model.substr(expected == 0 ? 0 : in_position, expected);
        VEXLAR_FUZZ_CHECK(
            input->Read(reinterpret_cast<uint8_t*>(str.data()) + destination, request) == expected);
        model.replace(destination, expected, bytes);
        in_position += expected;
        break;
      }
    }
    VEXLAR_FUZZ_CHECK(str == model);
    VEXLAR_FUZZ_CHECK(output->GetSize() == model.size());
    VEXLAR_FUZZ_CHECK(input->GetSize() == model.size());
    VEXLAR_FUZZ_CHECK(output->GetPosition() == out_position);
    VEXLAR_FUZZ_CHECK(input->GetPosition() == in_position);
    if (model.size() > kSizeCap) {
      str.clear();
      model.clear();
    }
  }
  return 0;
}
