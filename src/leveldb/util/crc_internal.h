// The two CRC-32C paths, for tests and benchmarks that compare them. Others use util/crc.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace leveldb::util::crc_internal {

// Table-driven (slicing by 8), any CPU.
uint32_t Portable(uint32_t crc, const void* data, size_t n);
// The SSE4.2 crc32 instruction; only when HasHardware().
uint32_t Hardware(uint32_t crc, const void* data, size_t n);
// Whether this CPU has the instruction (checked once).
bool HasHardware();

}  // namespace leveldb::util::crc_internal
