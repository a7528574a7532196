// The LRU policy: keeps the most recently used entries alive up to a capacity counted in the
// entries' sizes, by holding a handle on each kept entry.
//
// The open-files cache charges each table 1 (capacity = number of open tables); the block cache
// charges each block the capacity of its buffer (capacity in bytes). An entry larger than the
// whole capacity is never kept. A negative capacity counts as 0; sizes are summed in 64 bits.
//
// Thread safety: one mutex guards the list, the counters and the `CacheData` slots of the
// nodes it knows; handles are released only after that mutex is unlocked.
#pragma once

#include <memory>

#include "leveldb/cache/cache.h"

namespace leveldb::cache {

std::unique_ptr<Cacher> NewLRU(int capacity);

}  // namespace leveldb::cache
