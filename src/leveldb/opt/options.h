// Every tunable of the engine: `Options` given at open, `ReadOptions` and `WriteOptions` per
// call.
//
// Callers never read the fields directly (except `DisableBlockCache`): each field has a getter
// that turns an unset field into the engine's default, so a zero-initialised record means all
// defaults. An absent record means the same as a zero record; callers holding a possibly null
// pointer use `opt::Or(o)` (or the free `opt::GetStrict`):
//
//   int bs = opt::Or(o).GetBlockSize();   // o may be null
//
// The comparer, filters and cachers are shared objects (shared_ptr); getters hand out raw
// pointers that live as long as the record that holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace leveldb::comparer {
class Comparer;
}
namespace leveldb::filter {
class Filter;
}
namespace leveldb::cache {
class Cacher;
}

namespace leveldb::opt {

// Block compression of table files.
struct Compression {
  unsigned v = 0;
  constexpr Compression() = default;
  constexpr Compression(unsigned x) : v(x) {}  // NOLINT: a plain unsigned underneath
  constexpr operator unsigned() const { return v; }
  // "default", "none", "snappy", or "invalid".
  std::string String() const;
};
inline constexpr Compression DefaultCompression{0};
inline constexpr Compression NoCompression{1};
inline constexpr Compression SnappyCompression{2};
inline constexpr Compression DefaultCompressionType = SnappyCompression;

// Strictness: a set of bit flags.
using Strict = unsigned;
inline constexpr Strict StrictManifest = 1;         // manifest reading at open
inline constexpr Strict StrictJournalChecksum = 2;  // journal chunk checksums at recovery
inline constexpr Strict StrictJournal = 4;          // journal damage is an error, not skipped
inline constexpr Strict StrictBlockChecksum = 8;    // table block checksums
inline constexpr Strict StrictCompaction = 16;      // compaction
inline constexpr Strict StrictReader = 32;          // iterators over tables, versions, the db
inline constexpr Strict StrictOverride = 128;       // read options only: replace the db's flags
inline constexpr Strict DefaultStrict =
    StrictJournalChecksum | StrictBlockChecksum | StrictCompaction | StrictReader;  // 58

// Makes a cache policy for a capacity.
class Cacher {
 public:
  virtual ~Cacher() = default;
  // The policy, or none.
  virtual std::unique_ptr<cache::Cacher> New(int capacity) const = 0;
};

// A Cacher made of a function; without a function, New gives none.
class CacherFunc final : public Cacher {
 public:
  CacherFunc() = default;
  explicit CacherFunc(std::function<std::unique_ptr<cache::Cacher>(int)> f)
      : NewFunc(std::move(f)) {}
  std::unique_ptr<cache::Cacher> New(int capacity) const override;

  std::function<std::unique_ptr<cache::Cacher>(int)> NewFunc;
};

// The LRU maker; DefaultBlockCacher and DefaultOpenFilesCacher are this same object.
const std::shared_ptr<const Cacher>& DefaultBlockCacher();
const std::shared_ptr<const Cacher>& DefaultOpenFilesCacher();
// "No cache policy": getters compare against this very object.
const std::shared_ptr<const Cacher>& NoCacher();

inline constexpr int DefaultBlockCacheCapacity = 8 * 1024 * 1024;
inline constexpr int DefaultBlockRestartInterval = 16;
inline constexpr int DefaultBlockSize = 4096;
inline constexpr int DefaultCompactionExpandLimitFactor = 25;
inline constexpr int DefaultCompactionGPOverlapsFactor = 10;
inline constexpr int DefaultCompactionL0Trigger = 4;
inline constexpr int DefaultCompactionSourceLimitFactor = 1;
inline constexpr int DefaultCompactionTableSize = 2 * 1024 * 1024;
inline constexpr double DefaultCompactionTableSizeMultiplier = 1.0;
// Level L's budget is CompactionTotalSize × 10^L, so level 1 gets 10 MiB by default: about the
// size of level 0 when it reaches its compaction trigger (four tables of a flushed 4 MiB write
// buffer). A level-0 compaction then rewrites about as much of level 1 as it brings in, rather
// than the whole of a level ten times its input (every level-0 table of random keys overlaps
// all of level 1). Level 0 itself is scored by its table count, not by this budget.
inline constexpr int DefaultCompactionTotalSize = 1024 * 1024;
inline constexpr double DefaultCompactionTotalSizeMultiplier = 10.0;
// The default number of threads one table compaction is split over: the cores there are, but
// no more than this.
inline constexpr int DefaultCompactionWorkers = 4;
inline constexpr int DefaultMaxMemCompationLevel = 2;
inline constexpr int DefaultNumLevel = 7;
inline constexpr int DefaultOpenFilesCacheCapacity = 500;
inline constexpr int DefaultWriteBuffer = 4 * 1024 * 1024;
inline constexpr int DefaultWriteL0PauseTrigger = 12;
inline constexpr int DefaultWriteL0SlowdownTrigger = 8;

// The options of a database, given at open. Plain value; copying shares the comparer, filters
// and cachers.
struct Options {
  std::vector<std::shared_ptr<const filter::Filter>> AltFilters;
  std::shared_ptr<const opt::Cacher> BlockCacher;
  int BlockCacheCapacity = 0;
  int BlockRestartInterval = 0;
  int BlockSize = 0;
  int CompactionExpandLimitFactor = 0;
  int CompactionGPOverlapsFactor = 0;
  int CompactionL0Trigger = 0;
  int CompactionSourceLimitFactor = 0;
  int CompactionTableSize = 0;
  double CompactionTableSizeMultiplier = 0;
  std::vector<double> CompactionTableSizeMultiplierPerLevel;
  int CompactionTotalSize = 0;
  double CompactionTotalSizeMultiplier = 0;
  std::vector<double> CompactionTotalSizeMultiplierPerLevel;
  int CompactionWorkers = 0;
  std::shared_ptr<const comparer::Comparer> Comparer;
  opt::Compression Compression;
  bool DisableBlockCache = false;  // read directly by the table operations
  bool DisableCompactionBackoff = false;
  bool ErrorIfExist = false;
  bool ErrorIfMissing = false;
  std::shared_ptr<const filter::Filter> Filter;
  int MaxMemCompationLevel = 0;
  int NumLevel = 0;
  std::shared_ptr<const opt::Cacher> OpenFilesCacher;
  int OpenFilesCacheCapacity = 0;
  // Opens without writing anything: no file is created, changed or removed (the info log
  // included), the journals are replayed into memory only, and every write is refused with
  // ErrReadOnly(). The directory's lock is taken shared, so read-only opens run side by side.
  bool ReadOnly = false;
  opt::Strict Strict = 0;
  int WriteBuffer = 0;
  int WriteL0PauseTrigger = 0;
  int WriteL0SlowdownTrigger = 0;

