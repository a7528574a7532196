/*
 * Evaluates the five per-level compaction getters of the base options for each level at
 * construction, then answers later calls by index. A getter checks its level against its own
 * array's length and passes any other level to the base getter, so callers get a result by the
 * same rule either way.
 */
#include "leveldb/opt/cached_options.h"

namespace leveldb {

cachedOptions::cachedOptions(opt::Options o) : opt::Options(std::move(o)) {
  // Read from this object's base part, since `o` has already been moved from.
  int n = GetNumLevel();
  compactionExpandLimit.resize(n);
  compactionGPOverlaps.resize(n);
  compactionSourceLimit.resize(n);
  compactionTableSize.resize(n);
  compactionTotalSize.resize(n);
  for (int level = 0; level < n; level++) {
    // The `opt::Options::` qualifier is essential: the arrays are already resized, so this class's
    // own getter would find the level in range and return the zero stored there.
    compactionExpandLimit[level] = opt::Options::GetCompactionExpandLimit(level);
    compactionGPOverlaps[level] = opt::Options::GetCompactionGPOverlaps(level);
    compactionSourceLimit[level] = opt::Options::GetCompactionSourceLimit(level);
    compactionTableSize[level] = opt::Options::GetCompactionTableSize(level);
    compactionTotalSize[level] = opt::Options::GetCompactionTotalSize(level);
  }
}

namespace {
// With n = 7, levels 0 to 6 pass, while -1 and 7 fail; with n = 0 every level fails.
bool inRange(int level, size_t n) { return level >= 0 && static_cast<size_t>(level) < n; }
}  // namespace

int cachedOptions::GetCompactionExpandLimit(int level) const {
  return inRange(level, compactionExpandLimit.size())
             ? compactionExpandLimit[level]
             : opt::Options::GetCompactionExpandLimit(level);
}

int cachedOptions::GetCompactionGPOverlaps(int level) const {
  return inRange(level, compactionGPOverlaps.size()) ? compactionGPOverlaps[level]
                                                     : opt::Options::GetCompactionGPOverlaps(level);
}

int cachedOptions::GetCompactionSourceLimit(int level) const {
  return inRange(level, compactionSourceLimit.size())
             ? compactionSourceLimit[level]
             : opt::Options::GetCompactionSourceLimit(level);
}

int cachedOptions::GetCompactionTableSize(int level) const {
  return inRange(level, compactionTableSize.size()) ? compactionTableSize[level]
                                                    : opt::Options::GetCompactionTableSize(level);
}

int64_t cachedOptions::GetCompactionTotalSize(int level) const {
  return inRange(level, compactionTotalSize.size()) ? compactionTotalSize[level]
                                                    : opt::Options::GetCompactionTotalSize(level);
}

}  // namespace leveldb
