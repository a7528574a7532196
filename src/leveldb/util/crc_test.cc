// CRC-32C: the standard check values, the mask, and both paths agreeing everywhere.
#include "leveldb/util/crc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "leveldb/util/crc_internal.h"

namespace leveldb::util {
namespace {

std::string Bytes(int n, int (*f)(int)) {
  std::string s(n, '\0');
  for (int i = 0; i < n; i++) s[i] = static_cast<char>(f(i));
  return s;
}

// A wrong polynomial, reflection or inversion gives checksums that no other program accepts.
TEST(CRC, StandardVectorsOnBothPaths) {
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
      {Bytes(32, [](int i) { return i; }), 0x46DD794Eu},
      {"", 0u},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.data.size());
    EXPECT_EQ(NewCRC(tc.data).Raw(), tc.crc);
    EXPECT_EQ(crc_internal::Portable(0, tc.data.data(), tc.data.size()), tc.crc);
    if (crc_internal::HasHardware()) {
      EXPECT_EQ(crc_internal::Hardware(0, tc.data.data(), tc.data.size()), tc.crc);
    }
  }
}

// The stored value is the masked one; an unmasked or wrongly rotated value breaks every
// journal and table check.
TEST(CRC, MaskAndUpdate) {
  EXPECT_EQ(NewCRC("123456789").Value(), 0xC78AB0E5u);
  EXPECT_EQ(NewCRC("").Value(), 0xA282EAD8u);
  EXPECT_EQ(NewCRC("123").Update("456789").Raw(), NewCRC("123456789").Raw());
  CRC c = NewCRC("123");
  c.Update("456");
  EXPECT_EQ(c.Raw(), NewCRC("123").Raw()) << "Update returns a copy";
}

// The hardware path handles heads, 8-byte words and tails separately; a slip at any length or
// alignment would show only on some blocks.
TEST(CRC, PathsAgreeOnEveryLengthAndAlignment) {
  if (!crc_internal::HasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 rng(7);
  std::string buf(300, '\0');
  for (auto& ch : buf) ch = static_cast<char>(rng());
  for (size_t start = 0; start < 16; start++) {
    for (size_t n = 0; n <= 100; n++) {
      const char* p = buf.data() + start;
      uint32_t seed = rng();
      ASSERT_EQ(crc_internal::Hardware(seed, p, n), crc_internal::Portable(seed, p, n))
          << "start " << start << " len " << n;
    }
  }
  std::string big(1 << 20, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  EXPECT_EQ(crc_internal::Hardware(0, big.data() + 3, big.size() - 3),
            crc_internal::Portable(0, big.data() + 3, big.size() - 3));
}

// The hardware path runs three streams over stripes of a few hundred bytes and joins them: a
// wrong join table, stripe offset or hand-over to the single stream shows only on inputs long
// enough to take that path, at some lengths.
TEST(CRC, PathsAgreeAcrossTheThreeStreamStripes) {
  if (!crc_internal::HasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::mt19937 rng(11);
  std::string buf(5000, '\0');
  for (auto& ch : buf) ch = static_cast<char>(rng());
  for (size_t start : {0, 1, 7, 8}) {
    for (size_t n : {383, 384, 385, 391, 392, 767, 768, 769, 1151, 1152, 1160, 2048, 4096, 4100}) {
      const char* p = buf.data() + start;
      uint32_t seed = rng();
      ASSERT_EQ(crc_internal::Hardware(seed, p, n), crc_internal::Portable(seed, p, n))
          << "start " << start << " len " << n;
    }
  }
}

}  // namespace
}  // namespace leveldb::util
