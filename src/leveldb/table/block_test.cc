#include "leveldb/table/block.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "leveldb/table/block_writer.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/util/format.h"
#include "testutil/iterator_contract.h"

namespace leveldb::table {
namespace {

using testing::kvs;
using testing::tableCorruption;
using testing::testBlockContext;

// A block over bytes owned by the test.
struct testBlock {
  explicit testBlock(std::string bytes) : bytes(std::move(bytes)) {
    b.bh = blockHandle{100, this->bytes.size()};
    b.data = this->bytes;
    initErr = initBlock(b);
  }
  std::string bytes;
  block b;
  std::optional<std::string> initErr;
};

std::string buildBlock(const kvs& entries, int restartInterval) {
  blockWriter w(restartInterval);
  for (const auto& [k, v] : entries) w.append(k, v);
  w.finish();
  return w.buf;
}

std::unique_ptr<blockIter> iterOver(const testBlock& tb, const util::Range* r = nullptr,
                                    bool includeLimit = false) {
  return std::make_unique<blockIter>(std::make_shared<testBlockContext>(), &tb.b, nullptr, r,
                                     includeLimit);
}

kvs numbered(int n) {
  kvs e;
  for (int i = 0; i < n; i++) {
    e.emplace_back(util::Sprintf("key%05d", i * 3), util::Sprintf("value-%d", i));
  }
  return e;
}

// The writer must lay out entries with prefix compression exactly: shared, unshared and value
// length varints, the key suffix, the value, then the restart array and count.
TEST(BlockFormat, HandBuiltLayoutMatchesAndReadsBack) {
  kvs entries = {{"abc", "1"}, {"abd", "22"}, {"b", ""}};
  std::string want = std::string(
                         "\x00\x03\x01"
                         "abc1",
                         7) +
                     std::string(
                         "\x02\x01\x02"
                         "d22",
                         6) +
                     std::string(
                         "\x00\x01\x00"
                         "b",
                         4) +
                     std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8);
  EXPECT_EQ(buildBlock(entries, 16), want);

  testBlock tb(want);
  ASSERT_FALSE(tb.initErr);
  auto it = iterOver(tb);
  kvs got;
  while (it->Next()) got.emplace_back(it->Key(), it->Value());
  EXPECT_EQ(got, entries);
  EXPECT_FALSE(it->GetError());
}

// Restart points must fall on entries 0, 16, 32 (shared = 0 there) and every other entry must
// share its prefix with the previous key.
TEST(BlockFormat, RestartPointsEveryInterval) {
  kvs entries = numbered(40);
  std::string bytes = buildBlock(entries, 16);
  testBlock tb(bytes);
  ASSERT_FALSE(tb.initErr);
  ASSERT_EQ(tb.b.restartsLen, 3);
  // Walk the raw entries and check where shared is 0.
  int o = 0;
  for (int i = 0; i < 40; i++) {
    uint64_t shared, unshared, vlen;
    std::string_view p(bytes.data() + o, tb.b.restartsOffset - o);
    size_t n1 = getUvarint(p, &shared);
    size_t n2 = getUvarint(p.substr(n1), &unshared);
    size_t n3 = getUvarint(p.substr(n1 + n2), &vlen);
    if (i % 16 == 0) {
      EXPECT_EQ(shared, 0u) << i;
      EXPECT_EQ(tb.b.restartOffset(i / 16), o) << i;
    } else {
      EXPECT_GT(shared, 0u) << i;
    }
    o += static_cast<int>(n1 + n2 + n3 + unshared + vlen);
  }
  EXPECT_EQ(o, tb.b.restartsOffset);
}

// An empty block is the 8 bytes {restart 0, count 1} and iterates as empty in both directions.
TEST(BlockFormat, EmptyBlock) {
  std::string bytes = buildBlock({}, 16);
  EXPECT_EQ(bytes, std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8));
  testBlock tb(bytes);
  ASSERT_FALSE(tb.initErr);
  auto it = iterOver(tb);
  EXPECT_FALSE(it->First());
  EXPECT_FALSE(it->Last());
  EXPECT_FALSE(it->Seek(""));
  EXPECT_FALSE(it->GetError());
}

