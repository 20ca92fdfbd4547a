#pragma once

#include <cstdint>
#include <vector>

// The camera's EEPROM image: a Motorola S-record text of S0 (block header), S1 (16-bit address
// data) and S9 (end of block) lines.
namespace corvkest {

struct SRecordData {
  std::uint16_t address = 0;
  std::vector<std::uint8_t> data;
};

struct SRecordBlock {
  std::uint16_t address = 0;         // from the block's S0 line
  std::vector<std::uint8_t> header;  // the S0 line's data bytes
  std::vector<SRecordData> records;  // the S1 lines, in file order
};

struct SRecordImage {
  std::vector<SRecordBlock> blocks;
};

// Reads an S-record text. Lines end at a carriage return or line feed; a last line without one
// is ignored, and any character other than a letter, a digit or a line end rejects the whole
// text. 0, 10017 for an empty text, 10031 for a malformed one (no lines, a record type other than
// S0, S1 and S9, a length mismatch, a non-hexadecimal digit, a wrong checksum). An S9 line appends
// a copy of the current block; only an S0 line starts a new one.
std::int32_t ReadSRecords(const std::vector<std::uint8_t>& text, SRecordImage* image);

// The byte at an address: the first data record, in block and record order, that holds it.
// 0, or 10034 when no record holds the address.
std::int32_t ReadImageByte(const SRecordImage& image, std::uint32_t address, std::uint8_t* value);

// The checksum of a record: the one's complement of the low byte of the sum of the count, the
// address bytes and the data bytes.
std::uint8_t SRecordChecksum(std::uint8_t count, std::uint16_t address,
                             const std::vector<std::uint8_t>& data);

}  // namespace corvkest
