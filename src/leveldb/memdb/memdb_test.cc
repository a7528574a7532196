#include "leveldb/memdb/memdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/errors/errors.h"
#include "leveldb/keys/key.h"
#include "leveldb/util/format.h"
#include "testutil/iterator_contract.h"

namespace leveldb::memdb {
namespace {

using iterator_contract::Entries;

const comparer::Comparer* bytewise() { return comparer::DefaultComparer(); }

const iComparer& icmp() {
  static const iComparer c(comparer::DefaultComparer());
  return c;
}

std::map<std::string, std::string> RandomMap(int n, uint32_t seed) {
  std::mt19937 rnd(seed);
  std::map<std::string, std::string> m;
  while (static_cast<int>(m.size()) < n) {
    std::string k(1 + rnd() % 8, 'a');
    for (auto& c : k) c = static_cast<char>('a' + rnd() % 5);
    m[k] = std::string(rnd() % 20, static_cast<char>('0' + rnd() % 10));
  }
  return m;
}

// Catches memory-table iterator faults in the shared contract, with and without ranges, over
// bytewise keys and over internal keys.
TEST(MemDB, IteratorContract) {
  for (int n : {0, 1, 2, 50}) {
    SCOPED_TRACE("bytewise, " + std::to_string(n) + " entries");
    auto m = RandomMap(n, n + 1);
    Entries e(m.begin(), m.end());
    DB db(bytewise(), 0);
    // Insert in reverse so that order comes from the list, not from the insertion.
    for (auto it = e.rbegin(); it != e.rend(); ++it) ASSERT_FALSE(db.Put(it->first, it->second));
    iterator_contract::Options opt;
    opt.supportsRange = true;
    opt.releasedErr = ErrIterReleased();
    iterator_contract::CheckIteratorContract(
        e, [&](const Entries&, const std::optional<util::Range>& r) { return db.NewIterator(r); },
        opt);
  }
  {
    SCOPED_TRACE("internal keys");
    Entries e;
    std::vector<std::string> probes;
    for (int u = 0; u < 20; u++) {
      std::string uk = "user" + std::to_string(u);
      for (uint64_t seq : {30, 20, 10}) {
        e.emplace_back(
            std::string(newIkey(uk, seq + u, u % 3 ? kTypeValue : kTypeDeletion).bytes()),
            "v" + std::to_string(seq));
        probes.emplace_back(newIkey(uk, seq + u + 5, kTypeSeek).bytes());
      }
      probes.emplace_back(newIkey(uk + "x", kMaxSequence, kTypeSeek).bytes());
    }
    std::sort(e.begin(), e.end(),
              [](const auto& a, const auto& b) { return icmp().Compare(a.first, b.first) < 0; });
    DB db(&icmp(), 1 << 10);
    std::mt19937 rnd(3);
    auto shuffled = e;
    std::shuffle(shuffled.begin(), shuffled.end(), rnd);
    for (const auto& [k, v] : shuffled) ASSERT_FALSE(db.Put(k, v));
    iterator_contract::Options opt;
    opt.cmp = &icmp();
    opt.bytewiseProbes = false;
    opt.probes = probes;
    opt.supportsRange = true;
    opt.releasedErr = ErrIterReleased();
    opt.ranges = {util::Range{},
                  util::Range{std::string(newIkey("user10", kMaxSequence, kTypeSeek).bytes()),
                              std::string(newIkey("user15", kMaxSequence, kTypeSeek).bytes())},
                  util::Range{e[4].first, std::nullopt}, util::Range{std::nullopt, e[7].first}};
    iterator_contract::CheckIteratorContract(
        e, [&](const Entries&, const std::optional<util::Range>& r) { return db.NewIterator(r); },
        opt);
  }
}

// Catches lost, duplicated or misordered entries after random inserts, overwrites and deletes.
TEST(MemDB, RandomOpsMatchReference) {
  std::mt19937 rnd(42);
  DB db(bytewise(), 256);
  std::map<std::string, std::string> ref;
  for (int i = 0; i < 20000; i++) {
    std::string k = "k" + std::to_string(rnd() % 3000);
    if (rnd() % 4 == 0) {
      Error e = db.Delete(k);
      EXPECT_EQ(e == ErrNotFound(), ref.erase(k) == 0) << k;
    } else {
      std::string v(rnd() % 30, static_cast<char>('a' + i % 26));
      ASSERT_FALSE(db.Put(k, v));
      ref[k] = v;
    }
  }
  ASSERT_EQ(db.Len(), ref.size());
  size_t size = 0;
  for (const auto& [k, v] : ref) size += k.size() + v.size();
  EXPECT_EQ(db.Size(), size);
  auto it = db.NewIterator(std::nullopt);
  auto r = ref.begin();
  for (bool ok = it->First(); ok; ok = it->Next(), ++r) {
    ASSERT_NE(r, ref.end());
    ASSERT_EQ(it->Key(), r->first);
    ASSERT_EQ(it->Value(), r->second);
  }
  EXPECT_EQ(r, ref.end());
  for (int i = 0; i < 3000; i++) {
    std::string k = "k" + std::to_string(i);
    auto g = db.Get(k);
    auto want = ref.find(k);
    ASSERT_EQ(g.err == ErrNotFound(), want == ref.end()) << k;
    if (want != ref.end()) {
      EXPECT_EQ(g.value, want->second);
    }
    EXPECT_EQ(db.Contains(k), want != ref.end());
    auto f = db.Find(k);
    auto lb = ref.lower_bound(k);
    ASSERT_EQ(f.err == ErrNotFound(), lb == ref.end());
    if (lb != ref.end()) {
      EXPECT_EQ(f.key, lb->first);
    }
  }
}

// Catches the ascending-insert shortcut linking a key after a last node that is no longer the
// last, or with predecessors a search, delete, overwrite or reset has changed: entries lost,
// misordered, or unreachable through the upper levels of the list.
TEST(MemDB, AscendingInsertsAfterOtherChanges) {
  struct op {
    char kind;  // 'p' put, 'd' delete, 'r' reset
    int key;
  };
  auto run = [](int from, int to, int step = 1) {
    std::vector<op> ops;
    for (int k = from; k != to; k += step) ops.push_back({'p', k});
    return ops;
  };
  auto join = [](std::vector<std::vector<op>> parts) {
    std::vector<op> ops;
    for (auto& p : parts) ops.insert(ops.end(), p.begin(), p.end());
    return ops;
  };
  std::vector<op> interleaved;
  for (int k = 0; k < 500; k++) {
    interleaved.push_back({'p', 5000 + k});
    if (k % 10 == 0) interleaved.push_back({'p', k});
  }
  const struct {
    const char* name;
    std::vector<op> ops;
  } cases[] = {
      {"ascending", run(0, 1000)},
      {"the last deleted, then on", join({run(0, 500), {{'d', 499}}, run(499, 1000)})},
      {"a middle key deleted, then on", join({run(0, 500), {{'d', 250}}, run(500, 1000)})},
      {"the last overwritten, then on", join({run(0, 500), {{'p', 499}}, run(500, 1000)})},
      {"descending, then ascending above", join({run(999, 499, -1), run(1000, 1500)})},
      {"after a reset", join({run(0, 500), {{'r', 0}}, run(200, 700)})},
      {"smaller keys in between", interleaved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DB db(bytewise(), 0);
    std::map<std::string, std::string> ref;
    for (const op& o : c.ops) {
      std::string k = util::Sprintf("k%06d", o.key);
      if (o.kind == 'p') {
        std::string v = "v" + std::to_string(ref.size());
        ASSERT_FALSE(db.Put(k, v));
        ref[k] = v;
      } else if (o.kind == 'd') {
        ASSERT_FALSE(db.Delete(k));
        ref.erase(k);
      } else {
        db.Reset();
        ref.clear();
      }
    }
    ASSERT_EQ(db.Len(), ref.size());
    auto it = db.NewIterator(std::nullopt);
    auto r = ref.begin();
    for (bool ok = it->First(); ok; ok = it->Next(), ++r) {
      ASSERT_NE(r, ref.end());
      ASSERT_EQ(it->Key(), r->first);
    }
    EXPECT_EQ(r, ref.end());
    it->Release();
    for (const auto& [k, v] : ref) {
      auto g = db.Get(k);
      ASSERT_FALSE(g.err) << k;
      EXPECT_EQ(g.value, v) << k;
    }
  }
}

// Catches wrong accounting of overwrites and deletes in Len, Size and Free.
TEST(MemDB, OverwriteAndDeleteAccounting) {
  DB db(bytewise(), 1000);
  EXPECT_EQ(db.Capacity(), 1000u);
  EXPECT_EQ(db.Free(), 1000u);
  ASSERT_FALSE(db.Put("key", "12345"));
  EXPECT_EQ(db.Len(), 1u);
  EXPECT_EQ(db.Size(), 8u);
  EXPECT_EQ(db.Free(), 992u);
  ASSERT_FALSE(db.Put("key", "12"));  // overwrite: Len unchanged, Size by the difference
  EXPECT_EQ(db.Len(), 1u);
  EXPECT_EQ(db.Size(), 5u);
  EXPECT_EQ(db.Free(), 987u) << "the old bytes stay used";
  EXPECT_EQ(db.Get("key").value, "12");
  EXPECT_TRUE(db.Delete("nope") == ErrNotFound());
  EXPECT_EQ(db.Len(), 1u);
  EXPECT_EQ(db.Size(), 5u);
  ASSERT_FALSE(db.Delete("key"));
  EXPECT_EQ(db.Len(), 0u);
  EXPECT_EQ(db.Size(), 0u);
  EXPECT_EQ(db.Free(), 987u);
  EXPECT_TRUE(db.Get("key").err == ErrNotFound());
  EXPECT_TRUE(db.Delete("key") == ErrNotFound());
}

// A comparer that ignores trailing '_' padding, so keys of different lengths compare equal.
class PaddedComparer final : public comparer::BasicComparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    while (!a.empty() && a.back() == '_') a.remove_suffix(1);
    while (!b.empty() && b.back() == '_') b.remove_suffix(1);
    return bytewise()->Compare(a, b);
  }
};

// Catches an overwrite that keeps the old key length while pointing at the new key's bytes.
TEST(MemDB, OverwriteUpdatesKeyLength) {
  PaddedComparer cmp;
  DB db(&cmp, 0);
  ASSERT_FALSE(db.Put("k", "old"));
  ASSERT_FALSE(db.Put("k___", "new"));
  EXPECT_EQ(db.Len(), 1u);
  auto f = db.Find("k");
  EXPECT_EQ(f.key, "k___");
  EXPECT_EQ(f.value, "new");
  auto it = db.NewIterator(std::nullopt);
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "k___");
  EXPECT_EQ(it->Value(), "new");
}

