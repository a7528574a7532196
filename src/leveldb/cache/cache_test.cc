#include "leveldb/cache/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "leveldb/cache/lru.h"
#include "leveldb/errors/error.h"

namespace leveldb::cache {
namespace {

// A value that counts its logical releases, shared with a per-test tally.
struct item {
  item(uint64_t v, std::atomic<int>* tally) : v(v), tally(tally) {}
  void Release() {
    releases.fetch_add(1);
    if (tally) tally->fetch_add(1);
  }
  uint64_t v;
  std::atomic<int>* tally;
  std::atomic<int> releases{0};
};

// A filler that makes an item of value v and charge size, counting its calls.
auto fill(uint64_t v, std::atomic<int>* tally, int size = 1, std::atomic<int>* calls = nullptr,
          std::shared_ptr<item>* out = nullptr) {
  return [=]() {
    if (calls) calls->fetch_add(1);
    auto it = std::make_shared<item>(v, tally);
    if (out) *out = it;
    return std::pair<int, Value>(size, Value(it));
  };
}

// Catches a hash that drifts from the fixed function: the table layout depends on it.
TEST(Murmur32, KnownValues) {
  struct {
    uint64_t ns, key;
    uint32_t want;
  } cases[] = {
      {0, 0, 0x95ed5d2a},
      {0, 1, 0x2eafeb6f},
      {1, 0, 0xa474d18e},
      {5, 4096, 0x89c79918},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ns << "/" << c.key);
    EXPECT_EQ(murmur32(c.ns, c.key, 0xf00), c.want);
  }
}

// Catches a get-only lookup that creates an entry, and a filler run twice for one key.
TEST(Cache, GetOnlyCreatesNothingAndFillerRunsOnce) {
  std::atomic<int> tally{0}, calls{0};
  Cache c(NewLRU(10));
  EXPECT_FALSE(c.Get(1, 1));
  EXPECT_EQ(c.Nodes(), 0);

  Handle a = c.Get(1, 1, fill(7, &tally, 1, &calls));
  Handle b = c.Get(1, 1, fill(8, &tally, 1, &calls));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a.Value(), b.Value());
  EXPECT_EQ(b.Get<item>()->v, 7u);
  EXPECT_EQ(c.Nodes(), 1);
  EXPECT_EQ(c.Size(), 1);

  Handle g = c.Get(1, 1);  // get-only finds the filled entry
  ASSERT_TRUE(g);
  EXPECT_EQ(g.Get<item>()->v, 7u);
  EXPECT_FALSE(c.Get(2, 1));  // same key, other namespace
}

// Catches a failed fill that leaves an empty entry behind or blocks the next filler.
TEST(Cache, FailedFillLeavesNothing) {
  std::atomic<int> tally{0}, calls{0};
  Cache c(NewLRU(10));
  Handle h = c.Get(1, 1, [&] {
    calls++;
    return std::pair<int, Value>(5, Value());
  });
  EXPECT_FALSE(h);
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_EQ(c.Size(), 0);
  Handle h2 = c.Get(1, 1, fill(3, &tally, 1, &calls));
  ASSERT_TRUE(h2);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(h2.Get<item>()->v, 3u);
}

// Catches a cache without policy that keeps entries, or releases a value more than once.
TEST(Cache, NoPolicyDropsEntryWithLastHandle) {
  std::atomic<int> tally{0};
  std::shared_ptr<item> it;
  Cache c(nullptr);
  Handle a = c.Get(0, 9, fill(9, &tally, 4, nullptr, &it));
  Handle b = c.Get(0, 9);
  EXPECT_EQ(c.Nodes(), 1);
  EXPECT_EQ(c.Size(), 4);
  a.Release();
  a.Release();  // a second release changes nothing
  EXPECT_EQ(c.Nodes(), 1);
  EXPECT_EQ(tally.load(), 0);
  b.Release();
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_EQ(c.Size(), 0);
  EXPECT_EQ(it->releases.load(), 1);
  EXPECT_FALSE(c.Get(0, 9));
  EXPECT_FALSE(b);
  EXPECT_EQ(b.Value(), nullptr);
}

