#include "devices/s_record.h"

#include <string>

#include "devices/result_codes.h"

namespace corvkest {
namespace {

bool IsAlnum(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits the text into lines; false when a character other than a letter, a digit, a carriage
// return or a line feed occurs. A last line without its line end is dropped.
bool SplitLines(const std::vector<std::uint8_t>& text, std::vector<std::string>* lines) {
  std::string current;
  for (const std::uint8_t c : text) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) lines->push_back(current);
      current.clear();
    } else if (IsAlnum(c)) {
      current.push_back(static_cast<char>(c));
    } else {
      lines->clear();
      return false;
    }
  }
  return true;
}

// The value of a run of hexadecimal digits; like a number conversion, it reads the leading
// digits and fails only when the first character is not one.
bool LeadingHex(const std::string& text, std::uint32_t* value) {
  if (text.empty() || HexDigit(text[0]) < 0) return false;
  std::uint32_t v = 0;
  for (const char c : text) {
    const int d = HexDigit(c);
    if (d < 0) break;
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  *value = v;
  return true;
}

}  // namespace

std::uint8_t SRecordChecksum(std::uint8_t count, std::uint16_t address,
                             const std::vector<std::uint8_t>& data) {
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  for (const std::uint8_t b : data)
    sum += b;
  return static_cast<std::uint8_t>(~sum & 0xFF);
}

std::int32_t ReadSRecords(const std::vector<std::uint8_t>& text, SRecordImage* image) {
  if (image == nullptr) return result::kInvalidPointer;
  if (text.empty()) return result::kFailedToReadImageData;
  std::vector<std::string> lines;
  SplitLines(text, &lines);
  if (lines.empty()) return result::kCouldNotParseS19;

  SRecordImage out;
  SRecordBlock current;
  for (const std::string& line : lines) {
    if (line.size() < 2 || line[0] != 'S' || (line[1] != '0' && line[1] != '1' && line[1] != '9')) {
      return result::kCouldNotParseS19;
    }
    const char type = line[1];
    if (type == '0') current = SRecordBlock();
    std::uint32_t count = 0;
    std::uint32_t address = 0;
    if (line.size() < 8 || !LeadingHex(line.substr(2, 2), &count) ||
        !LeadingHex(line.substr(4, 4), &address)) {
      return result::kCouldNotParseS19;
    }
    const std::string data = line.substr(8);
    // The count covers the address, the data and the checksum: the data text is 2 x count - 4
    // characters, of which the last pair is the checksum.
    if (count < 3 || data.size() != 2 * count - 4) return result::kCouldNotParseS19;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < data.size(); i += 2) {
      const int hi = HexDigit(data[i]);
      const int lo = HexDigit(data[i + 1]);
      if (hi < 0 || lo < 0) return result::kCouldNotParseS19;
      bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    const std::uint8_t checksum = bytes.back();
    bytes.pop_back();
    const auto address16 = static_cast<std::uint16_t>(address);
    if (SRecordChecksum(static_cast<std::uint8_t>(count), address16, bytes) != checksum) {
      return result::kCouldNotParseS19;
    }
    if (type == '0') {
      current.address = address16;
      current.header = std::move(bytes);
    } else if (type == '1') {
      current.records.push_back({address16, std::move(bytes)});
    } else {
      out.blocks.push_back(current);
    }
  }
  *image = std::move(out);
  return result::kOk;
}

std::int32_t ReadImageByte(const SRecordImage& image, std::uint32_t address, std::uint8_t* value) {
  if (value == nullptr) return result::kInvalidPointer;
  for (const SRecordBlock& block : image.blocks) {
    for (const SRecordData& record : block.records) {
      if (address >= record.address && address - record.address < record.data.size()) {
        *value = record.data[address - record.address];
        return result::kOk;
      }
    }
  }
  return result::kCouldNotReadS19Byte;
}

}  // namespace corvkest