// Catches empty-table and new-iterator edge cases: nothing found, Next acts as First, Prev false.
TEST(MemDB, EmptyTableAndNewIterator) {
  DB db(bytewise(), 0);
  EXPECT_TRUE(db.Get("a").err == ErrNotFound());
  EXPECT_TRUE(db.Find("").err == ErrNotFound());
  EXPECT_EQ(db.Len(), 0u);
  EXPECT_EQ(db.Size(), 0u);
  auto it = db.NewIterator(std::nullopt);
  EXPECT_FALSE(it->First());
  EXPECT_FALSE(it->Last());
  EXPECT_FALSE(it->Seek(""));
  ASSERT_FALSE(db.Put("b", "2"));
  ASSERT_FALSE(db.Put("a", "1"));
  auto it2 = db.NewIterator(std::nullopt);
  EXPECT_FALSE(it2->Prev());
  ASSERT_TRUE(it2->Next());
  EXPECT_EQ(it2->Key(), "a");
  ASSERT_TRUE(it->Prev()) << "an iterator sees entries inserted after its last move";
  EXPECT_EQ(it->Key(), "b");
  ASSERT_FALSE(db.Put("", "empty key"));
  ASSERT_TRUE(it2->First());
  EXPECT_EQ(it2->Key(), "");
  EXPECT_NE(it2->Key().data(), nullptr);
}

