// The session's copy of the options with the per-level compaction limits computed once.
//
// The session's `setOptions` prepares an `opt::Options` copy (strictness defaulted, filters
// wrapped, internal-key comparer installed) and builds a `cachedOptions` over it; the rest of
// the engine reads options through it. Every getter of `opt::Options` is available unchanged;
// the five per-level getters below answer from arrays of length `GetNumLevel()` (levels outside
// 0 … GetNumLevel() − 1 are computed on the spot). Immutable after construction, so safe to
// read from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "leveldb/opt/options.h"

namespace leveldb {

class cachedOptions : public opt::Options {
 public:
  cachedOptions() : cachedOptions(opt::Options{}) {}
  explicit cachedOptions(opt::Options o);

  int GetCompactionExpandLimit(int level) const;
  int GetCompactionGPOverlaps(int level) const;
  int GetCompactionSourceLimit(int level) const;
  int GetCompactionTableSize(int level) const;
  int64_t GetCompactionTotalSize(int level) const;

 private:
  std::vector<int> compactionExpandLimit;
  std::vector<int> compactionGPOverlaps;
  std::vector<int> compactionSourceLimit;
  std::vector<int> compactionTableSize;
  std::vector<int64_t> compactionTotalSize;
};

}  // namespace leveldb