// Walks the iterator contract over blocks of entries built with the given restart interval.
void checkBlockContract(const kvs& entries, int interval) {
  std::vector<std::unique_ptr<testBlock>> keep;
  std::vector<std::unique_ptr<util::Range>> ranges;
  iterator_contract::Options opt;
  opt.supportsRange = true;
  opt.releasedErr = ErrIterReleased();
  opt.randomSteps = 600;
  iterator_contract::CheckIteratorContract(
      entries,
      [&](const iterator_contract::Entries& e,
          const std::optional<util::Range>& r) -> iterator::IteratorPtr {
        keep.push_back(std::make_unique<testBlock>(buildBlock(e, interval)));
        if (r) ranges.push_back(std::make_unique<util::Range>(*r));
        return iterOver(*keep.back(), r ? ranges.back().get() : nullptr);
      },
      opt);
}

// The whole iterator contract (both directions, turning back at the ends, seeks, ranges,
// release) must hold for blocks of any restart interval, including 1 (the index block).
TEST(BlockIter, Contract) {
  struct Case {
    int n;
    int interval;
  };
  for (Case c : {Case{0, 16}, Case{1, 16}, Case{2, 1}, Case{17, 16}, Case{50, 1}, Case{64, 3},
                 Case{100, 16}}) {
    SCOPED_TRACE(util::Sprintf("n=%d interval=%d", c.n, c.interval));
    kvs entries = numbered(c.n);
    checkBlockContract(entries, c.interval);
  }
}

// Catches a rebuilt key that loses its shared prefix when it outgrows the iterator's own room
// (64 bytes) and moves to the heap, or that keeps stale bytes when a shorter key follows: key
// lengths cross that size in both directions, with long shared prefixes, in every walk.
TEST(BlockIter, LongKeysContract) {
  kvs entries;
  for (int i = 0; i < 60; i++) {
    entries.emplace_back(
        std::string(static_cast<size_t>(i * 37 % 150), 'p') + util::Sprintf("%05d", i),
        util::Sprintf("v%d", i));
  }
  std::sort(entries.begin(), entries.end());
  for (int interval : {1, 16}) {
    SCOPED_TRACE(interval);
    checkBlockContract(entries, interval);
  }
}

// Ranges cut the block: [b, d) over a..e yields b and c from every entry point; a limit before
// the start is empty without an error; the include-limit form keeps the entry at the limit.
TEST(BlockIter, Ranges) {
  kvs entries = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  for (int interval : {1, 2, 16}) {
    SCOPED_TRACE(interval);
    testBlock tb(buildBlock(entries, interval));
    util::Range r{"b", "d"};
    auto it = iterOver(tb, &r);
    ASSERT_TRUE(it->First());
    EXPECT_EQ(it->Key(), "b");
    ASSERT_TRUE(it->Last());
    EXPECT_EQ(it->Key(), "c");
    ASSERT_TRUE(it->Seek("a"));
    EXPECT_EQ(it->Key(), "b");
    EXPECT_FALSE(it->Seek("d"));
    EXPECT_FALSE(it->GetError());

    util::Range backwards{"d", "b"};
    auto empty = iterOver(tb, &backwards);
    EXPECT_FALSE(empty->First());
    EXPECT_FALSE(empty->Last());
    EXPECT_FALSE(empty->Seek("c"));
    EXPECT_FALSE(empty->GetError()) << empty->GetError().Text();

    auto incl = iterOver(tb, &r, true);
    ASSERT_TRUE(incl->Last());
    EXPECT_EQ(incl->Key(), "d");
    EXPECT_TRUE(incl->isLast());
    ASSERT_TRUE(incl->First());
    EXPECT_TRUE(incl->isFirst());
  }
}

// Small walks that once went wrong in backward iteration: Prev right after First, and
// Next, Next, Prev back to a restart entry.
TEST(BlockIter, TurningBack) {
  kvs entries = numbered(40);
  testBlock tb(buildBlock(entries, 16));
  auto it = iterOver(tb);
  ASSERT_TRUE(it->First());
  EXPECT_FALSE(it->Prev());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), entries[0].first);
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), entries[0].first);
  EXPECT_TRUE(it->isFirst());
  // Backwards over the whole block, across restart entries 32 and 16.
  ASSERT_TRUE(it->Last());
  EXPECT_TRUE(it->isLast());
  for (int i = 39; i > 0; i--) {
    ASSERT_EQ(it->Key(), entries[i].first);
    ASSERT_EQ(it->Value(), entries[i].second);
    ASSERT_TRUE(it->Prev());
  }
  EXPECT_EQ(it->Key(), entries[0].first);
  EXPECT_FALSE(it->Prev());
  EXPECT_FALSE(it->GetError());
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  putUint32LE(s.data(), v);
  return s;
}