// Catches a Reset that forgets to reseed the heights or leaves entries or accounting behind.
TEST(MemDB, ResetRepeatsHeightsAndKeepsStorage) {
  DB db(bytewise(), 1 << 16);
  auto fill = [&] {
    for (int i = 0; i < 2000; i++) ASSERT_FALSE(db.Put("k" + std::to_string(i * 7919 % 2000), "v"));
  };
  fill();
  auto first = db.heightsForTest();
  size_t cap = db.Capacity();
  db.Reset();
  EXPECT_EQ(db.Len(), 0u);
  EXPECT_EQ(db.Size(), 0u);
  EXPECT_EQ(db.Free(), db.Capacity());
  EXPECT_EQ(db.Capacity(), cap);
  EXPECT_TRUE(db.Find("").err == ErrNotFound());
  fill();
  EXPECT_EQ(db.heightsForTest(), first);
  int tall = 0;
  for (int h : first) tall += h > 1;
  EXPECT_GT(tall, 0) << "heights are drawn, not all 1";
}

// Catches dangling views when the arena grows: views from Get, Find and iterators taken from a
// small table must survive 10,000 more insertions unchanged (run under asan to see reads of
// freed memory).
TEST(MemDB, ViewsSurviveGrowth) {
  DB db(bytewise(), 64);
  for (int i = 0; i < 10; i++)
    ASSERT_FALSE(db.Put("key" + std::to_string(i), "value" + std::to_string(i)));
  std::vector<std::pair<std::string_view, std::string>> views;
  for (int i = 0; i < 10; i++) {
    auto g = db.Get("key" + std::to_string(i));
    views.emplace_back(g.value, "value" + std::to_string(i));
    auto f = db.Find("key" + std::to_string(i));
    views.emplace_back(f.key, "key" + std::to_string(i));
  }
  auto it = db.NewIterator(std::nullopt);
  ASSERT_TRUE(it->Last());
  views.emplace_back(it->Key(), "key9");
  views.emplace_back(it->Value(), "value9");
  size_t cap = db.Capacity();
  std::string big(100000, 'x');
  for (int i = 0; i < 10000; i++) {
    ASSERT_FALSE(db.Put("more" + std::to_string(i), i % 1000 == 0 ? big : std::string(50, 'y')));
  }
  EXPECT_GT(db.Capacity(), cap);
  for (const auto& [view, want] : views) EXPECT_EQ(view, want);
  EXPECT_EQ(it->Key(), "key9");
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "key8");
  EXPECT_LE(db.Free(), db.Capacity());
}

