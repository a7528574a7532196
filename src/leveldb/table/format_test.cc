#include "leveldb/table/format.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace leveldb::table
