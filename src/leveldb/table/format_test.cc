#include "leveldb/table/format.h"

#include <gtest/gtest.h>

#include <random>

#include "leveldb/keys/key.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/util/crc.h"

namespace leveldb::table {
namespace {

// Varints must round-trip every width, and decoding must refuse missing, truncated and
// over-long (more than 64 bits) forms instead of wrapping.
TEST(Format, Varints) {
  for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(127), uint64_t(128), uint64_t(300),
                     uint64_t(1) << 35, uint64_t(1) << 63, ~uint64_t(0)}) {
    SCOPED_TRACE(v);
    std::string s;
    appendUvarint(s, v);
    uint64_t got = 0;
    EXPECT_EQ(getUvarint(s, &got), s.size());
    EXPECT_EQ(got, v);
  }
  std::string max;
  appendUvarint(max, ~uint64_t(0));
  EXPECT_EQ(max, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10));

  struct Bad {
    const char* name;
    std::string bytes;
  };
  for (const Bad& b :
       {Bad{"empty", ""}, Bad{"truncated", "\x80"},
        Bad{"tenth byte too big", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10)},
        Bad{"eleven bytes", std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)}}) {
    SCOPED_TRACE(b.name);
    uint64_t v = 7;
    EXPECT_EQ(getUvarint(b.bytes, &v), 0u);
  }
}

// Handles are two varints; a handle that does not decode gives a zero handle and 0 bytes.
TEST(Format, BlockHandles) {
  blockHandle bh{4135, 1 << 20};
  std::string s;
  appendBlockHandle(s, bh);
  s += "trailing";
  auto [got, n] = decodeBlockHandle(s);
  EXPECT_EQ(got, bh);
  EXPECT_EQ(n, s.size() - 8);

  for (std::string bad :
       {std::string(), std::string("\x05"), std::string("\x05\x80"), std::string("\x80\x80")}) {
    auto [z, m] = decodeBlockHandle(bad);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(z, blockHandle{});
  }
  EXPECT_EQ(sharedPrefixLen("abcd", "abzz"), 2u);
  EXPECT_EQ(sharedPrefixLen("ab", "abc"), 2u);
  EXPECT_EQ(sharedPrefixLen("", "abc"), 0u);
}

// The footer is 48 bytes: both handles from byte 0, zero padding to 40, then the magic bytes.
TEST(Format, FooterBytes) {
  std::string f = encodeFooter(blockHandle{13, 8}, blockHandle{300, 2});
  ASSERT_EQ(f.size(), 48u);
  EXPECT_EQ(f.substr(0, 5), std::string("\x0d\x08\xac\x02\x02", 5));
  EXPECT_EQ(f.substr(5, 35), std::string(35, '\0'));
  EXPECT_EQ(f.substr(40), std::string("\x57\xfb\x80\x8b\x24\x75\x47\xdb", 8));
}

std::string trailer(std::string_view block, char type) {
  std::string t(1, type);
  std::string crc(4, '\0');
  putUint32LE(crc.data(), util::NewCRC(std::string(block) + t).Value());
  return t + crc;
}

// The empty table (no compression, bytewise comparer) is exactly 92 bytes: an empty data block,
// an empty meta-index, an index with one entry (the empty key pointing at the data block) and
// the footer. Built here by hand, byte by byte.
TEST(Format, GoldenEmptyTable) {
  const std::string empty("\x00\x00\x00\x00\x01\x00\x00\x00", 8);
  std::string want;
  want += empty + trailer(empty, 0);  // data block at 0, length 8
  want += empty + trailer(empty, 0);  // meta-index at 13, length 8
  // Index at 26: shared 0, unshared 0, value length 2, handle (0, 8); restart 0; count 1.
  const std::string index = std::string("\x00\x00\x02\x00\x08", 5) + empty;
  want += index + trailer(index, 0);
  std::string footer = std::string("\x0d\x08\x1a\x0d", 4) + std::string(36, '\0') +
                       std::string("\x57\xfb\x80\x8b\x24\x75\x47\xdb", 8);
  want += footer;
  ASSERT_EQ(want.size(), 92u);

  opt::Options o;
  o.Compression = opt::NoCompression;
  EXPECT_EQ(testing::buildTable({}, &o), want);

  // Closing an empty table with the internal-key comparer must not ask it for the successor of
  // an empty key, and gives the same bytes.
  iComparer icmp(comparer::DefaultComparer());
  opt::Options io = o;
  io.Comparer = std::shared_ptr<const comparer::Comparer>(&icmp, [](auto*) {});
  EXPECT_EQ(testing::buildTable({}, &io), want);
}

// The piecewise Snappy decoder must give exactly the library's bytes, however the decoding is
// cut into pieces (literals of every length form, copies of every offset size, overlapping
// copies of a repeated pattern); and a damaged stream must never make it read or write outside
// its buffers (the sanitizers watch), nor decode where the library refuses.
TEST(Format, SnappyStreamAgreesWithTheLibrary) {
  std::mt19937 rnd(5);
  auto randomBytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rnd());
    return s;
  };
  struct Input {
    const char* name;
    std::string bytes;
  };
  std::string mixed;
  for (int i = 0; mixed.size() < 100000; i++) {
    mixed += randomBytes(rnd() % 300);                                   // literals, long ones too
    mixed += std::string(rnd() % 200, static_cast<char>('a' + i % 26));  // overlapping copies
    mixed += mixed.substr(mixed.size() / 3, rnd() % 64 + 4);             // near and far copies
  }
  const Input inputs[] = {
      {"one byte", "x"},
      {"random", randomBytes(5000)},
      {"repeated byte", std::string(3000, 'z')},
      {"short pattern",
       [] {
         std::string s;
         while (s.size() < 4000) s += "abc";
         return s;
       }()},
      {"mixed, beyond 64 KiB", mixed},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    std::string z(snappyMaxCompressedLen(in.bytes.size()), '\0');
    z.resize(snappyCompress(in.bytes, z.data()));
    ASSERT_EQ(*snappyDecodedLen(z), in.bytes.size());
    for (size_t step : {size_t(1), size_t(7), size_t(100), in.bytes.size()}) {
      SCOPED_TRACE(step);
      std::string out(in.bytes.size(), '\0');
      snappyStream dec(z, out.data(), out.size());
      for (size_t want = step; dec.produced() < out.size(); want += step) {
        ASSERT_TRUE(dec.fill(want));
        ASSERT_GE(dec.produced(), std::min(want, out.size()));
      }
      EXPECT_EQ(out, in.bytes);
    }
    // Damage: a flipped byte, or the stream cut short.
    for (int k = 0; k < 300; k++) {
      std::string bad = z;
      if (k % 3 == 0) {
        bad.resize(rnd() % bad.size());
      } else {
        bad[rnd() % bad.size()] ^= static_cast<char>(1 << (rnd() % 8));
      }
      auto n = snappyDecodedLen(bad);
      if (!n || *n > 200000) continue;
      std::string lib(*n, '\0'), ours(*n, '\0');
      const bool libOK = snappyDecompress(bad, lib.data());
      snappyStream dec(bad, ours.data(), ours.size());
      const bool oursOK = dec.fill(ours.size());
      if (libOK) {
        EXPECT_TRUE(oursOK);
        EXPECT_EQ(ours, lib);
      }
    }
  }
}

}  // namespace
}  // namespace leveldb::table
