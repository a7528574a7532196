// The LRU policy: keeps the most recently used entries alive up to a capacity counted in the
// entries' sizes, by holding a handle on each kept entry.
//
// The open-files cache charges each table 1 (capacity = number of open tables); the block cache
// charges each block the capacity of its buffer (capacity in bytes). An entry larger than the
// whole capacity is never kept. A negative capacity counts as 0; sizes are summed in 64 bits.
//
// Thread safety: one mutex guards the list, the counters and the `CacheData` slots of the
// nodes it knows; handles are released only after that mutex is unlocked.
//
// Sharding. Every hit promotes its entry under that mutex, so one list stops hits from scaling
// with threads. `NewShardedLRU` makes `kLRUShards` independent lists instead, each keeping the
// entries whose (namespace, key) hash to it within its share of the capacity (the shares sum to
// the capacity): the least recently used entry of a list goes first, which approximates the
// order of one list, and an entry larger than one share is never kept. Within a list, a hit on
// a kept entry does not move it (which takes the list's mutex and writes to its neighbours):
// it marks the entry used, without a lock, and eviction gives a used entry at the tail one
// second chance at the front instead (the clock approximation of least recently used). Meant
// for the block cache, whose entries are blocks far smaller than a share and whose hits come
// from every thread; `NewLRU` keeps the exact order.
#pragma once

#include <memory>

#include "leveldb/cache/cache.h"

namespace leveldb::cache {

inline constexpr int kLRUShards = 16;

std::unique_ptr<Cacher> NewLRU(int capacity);
std::unique_ptr<Cacher> NewShardedLRU(int capacity);

}  // namespace leveldb::cache