// Catches a cache without policy that forwards policy calls to an absent policy.
TEST(Cache, NoPolicyGuardsEveryPolicyCall) {
  std::atomic<int> tally{0};
  Cache c(nullptr);
  Handle h = c.Get(3, 1, fill(1, &tally));
  EXPECT_TRUE(c.Evict(3, 1));
  c.EvictNS(3);
  c.EvictAll();
  c.SetCapacity(100);
  EXPECT_EQ(c.Capacity(), 0);
  EXPECT_TRUE(c.Delete(3, 1));
  h.Release();
  EXPECT_EQ(tally.load(), 1);
  EXPECT_FALSE(c.Close());
}

// Catches delete actions that run early (under a live handle), twice, or after Close.
TEST(Cache, DeleteActions) {
  std::atomic<int> tally{0};
  Cache c(NewLRU(10));
  Handle h = c.Get(1, 2, fill(2, &tally));
  std::vector<int> ran;
  EXPECT_TRUE(c.Delete(1, 2, [&] { ran.push_back(1); }));
  EXPECT_TRUE(c.Delete(1, 2, [&] { ran.push_back(2); }));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(tally.load(), 0);
  EXPECT_EQ(h.Get<item>()->v, 2u);  // still readable
  h.Release();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(tally.load(), 1);
  EXPECT_EQ(c.Nodes(), 0);

  // A missing key runs the action at once.
  EXPECT_FALSE(c.Delete(1, 3, [&] { ran.push_back(3); }));
  EXPECT_EQ(ran.back(), 3);

  // A kept entry with no user handle goes within Delete (the policy's handle is let go).
  Handle k = c.Get(1, 4, fill(4, &tally));
  k.Release();
  EXPECT_EQ(c.Nodes(), 1);
  EXPECT_TRUE(c.Delete(1, 4, [&] { ran.push_back(4); }));
  EXPECT_EQ(ran.back(), 4);
  EXPECT_EQ(c.Nodes(), 0);

  EXPECT_FALSE(c.Close());
  bool late = false;
  EXPECT_FALSE(c.Delete(1, 5, [&] { late = true; }));
  EXPECT_FALSE(late);
}

// Catches a removal that frees a value while a handle still reads it (eviction or deletion).
TEST(Cache, HandlesKeepValuesPastEvictionAndDeletion) {
  std::atomic<int> tally{0};
  std::shared_ptr<item> first;
  Cache c(NewLRU(1));
  Handle h = c.Get(0, 1, fill(1, &tally, 1, nullptr, &first));
  std::weak_ptr<item> w = first;
  first.reset();
  Handle other = c.Get(0, 2, fill(2, &tally));  // evicts key 1 from the policy
  EXPECT_EQ(tally.load(), 0);
  EXPECT_TRUE(c.Evict(0, 2));
  EXPECT_EQ(tally.load(), 0);  // key 2 is still held by `other`
  EXPECT_EQ(h.Get<item>()->v, 1u);
  EXPECT_TRUE(c.Delete(0, 1));
  EXPECT_FALSE(w.expired());
  EXPECT_EQ(h.Get<item>()->v, 1u);
  h.Release();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(tally.load(), 1);
  other.Release();
  EXPECT_EQ(tally.load(), 2);
  EXPECT_EQ(c.Nodes(), 0);
}

// Catches namespace eviction that drops other namespaces or entries held by users.
TEST(Cache, EvictNamespace) {
  std::atomic<int> tally{0};
  Cache c(NewLRU(100));
  for (uint64_t ns = 1; ns <= 3; ns++) {
    for (uint64_t k = 0; k < 5; k++) c.Get(ns, k, fill(ns * 10 + k, &tally));
  }
  Handle held = c.Get(2, 0);
  EXPECT_EQ(c.Nodes(), 15);
  c.EvictNS(2);
  EXPECT_EQ(c.Nodes(), 11);  // 2/0 lives on through `held`
  EXPECT_EQ(tally.load(), 4);
  EXPECT_TRUE(c.Get(1, 4));
  EXPECT_TRUE(c.Get(3, 0));
  EXPECT_FALSE(c.Get(2, 1));
  held.Release();
  EXPECT_EQ(c.Nodes(), 10);
  c.EvictAll();
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_EQ(tally.load(), 15);
}

