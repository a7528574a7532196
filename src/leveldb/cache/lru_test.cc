#include "leveldb/cache/lru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "leveldb/cache/cache.h"

namespace leveldb::cache {
namespace {

// A value that records its release into a shared log: the order in which the policy let go.
struct logged {
  logged(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log) {}
  void Release() { log->push_back(name); }
  std::string name;
  std::vector<std::string>* log;
};

// Drives an LRU through a cache; an entry leaves the cache exactly when the policy lets go
// (no user handles are kept), so the release log shows the policy's decisions.
class LRUTest : public testing::Test {
 protected:
  void make(int capacity, bool sharded = false) {
    c = std::make_unique<Cache>(sharded ? NewShardedLRU(capacity) : NewLRU(capacity));
  }

  // Looks up (and promotes) name, filling it with the given charge when missing.
  void touch(const std::string& name, int size = 1, uint64_t ns = 0) {
    Handle h = c->Get(ns, key(name), [&] {
      return std::pair<int, Value>(size, Value(std::make_shared<logged>(name, &log)));
    });
    ASSERT_TRUE(h);
  }
  static uint64_t key(const std::string& name) { return std::hash<std::string>()(name); }
  bool kept(const std::string& name, uint64_t ns = 0) { return bool(c->Get(ns, key(name))); }

  // Evicts everything and returns the order, least recently used first.
  std::vector<std::string> drain() {
    log.clear();
    c->SetCapacity(0);
    return log;
  }

  std::vector<std::string> log;
  std::unique_ptr<Cache> c;
};

using V = std::vector<std::string>;

// Catches an LRU that evicts the wrong end, or forgets promotion on a hit.
TEST_F(LRUTest, EvictsLeastRecentlyUsed) {
  make(3);
  for (auto n : {"A", "B", "C", "D"}) touch(n);
  EXPECT_EQ(log, V{"A"});
  touch("B");
  touch("E");
  EXPECT_EQ(log, (V{"A", "C"}));
  EXPECT_EQ(c->Nodes(), 3);
  EXPECT_EQ(drain(), (V{"D", "B", "E"}));
}

// Catches an LRU that keeps an entry larger than its whole capacity, or counts it in `used`.
TEST_F(LRUTest, OversizeEntryIsNotKept) {
  make(10);
  touch("big", 11);
  EXPECT_EQ(log, V{"big"});
  EXPECT_EQ(c->Nodes(), 0);
  touch("a", 5);
  touch("b", 5);
  EXPECT_EQ(log, V{"big"});  // used stayed 0, so both fit
  EXPECT_EQ(c->Size(), 10);
}

// Catches a ban that does not lower `used` at once, or a banned node kept by a later promote.
TEST_F(LRUTest, BanDropsAndSticks) {
  make(2);
  touch("A");
  touch("B");
  EXPECT_TRUE(c->Delete(0, key("A")));
  EXPECT_EQ(log, V{"A"});
  touch("C");  // fits because the ban freed A's charge
  EXPECT_EQ(log, V{"A"});

  // A banned node that users still hold is never kept by the policy again.
  Handle h = c->Get(0, key("B"));
  ASSERT_TRUE(h);
  bool gone = false;
  EXPECT_TRUE(c->Delete(0, key("B"), [&] { gone = true; }));
  EXPECT_FALSE(gone);
  Handle again = c->Get(0, key("B"));  // promote of a banned node: nothing
  ASSERT_TRUE(again);
  h.Release();
  again.Release();
  EXPECT_TRUE(gone);
  EXPECT_EQ(log, (V{"A", "B"}));
  EXPECT_EQ(drain(), V{"C"});
}

// Catches SetCapacity that leaves entries above the new capacity or evicts in the wrong order.
TEST_F(LRUTest, SetCapacityEvictsFromTail) {
  make(10);
  for (auto n : {"a", "b", "c", "d"}) touch(n, 2);
  touch("a", 2);
  touch("zero", 0);
  c->SetCapacity(5);
  EXPECT_EQ(log, (V{"b", "c"}));
  EXPECT_EQ(c->Capacity(), 5);
  log.clear();
  c->SetCapacity(0);
  EXPECT_EQ(log, (V{"d", "a"}));  // the zero-size entry fits a capacity of 0
  EXPECT_TRUE(kept("zero"));
}

// Catches namespace eviction that drops other namespaces or reorders them.
TEST_F(LRUTest, EvictNSKeepsOthersInOrder) {
  make(100);
  touch("x1", 1, 5);
  touch("y1", 1, 6);
  touch("x2", 1, 5);
  touch("y2", 1, 7);
  touch("x3", 1, 5);
  c->EvictNS(5);
  EXPECT_EQ(log, (V{"x1", "x2", "x3"}));
  EXPECT_EQ(drain(), (V{"y1", "y2"}));
}

// Catches Evict that leaves the element listed or its charge counted, and a re-promote that
// keeps a node twice.
TEST_F(LRUTest, EvictThenPromoteAgain) {
  make(2);
  touch("A");
  touch("B");
  EXPECT_TRUE(c->Evict(0, key("A")));
  EXPECT_EQ(log, V{"A"});
  touch("A");
  touch("A");
  EXPECT_EQ(log, V{"A"});
  EXPECT_EQ(drain(), (V{"B", "A"}));
}

// Catches a negative capacity used as is, and sizes summed in 32 bits (they would wrap).
TEST_F(LRUTest, CapacityClampAnd64BitCounting) {
  make(-5);
  EXPECT_EQ(c->Capacity(), 0);
  touch("a", 1);
  EXPECT_EQ(log, V{"a"});

  make(INT_MAX);
  log.clear();
  for (auto n : {"p", "q", "r"}) touch(n, 1 << 30);
  // Two entries already sum to 2^31 > INT_MAX: only the latest one stays each time.
  EXPECT_EQ(log, (V{"p", "q"}));
  EXPECT_TRUE(kept("r"));
  EXPECT_EQ(c->Nodes(), 1);
}

// Catches drift between the LRU and its contract over long random sequences: the entries the
// cache keeps are exactly those of a simple model list, evicted least recently used first.
TEST_F(LRUTest, MatchesModel) {
  constexpr int kCap = 12;
  make(kCap);
  std::mt19937 rnd(42);
  std::list<std::pair<std::string, int>> model;  // front = most recently used
  auto used = [&] {
    int u = 0;
    for (auto& e : model) u += e.second;
    return u;
  };
  auto sizeOf = [](int k) { return k % 4; };  // sizes 0 … 3
  for (int step = 0; step < 3000; step++) {
    int k = static_cast<int>(rnd() % 20);
    std::string name = "k" + std::to_string(k);
    auto it = std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == name; });
    switch (rnd() % 4) {
      case 0:
      case 1:
        touch(name, sizeOf(k));
        if (it != model.end()) {
          model.splice(model.begin(), model, it);
        } else if (sizeOf(k) <= kCap) {
          model.push_front({name, sizeOf(k)});
          while (used() > kCap) model.pop_back();
        }
        break;
      case 2:
        c->Evict(0, key(name));
        if (it != model.end()) model.erase(it);
        break;
      case 3:
        c->Delete(0, key(name));
        if (it != model.end()) model.erase(it);
        break;
    }
    ASSERT_EQ(c->Nodes(), static_cast<int>(model.size())) << "step " << step;
    ASSERT_EQ(c->Size(), used()) << "step " << step;
  }
  V want;
  for (auto it = model.rbegin(); it != model.rend(); ++it) want.push_back(it->first);
  std::vector<std::string> got = drain();
  // Eviction walks from the least recently used end while anything is charged, so only the
  // zero-size entries more recent than every charged one survive a capacity of 0.
  V wantDrained;
  int left = used();
  for (auto& n : want) {
    if (left == 0) break;
    wantDrained.push_back(n);
    left -= sizeOf(std::stoi(n.substr(1)));
  }
  EXPECT_EQ(got, wantDrained);
}

