// Cache lookups: hits with 1, 2 and 4 threads (an LRU of one list, the sharded LRU of a block
// cache with handles and with Visit, no policy), and get-or-fill with half of the lookups
// missing.
// Figures are printed as lookups per second (items_per_second).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "leveldb/cache/cache.h"
#include "leveldb/cache/lru.h"

namespace leveldb::cache {
namespace {

struct block {
  char bytes[64];
};

constexpr uint64_t kEntries = 4096;

std::pair<int, Value> makeBlock() { return {1, Value(std::make_shared<block>())}; }

Cache* hitCache() {
  static Cache* c = [] {
    auto* c = new Cache(NewLRU(static_cast<int>(kEntries)));
    for (uint64_t k = 0; k < kEntries; k++) c->Get(k % 8, k, makeBlock);
    return c;
  }();
  return c;
}

// Random lookups of entries that are all present (get-only), each handle released at once.
void lookupHits(benchmark::State& state, Cache* c) {
  std::mt19937_64 rnd(state.thread_index());
  for (auto _ : state) {
    uint64_t k = rnd() % kEntries;
    Handle h = c->Get(k % 8, k);
    benchmark::DoNotOptimize(h.Value());
  }
  state.SetItemsProcessed(state.iterations());
}

// Every lookup finds its entry (get-only) and releases the handle.
void BM_GetHit(benchmark::State& state) { lookupHits(state, hitCache()); }
BENCHMARK(BM_GetHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The block cache's shape: entries charged like 4 KiB blocks in a sharded LRU of block-cache
// size (twice what they need, so that every shard keeps its entries).
constexpr int kCharge = 4101;

// Filled once, shared by the block-cache benchmarks (never freed: the process ends with it).
Cache* blockShapedCache() {
  static Cache* c = [] {
    auto* c = new Cache(NewShardedLRU(static_cast<int>(2 * kEntries * kCharge)));
    for (uint64_t k = 0; k < kEntries; k++) {
      c->Get(k % 8, k * kCharge,
             [] { return std::pair<int, Value>(kCharge, Value(std::make_shared<block>())); });
    }
    return c;
  }();
  return c;
}

void BM_BlockCacheHit(benchmark::State& state) {
  Cache* c = blockShapedCache();
  std::mt19937_64 rnd(state.thread_index());
  for (auto _ : state) {
    uint64_t k = rnd() % kEntries;
    Handle h = c->Get(k % 8, k * kCharge);
    benchmark::DoNotOptimize(h.Value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockCacheHit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The same hits as the table reader's point lookups take them: Visit reads the block in place
// without a handle, so that hits write nothing other threads' hits share.
void BM_BlockCacheVisit(benchmark::State& state) {
  Cache* c = blockShapedCache();
  std::mt19937_64 rnd(state.thread_index());
  int64_t hits = 0;
  for (auto _ : state) {
    uint64_t k = rnd() % kEntries;
    hits += c->Visit(k % 8, k * kCharge, [](void* v) { benchmark::DoNotOptimize(v); });
  }
  if (hits != state.iterations()) state.SkipWithError("a lookup missed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockCacheVisit)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// The same without a policy (the entries are pinned by handles made once): the hash table and
// the handles alone, without the LRU's mutex that every promotion takes.
void BM_GetHitNoPolicy(benchmark::State& state) {
  static Cache* c = [] {
    auto* c = new Cache(nullptr);
    auto* pins = new std::vector<Handle>;
    for (uint64_t k = 0; k < kEntries; k++) pins->push_back(c->Get(k % 8, k, makeBlock));
    return c;
  }();
  lookupHits(state, c);
}
BENCHMARK(BM_GetHitNoPolicy)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Get-or-fill over twice as many keys as the LRU keeps: about half the lookups miss, fill a
// fresh block and evict the least recently used one.
void BM_GetOrFillHalfMiss(benchmark::State& state) {
  static Cache* c = new Cache(NewLRU(static_cast<int>(kEntries)));
  std::mt19937_64 rnd(state.thread_index() + 100);
  for (auto _ : state) {
    uint64_t k = rnd() % (2 * kEntries);
    Handle h = c->Get(k % 8, k, makeBlock);
    benchmark::DoNotOptimize(h.Value());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOrFillHalfMiss)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace leveldb::cache

BENCHMARK_MAIN();