// Catches Close releasing a value's memory under a live handle, or releasing a value twice.
TEST(Cache, CloseReleasesLogicallyAndKeepsMemoryForHolders) {
  std::atomic<int> tally{0};
  std::shared_ptr<item> held;
  auto c = std::make_unique<Cache>(NewLRU(10));
  Handle h = c->Get(0, 1, fill(1, &tally, 1, nullptr, &held));
  std::weak_ptr<item> w = held;
  held.reset();
  c->Get(0, 2, fill(2, &tally));  // kept by the policy only
  bool action = false;
  EXPECT_TRUE(c->Delete(0, 1, [&] { action = true; }));
  EXPECT_FALSE(action);

  EXPECT_FALSE(c->Close());
  EXPECT_EQ(tally.load(), 2);  // both values got their logical release
  EXPECT_TRUE(action);
  EXPECT_FALSE(c->Close());  // once
  EXPECT_EQ(tally.load(), 2);
  EXPECT_FALSE(c->Get(0, 2));
  EXPECT_FALSE(c->Get(0, 3, fill(3, &tally)));
  EXPECT_FALSE(c->Evict(0, 2));

  // The holder still reads the (released) value; its memory goes with the handle.
  ASSERT_NE(h.Get<item>(), nullptr);
  EXPECT_EQ(h.Get<item>()->releases.load(), 1);
  EXPECT_FALSE(w.expired());
  h.Release();
  EXPECT_TRUE(w.expired());
  EXPECT_EQ(tally.load(), 2);
  c.reset();
  EXPECT_EQ(tally.load(), 2);
}

// A policy whose Close fails, to check that values are released anyway.
class failingPolicy final : public Cacher {
 public:
  void Ban(Node*) override {}
  int Capacity() override { return 0; }
  Error Close() override { return err; }
  void Evict(Node*) override {}
  void EvictAll() override {}
  void EvictNS(uint64_t) override {}
  void Promote(Node*) override {}
  void SetCapacity(int) override {}
  Error err = errors::New("policy close failed");
};

// Catches a Close that returns early on the policy's error and leaves values unreleased.
TEST(Cache, PolicyCloseErrorStillReleasesValues) {
  std::atomic<int> tally{0};
  auto p = std::make_unique<failingPolicy>();
  Error want = p->err;
  Cache c(std::move(p));
  Handle a = c.Get(0, 1, fill(1, &tally));
  Handle b = c.Get(0, 2, fill(2, &tally));
  bool action = false;
  c.Delete(0, 2, [&] { action = true; });
  Error err = c.Close();
  EXPECT_EQ(err, want);
  EXPECT_EQ(tally.load(), 2);
  EXPECT_TRUE(action);
}

// Catches a handle that cannot serve as a releaser, or that releases twice through it.
TEST(Cache, HandleAsReleaser) {
  std::atomic<int> tally{0};
  Cache c(nullptr);
  Handle h = c.Get(0, 1, fill(1, &tally));
  std::unique_ptr<util::Releaser> r = std::make_unique<Handle>(std::move(h));
  EXPECT_FALSE(h);
  EXPECT_EQ(c.Nodes(), 1);
  r->Release();
  r->Release();
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_EQ(tally.load(), 1);

  // Destroying an unreleased handle releases it; move assignment releases the old entry.
  {
    Handle d = c.Get(0, 2, fill(2, &tally));
    Handle e = c.Get(0, 3, fill(3, &tally));
    d = std::move(e);
    EXPECT_EQ(tally.load(), 2);
    EXPECT_EQ(d.Get<item>()->v, 3u);
  }
  EXPECT_EQ(tally.load(), 3);
  EXPECT_EQ(c.Nodes(), 0);
}

