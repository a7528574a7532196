#include "leveldb/keys/key.h"

#include <gtest/gtest.h>

#include <string>

#include "leveldb/errors/errors.h"

namespace leveldb {
namespace {

using std::string_literals::operator""s;

const iComparer& icmp() {
  static const iComparer c(comparer::DefaultComparer());
  return c;
}

// Catches a trailer written big-endian, with the kind in the wrong byte, or a seq mask error.
TEST(IKey, ByteExactTrailer) {
  struct Case {
    std::string ukey;
    uint64_t seq;
    kType kt;
    std::string want;
  } cases[] = {
      {"", 0, kTypeDeletion, "\0\0\0\0\0\0\0\0"s},
      {"abc", 42, kTypeValue, "abc\x01\x2a\0\0\0\0\0\0"s},
      {"k", 0x0102030405, kTypeDeletion, "k\x00\x05\x04\x03\x02\x01\0\0"s},
      {"", kMaxSequence, kTypeValue, "\x01\xff\xff\xff\xff\xff\xff\xff"s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ukey + "," + std::to_string(tc.seq));
    iKey k = newIkey(tc.ukey, tc.seq, tc.kt);
    EXPECT_EQ(k.bytes(), tc.want);
    EXPECT_EQ(k.ukey(), tc.ukey);
    EXPECT_EQ(k.parseNum(), std::make_pair(tc.seq, tc.kt));
    auto p = parseIkey(k.bytes());
    ASSERT_FALSE(p.err);
    EXPECT_EQ(p.ukey, tc.ukey);
    EXPECT_EQ(p.seq, tc.seq);
    EXPECT_EQ(p.kt, tc.kt);
  }
  EXPECT_EQ(kMaxNumBytes(), "\x01\xff\xff\xff\xff\xff\xff\xff"s);
}

// Catches a parse that accepts damaged keys or reports them with the wrong text.
TEST(IKey, ParseRejectsDamagedKeys) {
  struct Case {
    std::string in;
    const char* reason;
  } cases[] = {
      {"", "invalid length"},
      {"1234567", "invalid length"},
      {"\x02\0\0\0\0\0\0\0"s, "invalid type"},
      {"abc\xff\0\0\0\0\0\0\0"s, "invalid type"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reason);
    auto p = parseIkey(tc.in);
    ASSERT_TRUE(p.err);
    EXPECT_TRUE(errors::IsCorrupted(p.err));
    auto* c = errors::As<errors::ErrCorrupted>(p.err);
    auto* d = errors::As<ErrIkeyCorrupted>(c->Err());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Reason, tc.reason);
    EXPECT_EQ(d->Ikey, tc.in);
    EXPECT_TRUE(p.ukey.empty());
  }
  auto ok = parseIkey("\x01\0\0\0\0\0\0\0"s);
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.ukey, "");
  EXPECT_EQ(ok.seq, 0u);
  EXPECT_EQ(ok.kt, kTypeValue);
  EXPECT_EQ(parseIkey("ab\x01").err.Text(), "leveldb: iKey \"ab\\x01\" corrupted: invalid length");
}

// Catches the fatal guards not firing on the engine's own bad keys.
TEST(IKeyDeathTest, FatalGuards) {
  EXPECT_DEATH(newIkey("k", kMaxSequence + 1, kTypeValue), "leveldb: invalid sequence number");
  EXPECT_DEATH(newIkey("k", 1, 2), "leveldb: invalid type");
  EXPECT_DEATH(iKey().ukey(), "leveldb: nil iKey");
  EXPECT_DEATH(iKey("abc"s).num(), "leveldb: iKey \"abc\", len=3: invalid length");
  EXPECT_DEATH(iKey("a\x07\0\0\0\0\0\0\0"s).parseNum(),
               "leveldb: iKey .*, len=9: invalid type 0x7");
}

// Catches a wrong shortening rule or kind letter in log lines.
TEST(IKey, String) {
  EXPECT_EQ(newIkey("abcdefghij", 42, kTypeDeletion).String(), "abc..hij,d42");
  EXPECT_EQ(newIkey("abcdefghi", 1, kTypeValue).String(), "abc..ghi,v1");
  EXPECT_EQ(newIkey("abcdefgh", 7, kTypeValue).String(), "abcdefgh,v7");
  EXPECT_EQ(iKey().String(), "<nil>");
  EXPECT_EQ(iKey("short"s).String(), "<invalid>");
  EXPECT_STREQ(kTypeString(5), "x");
}

// Catches newest-first order broken for one user key, or user-key order overridden by trailers.
TEST(IComparer, Order) {
  struct Case {
    iKey a, b;
    int want;
  } cases[] = {
      {newIkey("a", 7, kTypeDeletion), newIkey("a", 5, kTypeValue), -1},
      {newIkey("a", 5, kTypeValue), newIkey("a", 5, kTypeDeletion), -1},
      {newIkey("a", 5, kTypeValue), newIkey("a", 5, kTypeValue), 0},
      {newIkey("a", 1, kTypeValue), newIkey("b", 100, kTypeValue), -1},
      {newIkey("", 0, kTypeDeletion), newIkey("\x00"s, 9, kTypeValue), -1},
      {newIkey("a", kMaxSequence, kTypeSeek), newIkey("a", kMaxSequence, kTypeDeletion), -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.a.String() + " vs " + tc.b.String());
    EXPECT_EQ(icmp().Compare(tc.a.bytes(), tc.b.bytes()), tc.want);
    EXPECT_EQ(icmp().Compare(tc.b.bytes(), tc.a.bytes()), -tc.want);
  }
  EXPECT_EQ(icmp().Name(), "leveldb.BytewiseComparator");
}