// Catches accepting a key or value whose length does not fit the node slots' 32-bit fields.
TEST(MemDB, RejectsHugeEntries) {
  DB db(bytewise(), 0);
  char c = 0;
  std::string_view huge(&c, size_t{UINT32_MAX} + 1);  // never read: rejected by length first
  EXPECT_TRUE(db.Put(huge, "v"));
  EXPECT_TRUE(db.Put("k", huge));
  EXPECT_EQ(db.Len(), 0u);
}

// Catches data races and torn reads between one writer and several readers (run under tsan).
TEST(MemDB, ReadersWhileWriterInserts) {
  DB db(bytewise(), 1 << 12);
  constexpr int kN = 5000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      while (!done.load()) {
        auto it = db.NewIterator(std::nullopt);
        std::string prev;
        bool first = true;
        for (bool ok = r % 2 ? it->First() : it->Last(); ok; ok = r % 2 ? it->Next() : it->Prev()) {
          std::string k(it->Key());
          if (it->Value() != "v" + k) failures++;
          if (!first && (r % 2 ? k <= prev : k >= prev)) failures++;
          prev = k;
          first = false;
        }
        auto g = db.Get("00042");
        if (!g.err && g.value != "v00042") failures++;
        (void)db.Size();
        (void)db.Free();
      }
    });
  }
  for (int i = 0; i < kN; i++) {
    char k[8];
    snprintf(k, sizeof k, "%05d", (i * 7919) % kN);
    ASSERT_FALSE(db.Put(k, std::string("v") + k));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(db.Len(), static_cast<size_t>(kN));
}