// Catches a table that does not double by its 512th entry or does not halve back to 16.
TEST(Cache, TableGrowsAndShrinks) {
  std::atomic<int> tally{0};
  Cache c(nullptr);
  std::vector<Handle> hs;
  EXPECT_EQ(c.Buckets(), 16);
  for (uint64_t k = 0; k < 512; k++) hs.push_back(c.Get(0, k, fill(k, &tally)));
  EXPECT_EQ(c.Buckets(), 32);
  for (uint64_t k = 512; k < 2048; k++) hs.push_back(c.Get(0, k, fill(k, &tally)));
  EXPECT_GE(c.Buckets(), 64);
  for (uint64_t k = 0; k < 2048; k++) {
    Handle g = c.Get(0, k);
    ASSERT_TRUE(g);
    ASSERT_EQ(g.Get<item>()->v, k);
  }
  // Shrinking halves one generation at a time, each when the entries fall below half its
  // buckets; with 15 entries left the table is back at 16 buckets.
  while (hs.size() > 15) hs.pop_back();
  EXPECT_EQ(c.Nodes(), 15);
  EXPECT_EQ(c.Buckets(), 16);
  while (!hs.empty()) hs.pop_back();
  EXPECT_EQ(c.Buckets(), 16);  // never below 16
  EXPECT_EQ(tally.load(), 2048);
  EXPECT_EQ(c.Nodes(), 0);
}

