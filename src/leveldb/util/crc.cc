// CRC-32C (Castagnoli polynomial, reflected form 0x82F63B78).
//
// Two paths compute the same value: the SSE4.2 `crc32` instruction, chosen at run time when the
// CPU has it, and a portable slicing-by-8 table walk. Both take and return the plain
// (pre-inverted and post-inverted) CRC, so a running value can continue on either.
#include "leveldb/util/crc.h"

#include <array>
#include <cstring>

#include "leveldb/util/crc_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <nmmintrin.h>
#define LEVELDB_CRC_X86 1
#endif

namespace leveldb::util {
namespace crc_internal {
namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// table[k][b]: the CRC contribution of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t;
  constexpr Tables() : t() {
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t c = b;
      for (int i = 0; i < 8; i++) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; b++) {
      for (int k = 1; k < 8; k++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
};

constexpr Tables kTables;

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts; a big-endian host takes the bytewise loop below
}

}  // namespace

uint32_t Portable(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  const auto& t = kTables.t;
  uint32_t c = ~crc;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (n >= 8) {
    uint64_t v = Load64(p) ^ c;
    c = t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
        t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
#endif
  while (n-- > 0) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

#ifdef LEVELDB_CRC_X86

#if defined(__x86_64__)
namespace {

// The crc32 instruction takes three cycles but can start one every cycle: three independent
// streams over three stripes of kStripe bytes keep it busy, and the three values are then
// joined. The join moves a running value over kStripe zero bytes, a linear map of its 32 bits
// that four byte tables give: the value after data d from state s is (s moved over len(d) zero
// bytes) xor (the value after d from state 0). Block checksums (a few KiB each) are on every
// block read, so this is a third of the single-stream time.
constexpr size_t kStripe = 128;

struct ShiftTables {
  uint32_t t[4][256];
};

__attribute__((target("sse4.2"))) ShiftTables makeShiftTables() {
  ShiftTables st{};
  for (int i = 0; i < 4; i++) {
    for (uint32_t b = 0; b < 256; b++) {
      uint64_t c = static_cast<uint64_t>(b) << (8 * i);
      for (size_t k = 0; k < kStripe; k += 8) c = _mm_crc32_u64(c, 0);
      st.t[i][b] = static_cast<uint32_t>(c);
    }
  }
  return st;
}

// The running value c moved over kStripe zero bytes.
inline uint32_t shiftStripe(const ShiftTables& st, uint32_t c) {
  return st.t[0][c & 0xFF] ^ st.t[1][(c >> 8) & 0xFF] ^ st.t[2][(c >> 16) & 0xFF] ^
         st.t[3][c >> 24];
}

}  // namespace
#endif

__attribute__((target("sse4.2"))) uint32_t Hardware(uint32_t crc, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    c = _mm_crc32_u8(c, *p++);
    n--;
  }
#if defined(__x86_64__)
  if (n >= 3 * kStripe) {
    static const ShiftTables st = makeShiftTables();
    do {
      uint64_t a = c, b = 0, d = 0;
      for (size_t k = 0; k < kStripe; k += 8) {
        a = _mm_crc32_u64(a, Load64(p + k));
        b = _mm_crc32_u64(b, Load64(p + kStripe + k));
        d = _mm_crc32_u64(d, Load64(p + 2 * kStripe + k));
      }
      c = shiftStripe(st, static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b);
      c = shiftStripe(st, c) ^ static_cast<uint32_t>(d);
      p += 3 * kStripe;
      n -= 3 * kStripe;
    } while (n >= 3 * kStripe);
  }
  uint64_t c64 = c;
  while (n >= 32) {
    c64 = _mm_crc32_u64(c64, Load64(p));
    c64 = _mm_crc32_u64(c64, Load64(p + 8));
    c64 = _mm_crc32_u64(c64, Load64(p + 16));
    c64 = _mm_crc32_u64(c64, Load64(p + 24));
    p += 32;
    n -= 32;
  }
  while (n >= 8) {
    c64 = _mm_crc32_u64(c64, Load64(p));
    p += 8;
    n -= 8;
  }
  c = static_cast<uint32_t>(c64);
#endif
  while (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    c = _mm_crc32_u32(c, v);
    p += 4;
    n -= 4;
  }
  while (n-- > 0) c = _mm_crc32_u8(c, *p++);
  return ~c;
}

bool HasHardware() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return has;
}

#else

uint32_t Hardware(uint32_t crc, const void* data, size_t n) { return Portable(crc, data, n); }
bool HasHardware() { return false; }

#endif

}  // namespace crc_internal

namespace {

using CrcFn = uint32_t (*)(uint32_t, const void*, size_t);

CrcFn Choose() {
  return crc_internal::HasHardware() ? crc_internal::Hardware : crc_internal::Portable;
}

}  // namespace

uint32_t Crc32c(uint32_t crc, const void* data, size_t n) {
  static const CrcFn fn = Choose();
  return fn(crc, data, n);
}

}  // namespace leveldb::util