// Bytewise order reversed.
class ReverseComparer final : public comparer::BasicComparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    return bytewise()->Compare(b, a);
  }
};

// Reverse bytewise order under the bytewise comparer's name: the table must go by what the
// comparer is, not by what it is called.
class ReverseNamedBytewise final : public comparer::Comparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    return bytewise()->Compare(b, a);
  }
  std::string Name() const override { return bytewise()->Name(); }
  std::optional<std::string> Separator(std::string, std::string_view,
                                       std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> Successor(std::string, std::string_view) const override {
    return std::nullopt;
  }
};

// User keys around the 8- and 16-byte marks: shared prefixes, keys that are prefixes of each
// other, zero and 0xff bytes, the empty key.
std::vector<std::string> EdgeUserKeys() {
  using namespace std::string_literals;
  const std::vector<std::string> bases = {
      ""s,        "a"s,          "\0"s,           "\xff"s,
      "abcdefg"s, "abcdefgh"s,   "abcdefgh\0"s,   "abcdefghijklmno"s,
      "abcdefghijklmnop"s,       "abcdefghijklmnopq"s,
      std::string(8, '\0'),      std::string(16, '\0'),
      std::string(8, '\xff'),    std::string(16, '\xff'),
      "abcdefg\xff"s,            "abcdefgh\xff\xff\xff\xff\xff\xff\xff\xff"s};
  const std::vector<std::string> tails = {""s, "\0"s, "\x01"s, "\x7f"s, "\x80"s, "\xff"s, "\xff\0"s};
  std::vector<std::string> keys;
  for (const auto& b : bases) {
    for (const auto& t : tails) keys.push_back(b + t);
  }
  return keys;
}

// Internal keys over the edge user keys at several numbers, one user key at many sequence
// numbers, and keys shorter than the trailer (which compare as user keys with number 0, so
// "abc" and "abc" + number 0 are one entry).
std::vector<std::string> EdgeInternalKeys() {
  using namespace std::string_literals;
  std::vector<std::string> keys;
  for (const auto& u : EdgeUserKeys()) {
    for (uint64_t seq : {uint64_t{0}, uint64_t{1}, uint64_t{256}, kMaxSequence}) {
      keys.emplace_back(newIkey(u, seq, kTypeValue).bytes());
      keys.emplace_back(newIkey(u, seq, kTypeDeletion).bytes());
    }
  }
  for (uint64_t seq = 1; seq <= 100; seq++) {
    keys.emplace_back(newIkey("same", seq, seq % 2 ? kTypeValue : kTypeDeletion).bytes());
    keys.emplace_back(newIkey("abcdefghijklmnop", seq, kTypeValue).bytes());
  }
  for (const auto& k : {""s, "a"s, "\0"s, "abc"s, "abcdefg"s, "\xff\xff\xff"s, "\xff\0"s}) {
    keys.push_back(k);
  }
  return keys;
}