// Catches a comparer that aborts (or reads out of bounds) on keys too short for a trailer:
// such keys order as whole user keys with number 0, consistently with real keys.
TEST(IComparer, ShortKeysAreTotal) {
  EXPECT_EQ(icmp().Compare("abc", "abc"), 0);
  EXPECT_LT(icmp().Compare("abc", "abd"), 0);
  EXPECT_LT(icmp().Compare("ab", newIkey("abc", 1, kTypeValue).bytes()), 0);
  // Same user bytes: number 0 sorts after any real trailer.
  EXPECT_GT(icmp().Compare("abc", newIkey("abc", 1, kTypeValue).bytes()), 0);
  EXPECT_EQ(icmp().Separator("", "abc", "abz"), std::nullopt);
  EXPECT_EQ(icmp().Successor("", "abc"), std::nullopt);
}

// Catches an inline comparison that drifts from the comparers it stands in for: a signed byte
// order, a trailer compared ascending or from the wrong end, short keys handled differently,
// or an order claimed for a comparer that is not the bytewise one.
TEST(IComparer, InlineFormsAgree) {
  struct otherOrder final : comparer::Comparer {
    int Compare(std::string_view a, std::string_view b) const override { return -a.compare(b); }
    std::string Name() const override { return "reverse"; }
    std::optional<std::string> Separator(std::string, std::string_view,
                                         std::string_view) const override {
      return std::nullopt;
    }
    std::optional<std::string> Successor(std::string, std::string_view) const override {
      return std::nullopt;
    }
  } reverse;
  const iComparer reverseIcmp(&reverse);
  EXPECT_EQ(comparer::DefaultComparer()->order(), comparer::Order::kBytewise);
  EXPECT_EQ(icmp().order(), comparer::Order::kIkeyBytewise);
  EXPECT_EQ(reverseIcmp.order(), comparer::Order::kOther);

  const std::string keys[] = {
      "",
      "a",
      "abc",
      "\xff"s,
      "\x80x"s,
      std::string(newIkey("a", 5, kTypeValue).bytes()),
      std::string(newIkey("a", 5, kTypeDeletion).bytes()),
      std::string(newIkey("a", 256, kTypeValue).bytes()),
      std::string(newIkey("a", 1, kTypeValue).bytes()),
      std::string(newIkey("ab", 1, kTypeValue).bytes()),
      std::string(newIkey("\xff", 1, kTypeValue).bytes()),
      std::string(newIkey("", kMaxSequence, kTypeSeek).bytes()),
      "abcdefgh",
      "abcdefghi",
  };
  for (const auto& a : keys) {
    for (const auto& b : keys) {
      SCOPED_TRACE(iKey::StringOf(a.size() >= 8 ? a : a + std::string(8, '\0')) + " vs " +
                   iKey::StringOf(b.size() >= 8 ? b : b + std::string(8, '\0')));
      EXPECT_EQ(comparer::InlineComparer(comparer::DefaultComparer()).Compare(a, b),
                comparer::DefaultComparer()->Compare(a, b));
      EXPECT_EQ(comparer::InlineComparer(&icmp()).Compare(a, b), icmp().Compare(a, b));
      EXPECT_EQ(comparer::InlineComparer(&reverseIcmp).Compare(a, b), reverseIcmp.Compare(a, b));
    }
  }
}

// Catches a separator/successor that picks the wrong trailer or leaves the [a, b) interval.
TEST(IComparer, SeparatorAndSuccessor) {
  struct Case {
    const char* name;
    std::optional<std::string> got, want;
  } cases[] = {
      {"successor shortens", icmp().Successor("", newIkey("abc", 5, kTypeValue).bytes()),
       "b"s + std::string(kMaxNumBytes())},
      {"successor not shorter keeps trailer",
       icmp().Successor("", newIkey("\xff\xff"
                                    "a",
                                    5, kTypeValue)
                                .bytes()),
       std::string(newIkey("\xff\xff"
                           "b",
                           5, kTypeValue)
                       .bytes())},
      {"successor none", icmp().Successor("", newIkey("\xff\xff", 5, kTypeValue).bytes()),
       std::nullopt},
      {"separator shortens",
       icmp().Separator("", newIkey("abc1", 5, kTypeValue).bytes(),
                        newIkey("abe", 9, kTypeValue).bytes()),
       "abd"s + std::string(kMaxNumBytes())},
      {"separator same length keeps a's trailer",
       icmp().Separator("", newIkey("abc", 5, kTypeValue).bytes(),
                        newIkey("abe", 9, kTypeValue).bytes()),
       std::string(newIkey("abd", 5, kTypeValue).bytes())},
      {"separator none",
       icmp().Separator("", newIkey("abc", 5, kTypeValue).bytes(),
                        newIkey("abd", 9, kTypeValue).bytes()),
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.want);
  }
}

}  // namespace
}  // namespace leveldb