// Catches a sharded LRU that lets the charge exceed its capacity, drops an entry just used, or
// misses shards in its whole-cache operations: many blocks through one of block-cache size, then
// a namespace evicted, a capacity change and a drain.
TEST_F(LRUTest, ShardedKeepsCapacityAndRecentEntries) {
  const int cap = 4 << 20;
  const int charge = 4096;
  make(cap, true);
  EXPECT_EQ(c->Capacity(), cap);
  const int n = 2 * cap / charge;
  for (int i = 0; i < n; i++) {
    touch("b" + std::to_string(i), charge, static_cast<uint64_t>(i % 2));
    ASSERT_LE(c->Size(), cap) << "block " << i;
    ASSERT_TRUE(kept("b" + std::to_string(i), static_cast<uint64_t>(i % 2))) << "block " << i;
  }
  // Each shard is full to within one block.
  EXPECT_GT(c->Size(), cap - kLRUShards * charge);
  c->EvictNS(1);
  for (int i = n - 64; i < n; i++) {
    EXPECT_EQ(kept("b" + std::to_string(i), static_cast<uint64_t>(i % 2)), i % 2 == 0) << i;
  }
  c->SetCapacity(cap / 4);
  EXPECT_EQ(c->Capacity(), cap / 4);
  EXPECT_LE(c->Size(), cap / 4);
  EXPECT_TRUE(kept("b" + std::to_string(n - 2), 0)) << "the most recent block stays";
  std::vector<std::string> drained = drain();
  EXPECT_FALSE(drained.empty());
  EXPECT_EQ(c->Nodes(), 0);
  EXPECT_EQ(c->Size(), 0);
}

}  // namespace
}  // namespace leveldb::cache