// Catches entries lost, found twice or released twice while the table resizes under load:
// several threads fill, read, hold and delete keys while the table grows past 512 entries and
// shrinks back.
TEST(Cache, ConcurrentResize) {
  std::atomic<int> tally{0}, fills{0};
  Cache c(NewLRU(300));
  constexpr int kThreads = 4;
  constexpr uint64_t kKeys = 1500;
  std::vector<std::thread> ts;
  std::atomic<bool> bad{false};
  std::atomic<int> maxBuckets{0};
  std::barrier sync(kThreads);
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      std::mt19937_64 rnd(t);
      std::vector<Handle> held;
      for (int round = 0; round < 3; round++) {
        // Grow: hold many handles at once.
        for (int i = 0; i < 600; i++) {
          uint64_t k = rnd() % kKeys;
          Handle h = c.Get(k % 3, k, fill(k, &tally, 1, &fills));
          if (!h || h.Get<item>()->v != k) bad = true;
          if (i % 2 == 0) held.push_back(std::move(h));
          if (i % 7 == 0) c.Delete(k % 3, rnd() % kKeys);
          Handle g = c.Get(k % 3, rnd() % kKeys);
          if (g && g.Get<item>()->v % 3 != g.Node()->NS()) bad = true;
        }
        // Every thread holds its handles at this point, so the table holds more than 512.
        sync.arrive_and_wait();
        if (t == 0) maxBuckets = std::max(maxBuckets.load(), c.Buckets());
        sync.arrive_and_wait();
        // Shrink: let go of everything.
        held.clear();
        c.EvictAll();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GE(maxBuckets.load(), 32);
  c.EvictAll();
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_EQ(c.Size(), 0);
  // A deletion that raced with a halving may have checked the older generation; each further
  // deletion below the threshold halves once more.
  for (int i = 0; i < 8 && c.Buckets() > 16; i++) {
    c.Get(0, 1, fill(1, &tally, 1, &fills));
    c.Delete(0, 1);
  }
  EXPECT_EQ(c.Buckets(), 16);
  EXPECT_EQ(tally.load(), fills.load());  // every value released exactly once
}

// Catches a Close that races with concurrent lookups and releases (run under tsan).
TEST(Cache, CloseWhileInUse) {
  std::atomic<int> tally{0}, fills{0};
  auto c = std::make_unique<Cache>(NewLRU(50));
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; t++) {
    ts.emplace_back([&, t] {
      std::mt19937 rnd(t);
      while (!stop.load()) {
        Handle h = c->Get(0, rnd() % 200, fill(1, &tally, 1, &fills));
        if (h) {
          EXPECT_NE(h.Get<item>(), nullptr);
        }
        c->Delete(0, rnd() % 200);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(c->Close());
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(tally.load(), fills.load());
  c.reset();
  EXPECT_EQ(tally.load(), fills.load());
}

// Catches a Visit that creates entries, leaks a reference, reads an entry that is not filled, or
// answers where its policy cannot count the hit without a handle (it must then send the caller
// to Get).
TEST(Cache, VisitReadsWithoutHandles) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Cacher>()> policy;
    bool closed;
    bool want;
  };
  const Case cases[] = {
      {"sharded LRU", [] { return NewShardedLRU(1 << 20); }, false, true},
      {"exact LRU", [] { return NewLRU(1 << 20); }, false, false},
      {"no policy", [] { return std::unique_ptr<Cacher>(); }, false, false},
      {"closed", [] { return NewShardedLRU(1 << 20); }, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<int> tally{0};
    Cache c(tc.policy());
    Handle pin = c.Get(1, 7, fill(7, &tally));  // keeps the entry even without a policy
    ASSERT_TRUE(pin);
    if (tc.closed) {
      ASSERT_FALSE(c.Close());
    }
    const int nodes = c.Nodes();
    uint64_t seen = 0;
    EXPECT_EQ(c.Visit(1, 7, [&](void* v) { seen = static_cast<item*>(v)->v; }), tc.want);
    EXPECT_EQ(seen, tc.want ? 7u : 0u);
    EXPECT_FALSE(c.Visit(1, 8, [&](void*) { seen = 99; }));  // absent
    EXPECT_FALSE(c.Visit(2, 7, [&](void*) { seen = 99; }));  // another namespace
    EXPECT_NE(seen, 99u);
    EXPECT_EQ(c.Nodes(), nodes);  // nothing created
    pin.Release();
    if (!tc.closed) {
      c.EvictAll();
      EXPECT_EQ(c.Nodes(), 0) << "a visit left a reference behind";
      EXPECT_EQ(tally.load(), 1);
    }
  }
}

// Catches a removal that frees a value a concurrent Visit is reading, and a visit that reads a
// value of another key (run under the sanitizers): visitors race lookups that fill, evict and
// delete the same keys through a small sharded LRU.
TEST(Cache, VisitRacesRemovals) {
  std::atomic<int> tally{0}, fills{0};
  Cache c(NewShardedLRU(64));
  constexpr uint64_t kKeys = 200;
  std::atomic<bool> bad{false}, writing{true};
  std::atomic<int> writers{2};
  auto visitAll = [&] {
    int visits = 0;
    for (uint64_t k = 0; k < kKeys; k++) {
      visits += c.Visit(0, k, [&](void* v) {
        if (static_cast<item*>(v)->v != k) bad = true;
      });
    }
    return visits;
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      if (t < 2) {
        while (writing.load()) visitAll();
        return;
      }
      std::mt19937_64 rnd(t);
      for (int i = 0; i < 20000; i++) {
        uint64_t k = rnd() % kKeys;
        if (i % 5 == 0) {
          c.Delete(0, k);
        } else if (i % 7 == 0) {
          c.Evict(0, k);
        } else {
          Handle h = c.Get(0, k, fill(k, &tally, 1, &fills));
          if (!h || h.Get<item>()->v != k) bad = true;
        }
      }
      if (writers.fetch_sub(1) == 1) writing = false;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(bad.load());
  EXPECT_GT(visitAll(), 0);  // the entries the LRU kept are visited
  EXPECT_FALSE(bad.load());
  c.EvictAll();
  EXPECT_EQ(c.Nodes(), 0);
  EXPECT_EQ(tally.load(), fills.load());  // every value released exactly once
}

}  // namespace
}  // namespace leveldb::cache
