/*
 * Computes the effective settings from the raw option records. Integer getters go through a few
 * file-local helpers: two rules for unset values, a per-level scaling done in doubles, and
 * conversions that saturate. The compaction limits build on each other, since each multiplies a
 * factor by the table size of a deeper level. Function-local statics hold the shared cachers and
 * the zero records, so their addresses stay the same for the whole run, which the NoCacher
 * comparison depends on.
 */
#include "leveldb/opt/options.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <thread>

#include "leveldb/cache/lru.h"
#include "leveldb/comparer/comparer.h"

namespace leveldb::opt {

namespace {

// ≤ 0 → def.
int orDefault(int v, int def) { return v > 0 ? v : def; }

// −1 → 0; otherwise ≤ 0 → def.
int capacityOr(int v, int def) {
  // Tested before the general rule, which would otherwise turn −1 into def: −1 gives 0, while −5
  // gives def.
  if (v == -1) return 0;
  return v > 0 ? v : def;
}

// base × multiplier for one level, in doubles. The multiplier is the level's own element when
// present and positive, else the global one raised to the level, else the default one.
double levelSize(int base, double mul, const std::vector<double>& perLevel, double defMul,
                 int level) {
  // 0 marks "no multiplier chosen yet" for the last test below.
  double m = 0;
  if (level >= 0 && static_cast<size_t>(level) < perLevel.size() && perLevel[level] > 0) {
    // Used as it stands, not raised to the level: with {3, 0, 5} and a global 2, level 2 gets 5,
    // while level 1 falls back to 2^1.
    m = perLevel[level];
  } else if (mul > 0) {
    m = std::pow(mul, level);
  }
  if (m == 0) m = std::pow(defMul, level);
  return static_cast<double>(base) * m;
}

// Truncates toward zero and saturates instead of overflowing (a NaN gives 0).
int saturateInt(double v) {
  // Only a NaN differs from itself. It must be caught first, because it fails both range tests and
  // would reach the cast, which is undefined for it.
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

int64_t saturateInt64(double v) {
  if (!(v == v)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (v >= 9223372036854775808.0) return INT64_MAX;
  // Strictly below: −2^63 itself is a valid int64_t and goes through the cast.
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Widens before multiplying, so the product of any two ints is exact and only the result is
// clamped: 25 × 1073741823 is about 2.7 × 10^10 and becomes INT_MAX.
int factorTimes(int factor, int size) {
  int64_t p = static_cast<int64_t>(factor) * static_cast<int64_t>(size);
  if (p > INT_MAX) return INT_MAX;
  if (p < INT_MIN) return INT_MIN;
  return static_cast<int>(p);
}

}  // namespace

// Names the stored value, not the effective one: 0 reads "default" although GetCompression turns
// it into snappy.
std::string Compression::String() const {
  switch (v) {
    case 0:
      return "default";
    case 1:
      return "none";
    case 2:
      return "snappy";
    default:
      return "invalid";
  }
}

std::unique_ptr<cache::Cacher> CacherFunc::New(int capacity) const {
  // Calling an empty std::function throws; this test makes it "no policy" instead.
  if (!NewFunc) return nullptr;
  return NewFunc(capacity);
}

const std::shared_ptr<const Cacher>& DefaultBlockCacher() {
  static const std::shared_ptr<const Cacher> c =
      std::make_shared<CacherFunc>([](int capacity) { return cache::NewLRU(capacity); });
  return c;
}

const std::shared_ptr<const Cacher>& DefaultOpenFilesCacher() { return DefaultBlockCacher(); }

const std::shared_ptr<const Cacher>& NoCacher() {
  // An ordinary CacherFunc without a function. What sets it apart is its address, so another empty
  // CacherFunc is not taken for it.
  static const std::shared_ptr<const Cacher> c = std::make_shared<CacherFunc>();
  return c;
}

std::vector<const filter::Filter*> Options::GetAltFilters() const {
  std::vector<const filter::Filter*> out;
  out.reserve(AltFilters.size());
  for (const auto& f : AltFilters) out.push_back(f.get());
  return out;
}

const Cacher* Options::GetBlockCacher() const {
  if (!BlockCacher) return DefaultBlockCacher().get();
  // Pointer identity decides. Callers must be ready for null here before they call New.
  if (BlockCacher == NoCacher()) return nullptr;
  return BlockCacher.get();
}

int Options::GetBlockCacheCapacity() const {
  return capacityOr(BlockCacheCapacity, DefaultBlockCacheCapacity);
}

int Options::GetBlockRestartInterval() const {
  return orDefault(BlockRestartInterval, DefaultBlockRestartInterval);
}

int Options::GetBlockSize() const { return orDefault(BlockSize, DefaultBlockSize); }

int Options::GetCompactionTableSize(int level) const {
  return saturateInt(levelSize(orDefault(CompactionTableSize, DefaultCompactionTableSize),
                               CompactionTableSizeMultiplier, CompactionTableSizeMultiplierPerLevel,
                               DefaultCompactionTableSizeMultiplier, level));
}

int64_t Options::GetCompactionTotalSize(int level) const {
  // 64 bits are needed by default: level 6 gets 1 MiB × 10^6 = 1048576000000.
  return saturateInt64(levelSize(
      orDefault(CompactionTotalSize, DefaultCompactionTotalSize), CompactionTotalSizeMultiplier,
      CompactionTotalSizeMultiplierPerLevel, DefaultCompactionTotalSizeMultiplier, level));
}

int Options::GetCompactionExpandLimit(int level) const {
  // The table size may already be saturated; factorTimes then saturates again rather than
  // wrapping.
  return factorTimes(orDefault(CompactionExpandLimitFactor, DefaultCompactionExpandLimitFactor),
                     GetCompactionTableSize(level + 1));
}

int Options::GetCompactionGPOverlaps(int level) const {
  return factorTimes(orDefault(CompactionGPOverlapsFactor, DefaultCompactionGPOverlapsFactor),
                     GetCompactionTableSize(level + 2));
}

int Options::GetCompactionSourceLimit(int level) const {
  return factorTimes(orDefault(CompactionSourceLimitFactor, DefaultCompactionSourceLimitFactor),
                     GetCompactionTableSize(level + 1));
}

int Options::GetCompactionL0Trigger() const {
  return orDefault(CompactionL0Trigger, DefaultCompactionL0Trigger);
}

int Options::GetCompactionWorkers() const {
  if (CompactionWorkers > 0) return CompactionWorkers;
  // hardware_concurrency may return 0 when the count is unknown; the clamp makes that 1. An
  // explicit setting above is not capped.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, DefaultCompactionWorkers);
}

const comparer::Comparer* Options::GetComparer() const {
  return Comparer ? Comparer.get() : comparer::DefaultComparer();
}

Compression Options::GetCompression() const {
  if (Compression.v == 0 || Compression.v >= 3) return DefaultCompressionType;
  return Compression;
}

int Options::GetMaxMemCompationLevel() const {
  int level = DefaultMaxMemCompationLevel;
  if (MaxMemCompationLevel > 0) {
    level = MaxMemCompationLevel;
  } else if (MaxMemCompationLevel == -1) {
    level = 0;
  }
  // GetNumLevel is at least 1, so the result is never negative. The default is capped too: with
  // two levels, 2 becomes 1.
  int n = GetNumLevel();
  return level < n ? level : n - 1;
}

int Options::GetNumLevel() const { return orDefault(NumLevel, DefaultNumLevel); }

const Cacher* Options::GetOpenFilesCacher() const {
  if (!OpenFilesCacher) return DefaultOpenFilesCacher().get();
  if (OpenFilesCacher == NoCacher()) return nullptr;
  return OpenFilesCacher.get();
}

int Options::GetOpenFilesCacheCapacity() const {
  return capacityOr(OpenFilesCacheCapacity, DefaultOpenFilesCacheCapacity);
}

bool Options::GetStrict(opt::Strict flag) const {
  // A nonzero Strict replaces the defaults as a whole: StrictJournal alone turns the block
  // checksum flag off.
  opt::Strict s = Strict == 0 ? DefaultStrict : Strict;
  return (s & flag) != 0;
}

int Options::GetWriteBuffer() const { return orDefault(WriteBuffer, DefaultWriteBuffer); }

int Options::GetWriteL0PauseTrigger() const {
  return orDefault(WriteL0PauseTrigger, DefaultWriteL0PauseTrigger);
}

int Options::GetWriteL0SlowdownTrigger() const {
  return orDefault(WriteL0SlowdownTrigger, DefaultWriteL0SlowdownTrigger);
}

const Options& Or(const Options* o) {
  static const Options zero;
  return o ? *o : zero;
}

const ReadOptions& Or(const ReadOptions* ro) {
  static const ReadOptions zero;
  return ro ? *ro : zero;
}

const WriteOptions& Or(const WriteOptions* wo) {
  static const WriteOptions zero;
  return wo ? *wo : zero;
}

bool GetStrict(const Options* o, const ReadOptions* ro, opt::Strict flag) {
  if (ro && (ro->Strict & StrictOverride) != 0) return (ro->Strict & flag) != 0;
  // A zero database record means DefaultStrict, but a zero read record means no flags, so without
  // the override a read can add strictness and not remove it.
  return Or(o).GetStrict(flag) || Or(ro).GetStrict(flag);
}

}  // namespace leveldb::opt