  // The stored sequence (the pointers live as long as this record).
  std::vector<const filter::Filter*> GetAltFilters() const;
  // Unset → DefaultBlockCacher; NoCacher → null (no policy); else the stored value.
  const opt::Cacher* GetBlockCacher() const;
  // −1 → 0; otherwise ≤ 0 → DefaultBlockCacheCapacity.
  int GetBlockCacheCapacity() const;
  int GetBlockRestartInterval() const;  // ≤ 0 → default
  int GetBlockSize() const;             // ≤ 0 → default
  // Target size of one table at level (≥ 0); saturates at INT_MAX.
  int GetCompactionTableSize(int level) const;
  // Size budget of level (≥ 0); saturates at INT64_MAX.
  int64_t GetCompactionTotalSize(int level) const;
  // factor × GetCompactionTableSize(level + 1); saturates at INT_MAX.
  int GetCompactionExpandLimit(int level) const;
  // factor × GetCompactionTableSize(level + 2); saturates at INT_MAX.
  int GetCompactionGPOverlaps(int level) const;
  // factor × GetCompactionTableSize(level + 1); saturates at INT_MAX.
  int GetCompactionSourceLimit(int level) const;
  int GetCompactionL0Trigger() const;  // ≤ 0 → default
  // The threads a large table compaction is split over, each merging one key sub-range into
  // tables of its own (1: no split). ≤ 0 → the number of cores, at most
  // DefaultCompactionWorkers (and at least 1).
  int GetCompactionWorkers() const;
  // Unset → comparer::DefaultComparer().
  const comparer::Comparer* GetComparer() const;
  // 0 or ≥ 3 → DefaultCompressionType.
  opt::Compression GetCompression() const;
  bool GetDisableCompactionBackoff() const { return DisableCompactionBackoff; }
  bool GetErrorIfExist() const { return ErrorIfExist; }
  bool GetErrorIfMissing() const { return ErrorIfMissing; }
  bool GetReadOnly() const { return ReadOnly; }
  const filter::Filter* GetFilter() const { return Filter.get(); }
  // > 0 → that, −1 → 0, else 2; then at most GetNumLevel() − 1.
  int GetMaxMemCompationLevel() const;
  int GetNumLevel() const;  // ≤ 0 → default
  // Unset → DefaultOpenFilesCacher; NoCacher → null; else the stored value.
  const opt::Cacher* GetOpenFilesCacher() const;
  // −1 → 0; otherwise ≤ 0 → DefaultOpenFilesCacheCapacity.
  int GetOpenFilesCacheCapacity() const;
  // Whether the strictness in force (Strict, or DefaultStrict when 0) has any bit of flag.
  bool GetStrict(opt::Strict flag) const;
  int GetWriteBuffer() const;             // ≤ 0 → default
  int GetWriteL0PauseTrigger() const;     // ≤ 0 → default
  int GetWriteL0SlowdownTrigger() const;  // ≤ 0 → default
};

// Per-read options.
struct ReadOptions {
  bool DontFillCache = false;  // blocks read for this call are not added to the block cache
  opt::Strict Strict = 0;
  // A forward scan reads its next data blocks itself instead of having a thread of its own
  // make them ahead: for callers that keep every core busy with scans of their own, where the
  // threads and the blocks made past a scan's end would be extra work.
  bool DontScanAhead = false;

  bool GetDontFillCache() const { return DontFillCache; }
  bool GetDontScanAhead() const { return DontScanAhead; }
  // Whether Strict has any bit of flag (false for a zero record).
  bool GetStrict(opt::Strict flag) const { return (Strict & flag) != 0; }
};

// Per-write options.
struct WriteOptions {
  bool Sync = false;
  bool GetSync() const { return Sync; }
};

// The record, or a shared zero record (all defaults) when absent.
const Options& Or(const Options* o);
const ReadOptions& Or(const ReadOptions* ro);
const WriteOptions& Or(const WriteOptions* wo);

// The strictness in force for one read: with StrictOverride in ro, ro's flags alone;
// otherwise the database's flags or ro's.
bool GetStrict(const Options* o, const ReadOptions* ro, opt::Strict flag);

}  // namespace leveldb::opt