// Damaged blocks must fail as corruptions of the block, never read outside it, and never loop:
// bad restart counts and arrays, entries whose lengths run past the end, shared prefixes
// longer than the previous key, overflowing varints, and restart entries that share bytes.
TEST(BlockIter, HostileBlocks) {
  std::string good = buildBlock({{"abc", "1"}, {"abd", "2"}, {"abe", "3"}}, 16);
  std::string entries = good.substr(0, good.size() - 8);
  struct Case {
    const char* name;
    std::string bytes;
    const char* initReason;  // expected from initBlock, or null when it accepts the block
  };
  std::vector<Case> cases = {
      {"too small", "\x01\x00", "block too small"},
      {"restart count 0", entries + le32(0), "bad restart count"},
      {"restart count too large", entries + le32(0) + le32(1000), "bad restart count"},
      {"restart count huge", le32(0) + le32(0xffffffff), "bad restart count"},
      {"restart offset past entries", entries + le32(999) + le32(1), "restart offsets corrupted"},
      {"restart offsets decreasing", entries + le32(5) + le32(0) + le32(2),
       "restart offsets corrupted"},
      {"restart inside an entry", entries + le32(0) + le32(1) + le32(2), nullptr},
      {"lying restarts at the end",
       entries + le32(0) + le32(static_cast<uint32_t>(entries.size())) + le32(2), nullptr},
      {"shared above previous key", std::string("\x05\x01\x01xy", 5) + le32(0) + le32(1), nullptr},
      {"unshared past end", std::string("\x00\x7f\x01xy", 5) + le32(0) + le32(1), nullptr},
      {"value past end", std::string("\x00\x01\x7fxy", 5) + le32(0) + le32(1), nullptr},
      {"overflowing varint",
       std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11) + le32(0) + le32(1),
       nullptr},
      {"huge lengths",
       std::string("\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x01x", 13) + le32(0) + le32(1),
       nullptr},
      {"restart entry sharing bytes",
       std::string("\x00\x01\x01"
                   "a1"
                   "\x01\x01\x01"
                   "b2",
                   10) +
           le32(0) + le32(5) + le32(2),
       nullptr},
      {"truncated entry", std::string("\x00\x05", 2) + le32(0) + le32(1), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testBlock tb(c.bytes);
    if (c.initReason) {
      ASSERT_TRUE(tb.initErr);
      EXPECT_EQ(*tb.initErr, c.initReason);
      continue;
    }
    ASSERT_FALSE(tb.initErr) << *tb.initErr;
    // Every kind of walk ends, with a corruption error when it stops early.
    int failed = 0;
    auto check = [&](blockIter& it, bool moved) {
      if (Error e = it.GetError()) {
        failed++;
        auto* tc = tableCorruption(e);
        ASSERT_NE(tc, nullptr) << e.Text();
        EXPECT_EQ(tc->Pos, 100);
        EXPECT_TRUE(tc->Reason == "entries corrupted" || tc->Reason == "entries offset not aligned")
            << tc->Reason;
      }
      (void)moved;
    };
    {
      auto it = iterOver(tb);
      int steps = 0;
      for (bool ok = it->First(); ok && steps < 100; ok = it->Next()) steps++;
      check(*it, steps > 0);
    }
    {
      auto it = iterOver(tb);
      int steps = 0;
      for (bool ok = it->Last(); ok && steps < 100; ok = it->Prev()) steps++;
      check(*it, steps > 0);
    }
    for (const char* k : {"", "a", "abd", "b", "zzz"}) {
      auto it = iterOver(tb);
      it->Seek(k);
      it->Prev();
      it->Prev();
      it->Next();
      check(*it, true);
    }
    util::Range r{"a", "b"};
    auto it = iterOver(tb, &r, true);
    it->Last();
    it->Prev();
    check(*it, true);
    if (std::string_view(c.name) != "lying restarts at the end") {
      EXPECT_GT(failed, 0) << "the damage must be reported by some walk";
    }
  }
}

// An error is sticky: after a corruption no move succeeds and the error stays.
TEST(BlockIter, ErrorIsSticky) {
  std::string bytes = std::string(
                          "\x00\x01\x01"
                          "a1"
                          "\x05\x01\x01"
                          "b2",
                          10) +
                      le32(0) + le32(1);
  testBlock tb(bytes);
  ASSERT_FALSE(tb.initErr);
  auto it = iterOver(tb);
  ASSERT_TRUE(it->First());
  EXPECT_FALSE(it->Next());
  Error e = it->GetError();
  ASSERT_TRUE(errors::IsCorrupted(e));
  EXPECT_FALSE(it->First());
  EXPECT_FALSE(it->Last());
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetError() == e);
}

}  // namespace
}  // namespace leveldb::table
