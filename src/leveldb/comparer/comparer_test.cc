#include "leveldb/comparer/comparer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace leveldb::comparer {
namespace {

using std::string_literals::operator""s;

// Catches a signed-char comparison or a prefix ordered after its extensions.
TEST(BytewiseComparer, OrdersUnsignedBytesWithPrefixFirst) {
  const Comparer* c = DefaultComparer();
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"", "", 0},        {"", "a", -1},     {"a", "", 1},           {"abc", "abc", 0},
      {"ab", "abc", -1},  {"abd", "abc", 1}, {"\x7f", "\x80", -1},   {"\xff", "\x01", 1},
      {"a\xff", "b", -1}, {"\0"s, ""s, 1},   {"a\0b"s, "a\0c"s, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.a + " vs " + tc.b);
    EXPECT_EQ(c->Compare(tc.a, tc.b), tc.want);
    EXPECT_EQ(c->Compare(tc.b, tc.a), -tc.want);
  }
  EXPECT_EQ(c->Name(), "leveldb.BytewiseComparator");
}

// Catches a comparison eight bytes at a time that reads a word from the wrong end, compares
// bytes signed, loses the order of the tail bytes after the last whole word, or orders a prefix
// wrongly: every length up to past the long-key cut, with the first difference at every
// position and in both directions, against the order of std::string's compare.
TEST(BytewiseComparer, WordsAgreeWithPlainByteOrder) {
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 63, 64, 65, 100}) {
    std::string base(len, '\0');
    for (size_t i = 0; i < len; i++) base[i] = static_cast<char>('a' + i % 26);
    for (size_t at = 0; at < len; at++) {
      for (unsigned char to : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
        std::string other = base;
        other[at] = static_cast<char>(to);
        SCOPED_TRACE(testing::Message() << "len " << len << " at " << at << " to " << int{to});
        EXPECT_EQ(CompareBytewise(base, other), sign(base.compare(other)));
        EXPECT_EQ(CompareBytewise(other, base), sign(other.compare(base)));
        // The same bytes with one more at the end sort after them.
        std::string longer = other + '\x01';
        EXPECT_EQ(CompareBytewise(base, longer), sign(base.compare(longer)));
        EXPECT_EQ(CompareBytewise(longer, other), 1);
      }
    }
    EXPECT_EQ(CompareBytewise(base, base), 0);
  }
}

// Catches a key prefix that orders two keys otherwise than the keys themselves (a merge that
// trusts differing prefixes would then emit keys out of order): short keys, zero bytes where a
// shorter key ends, keys alike in their first eight or sixteen bytes, high bytes, and for
// internal keys the trailer kept out of the prefix, over every pair under both orders.
TEST(BytewiseComparer, PrefixesOrderAsTheKeys) {
  const std::string users[] = {
      ""s,
      "\0"s,
      "\0\0"s,
      "a"s,
      "a\0"s,
      "a\0\0\0\0\0\0\0"s,
      "a\0\0\0\0\0\0\0\0"s,
      "a\x01"s,
      "ab"s,
      "abcdefg"s,
      "abcdefgh"s,
      "abcdefgh\0"s,
      "abcdefghi"s,
      "abcdefgi"s,
      "\x7f"s,
      "\x80"s,
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff"s,
      "0000000000000123"s,
      "000000000000012"s,
      "00000000000001230"s,
      "0000000000000124"s,
      "00000000000001\0"s,
  };
  std::vector<std::string> ikeys;
  for (const auto& u : users) {
    for (uint64_t trailer : {uint64_t{0x101}, uint64_t{0x7ff}}) {
      std::string k = u;
      for (int i = 0; i < 8; i++) k += static_cast<char>(trailer >> (8 * i));
      ikeys.push_back(k);
    }
    if (u.size() < 8) ikeys.push_back(u);  // shorter than a trailer: all user key
  }
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  auto check = [&](const auto& keys, Order o, auto cmp) {
    for (const auto& a : keys) {
      for (const auto& b : keys) {
        int c = KeyPrefix::Compare(KeyPrefix(a, o), KeyPrefix(b, o));
        if (c == 0) continue;
        SCOPED_TRACE(testing::Message() << "order " << static_cast<int>(o) << " " << a.size()
                                        << "-byte key vs " << b.size() << "-byte key");
        EXPECT_EQ(c, sign(cmp(a, b)));
      }
    }
  };
  check(users, Order::kBytewise, CompareBytewise);
  check(ikeys, Order::kIkeyBytewise, CompareIkeyBytewise);
  EXPECT_EQ(KeyPrefix::Compare(KeyPrefix("abc", Order::kOther), KeyPrefix("b", Order::kOther)), 0);
  // Keys alike in their first sixteen bytes share the prefix: the keys decide.
  const std::string p16(16, 'p');
  EXPECT_EQ(KeyPrefix::Compare(KeyPrefix(p16 + "\x01", Order::kBytewise),
                               KeyPrefix(p16, Order::kBytewise)),
            0);
}

// Catches a separator that leaves [a, b), is not shorter, or wraps a 0xFF byte.
TEST(BytewiseComparer, SeparatorTable) {
  const Comparer* c = DefaultComparer();
  struct Case {
    std::string a, b;
    std::optional<std::string> want;
  } cases[] = {
      {"abc", "abe", "abd"},
      {"abc", "abd", std::nullopt},      // c+1 is not below d
      {"abc", "abcd", std::nullopt},     // prefix
      {"abcd", "abc", std::nullopt},     // prefix the other way
      {"ab\xff", "ac", std::nullopt},    // b+1 is not below c
      {"x\xff", "x\x01", std::nullopt},  // a's differing byte is 0xFF: no wrap to 0
      {"\xff\x01", "\xff\x05", "\xff\x02"},
      {"a", "c", "b"},
      {"", "x", std::nullopt},
      {"same", "same", std::nullopt},
      {"abc1234", "abz", "abd"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.a + " / " + tc.b);
    auto got = c->Separator("", tc.a, tc.b);
    EXPECT_EQ(got, tc.want);
    if (got) {
      EXPECT_LE(c->Compare(tc.a, *got), 0);
      EXPECT_LT(c->Compare(*got, tc.b), 0);
    }
  }
}

// Catches a successor that is smaller than its input or that wraps past 0xFF.
TEST(BytewiseComparer, SuccessorTable) {
  const Comparer* c = DefaultComparer();
  struct Case {
    std::string b;
    std::optional<std::string> want;
  } cases[] = {
      {"abc", "b"},
      {"\xff\xff"
       "a",
       "\xff\xff"
       "b"},
      {"\xff\xff", std::nullopt},
      {"", std::nullopt},
      {"\x00"s, "\x01"},
      {"\xfe\xff", "\xff"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.b);
    auto got = c->Successor("", tc.b);
    EXPECT_EQ(got, tc.want);
    if (got) {
      EXPECT_GE(c->Compare(*got, tc.b), 0);
    }
  }
}

// Catches Separator/Successor overwriting instead of appending to dst.
TEST(BytewiseComparer, AppendsToDestination) {
  const Comparer* c = DefaultComparer();
  EXPECT_EQ(c->Separator("pre:", "abc", "abe"), "pre:abd");
  EXPECT_EQ(c->Successor("pre:", "abc"), "pre:b");
}

}  // namespace
}  // namespace leveldb::comparer