// Catches a search that orders keys by its cached key bytes differently from the comparer:
// tables of keys that defeat a prefix shortcut, under bytewise and internal-key comparers
// (where it applies) and others (where it must not), checked against a sorted reference
// for iteration both ways, Get, Contains, Find, Seek and Prev from a seek, before and after
// overwrites and deletes.
TEST(MemDB, EdgeKeysMatchComparerOrder) {
  static const ReverseComparer reverse;
  static const ReverseNamedBytewise reverseNamed;
  static const iComparer icmpReverseNamed(&reverseNamed);
  struct Case {
    const char* name;
    const comparer::BasicComparer* cmp;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"bytewise", bytewise(), EdgeUserKeys()},
      {"bytewise, internal-key bytes", bytewise(), EdgeInternalKeys()},
      {"internal keys", &icmp(), EdgeInternalKeys()},
      {"internal keys, plain user keys", &icmp(), EdgeUserKeys()},
      {"reverse", &reverse, EdgeUserKeys()},
      {"reverse named as bytewise", &reverseNamed, EdgeUserKeys()},
      {"internal keys over reverse named as bytewise", &icmpReverseNamed, EdgeInternalKeys()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto less = [&](const std::string& a, const std::string& b) {
      return c.cmp->Compare(a, b) < 0;
    };
    std::vector<std::string> probes = c.keys;
    for (const auto& k : c.keys) {
      probes.push_back(k + std::string(1, '\0'));
      probes.push_back(k + "\xff");
      if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
    }
    for (uint32_t seed : {1u, 2u}) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 rnd(seed);
      auto order = c.keys;
      std::shuffle(order.begin(), order.end(), rnd);
      DB db(c.cmp, 1 << 12);
      // The reference keeps the latest bytes of each key, as the table does on an overwrite.
      std::map<std::string, std::string, decltype(less)> ref(less);
      auto put = [&](const std::string& k, const std::string& v) {
        ASSERT_FALSE(db.Put(k, v));
        ref.erase(k);
        ref.emplace(k, v);
      };
      auto check = [&](const char* stage) {
        SCOPED_TRACE(stage);
        ASSERT_EQ(db.Len(), ref.size());
        auto it = db.NewIterator(std::nullopt);
        auto r = ref.begin();
        for (bool ok = it->First(); ok; ok = it->Next(), ++r) {
          ASSERT_NE(r, ref.end());
          ASSERT_EQ(it->Key(), r->first);
          ASSERT_EQ(it->Value(), r->second);
        }
        ASSERT_EQ(r, ref.end());
        auto rr = ref.rbegin();
        for (bool ok = it->Last(); ok; ok = it->Prev(), ++rr) {
          ASSERT_NE(rr, ref.rend());
          ASSERT_EQ(it->Key(), rr->first);
        }
        ASSERT_EQ(rr, ref.rend());
        for (const auto& p : probes) {
          SCOPED_TRACE(util::Quote(p));
          auto want = ref.find(p);
          auto g = db.Get(p);
          ASSERT_EQ(g.err == ErrNotFound(), want == ref.end());
          if (want != ref.end()) {
            ASSERT_EQ(g.value, want->second);
          }
          ASSERT_EQ(db.Contains(p), want != ref.end());
          auto lb = ref.lower_bound(p);
          auto f = db.Find(p);
          ASSERT_EQ(f.err == ErrNotFound(), lb == ref.end());
          ASSERT_EQ(it->Seek(p), lb != ref.end());
          if (lb != ref.end()) {
            ASSERT_EQ(f.key, lb->first);
            ASSERT_EQ(it->Key(), lb->first);
          }
          // Prev from a seek searches for the last key less than the current one (the last
          // entry when the seek ran off the end).
          bool hasPrev = !ref.empty() && lb != ref.begin();
          ASSERT_EQ(it->Prev(), hasPrev);
          if (hasPrev) {
            ASSERT_EQ(it->Key(), std::prev(lb)->first);
          }
        }
      };
      for (const auto& k : order) put(k, "v" + std::to_string(ref.size()));
      check("inserted");
      for (const auto& k : order) put(k, "w" + k);
      check("overwritten");
      int i = 0;
      for (const auto& k : order) {
        if (i++ % 3 != 0) continue;
        bool had = ref.erase(k) > 0;
        ASSERT_EQ(db.Delete(k) == ErrNotFound(), !had) << util::Quote(k);
      }
      check("deleted");
    }
  }
}

}  // namespace
}  // namespace leveldb::memdb
