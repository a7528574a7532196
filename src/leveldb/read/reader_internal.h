// The read side of an open database: lookups, iterators, properties and size estimates.
//
// Owns: the count of live database iterators. Everything else it reads belongs to others: the
// memory tables (references, dropped when a lookup ends or with the iterator), the current
// version (a reference, likewise) and the snapshots' sequence numbers, which the callers pass.
// Reads change no state, except that a lookup's seek hint wakes the table compaction
// (compactor::kickTable).
// Threads: every method may be called from any thread, also after Close: then it reports
// ErrClosed() (lookups, properties) or hands out an iterator that does.
// Views: an iterator holds the core (shared_ptr) and stays valid after Close and after the last
// handle; it must be released.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/db.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/range.h"

namespace leveldb {

struct dbCore;

class reader {
 public:
  explicit reader(dbCore& db) : db_(db) {}
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;

  // The value of key as of seq (ErrNotFound when absent or deleted).
  Result<std::string> get(std::string_view key, uint64_t seq, const opt::ReadOptions* ro);
  Result<bool> has(std::string_view key, uint64_t seq, const opt::ReadOptions* ro);
  // Every internal record of the memory tables and the current version, merged.
  iterator::IteratorPtr newRawIterator(const util::Range* islice, const opt::ReadOptions* ro);
  // The user's iterator as of seq over the user keys of slice.
  iterator::IteratorPtr newIterator(uint64_t seq, const util::Range* slice,
                                    const opt::ReadOptions* ro);
  // Property queries and size estimates (property.cc).
  Result<std::string> getProperty(std::string_view name);
  Result<Sizes> sizeOf(const std::vector<util::Range>& ranges);
  // Keys that divide slice into about `parts` parts of similar size (DB::SplitKeys).
  Result<std::vector<std::string>> splitKeys(const util::Range* slice, int parts);

  // Live database iterators (the "leveldb.aliveiters" property).
  int32_t aliveIters() const { return aliveIters_.load(std::memory_order_acquire); }
  void addIters(int32_t d) { aliveIters_.fetch_add(d, std::memory_order_acq_rel); }

 private:
  dbCore& db_;
  std::atomic<int32_t> aliveIters_{0};
};

}  // namespace leveldb
