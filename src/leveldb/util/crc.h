// The masked CRC-32C checksum stored in journal chunks and table block trailers.
#pragma once

#include <cstdint>
#include <string_view>

namespace leveldb::util {

// Raw CRC-32C (Castagnoli, reflected 0x82F63B78) of data, continuing from crc. Uses the SSE4.2
// instruction when the CPU has it, else a table-driven fallback.
uint32_t Crc32c(uint32_t crc, const void* data, size_t n);

// A running CRC-32C value.
class CRC {
 public:
  constexpr CRC() = default;
  constexpr explicit CRC(uint32_t raw) : v_(raw) {}

  // Continues over more bytes; the receiver is unchanged.
  CRC Update(std::string_view b) const { return CRC(Crc32c(v_, b.data(), b.size())); }

  // The masked checksum: rotate right by 15 bits and add 0xA282EAD8.
  constexpr uint32_t Value() const { return ((v_ >> 15) | (v_ << 17)) + 0xA282EAD8u; }

  constexpr uint32_t Raw() const { return v_; }

 private:
  uint32_t v_ = 0;
};

// CRC-32C of the bytes, starting from 0.
inline CRC NewCRC(std::string_view b) { return CRC().Update(b); }

}  // namespace leveldb::util
