/*
 * Checks the option getters, the handling of null records and the per-level cache of compaction
 * limits, using GoogleTest. The getter and strictness tests run over tables of cases: each row
 * builds a fresh record, reads one result and compares it with a literal, with SCOPED_TRACE naming
 * the row on failure. The remaining tests check object identity for the cachers and comparer, and
 * compare cachedOptions with the plain getters level by level. No test depends on another's state.
 */
#include "leveldb/opt/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "leveldb/cache/cache.h"
#include "leveldb/comparer/comparer.h"
#include "leveldb/opt/cached_options.h"

namespace leveldb::opt {
namespace {

// Catches a getter that applies the wrong default rule (≤ 0 versus only 0, −1 meaning 0), or
// an absent record that does not mean all defaults.
TEST(Options, Getters) {
  // One row: set edits a zero record, get reads one value from it. want is 64 bits wide so that
  // int, int64_t and Compression results share one column. The name matters as well: a row whose
  // name ends in "absent" is also run against a null record, so its set must change nothing.
  struct tc {
    const char* name;
    std::function<void(Options&)> set;
    std::function<int64_t(const Options&)> get;
    int64_t want;
  };
  // Leaves the record all zero, for rows that expect the default.
  auto none = [](Options&) {};
  // Capacities and plain sizes differ at −1: BlockSize −3 and BlockRestartInterval −1 give their
  // defaults, while BlockCacheCapacity −1 gives 0 and −5 the default again. MaxMemCompationLevel
  // also maps −1 to 0, and its result is then capped at the level count minus one, so 9 gives 6
  // with the default seven levels.
  const tc cases[] = {
      {"BlockSize absent", none, [](auto& o) { return o.GetBlockSize(); }, 4096},
      {"BlockSize -3", [](auto& o) { o.BlockSize = -3; }, [](auto& o) { return o.GetBlockSize(); },
       4096},
      {"BlockSize 100", [](auto& o) { o.BlockSize = 100; },
       [](auto& o) { return o.GetBlockSize(); }, 100},
      {"BlockRestartInterval 0", none, [](auto& o) { return o.GetBlockRestartInterval(); }, 16},
      {"BlockRestartInterval -1", [](auto& o) { o.BlockRestartInterval = -1; },
       [](auto& o) { return o.GetBlockRestartInterval(); }, 16},
      {"BlockCacheCapacity absent", none, [](auto& o) { return o.GetBlockCacheCapacity(); },
       8388608},
      {"BlockCacheCapacity -1", [](auto& o) { o.BlockCacheCapacity = -1; },
       [](auto& o) { return o.GetBlockCacheCapacity(); }, 0},
      {"BlockCacheCapacity -5", [](auto& o) { o.BlockCacheCapacity = -5; },
       [](auto& o) { return o.GetBlockCacheCapacity(); }, 8388608},
      {"BlockCacheCapacity 100", [](auto& o) { o.BlockCacheCapacity = 100; },
       [](auto& o) { return o.GetBlockCacheCapacity(); }, 100},
      {"OpenFilesCacheCapacity absent", none, [](auto& o) { return o.GetOpenFilesCacheCapacity(); },
       500},
      {"OpenFilesCacheCapacity -1", [](auto& o) { o.OpenFilesCacheCapacity = -1; },
       [](auto& o) { return o.GetOpenFilesCacheCapacity(); }, 0},
      {"OpenFilesCacheCapacity -2", [](auto& o) { o.OpenFilesCacheCapacity = -2; },
       [](auto& o) { return o.GetOpenFilesCacheCapacity(); }, 500},
      {"Compression absent", none, [](auto& o) { return o.GetCompression(); }, 2},
      {"Compression 1", [](auto& o) { o.Compression = NoCompression; },
       [](auto& o) { return o.GetCompression(); }, 1},
      {"Compression 7", [](auto& o) { o.Compression = 7; },
       [](auto& o) { return o.GetCompression(); }, 2},
      {"Compression 3", [](auto& o) { o.Compression = 3; },
       [](auto& o) { return o.GetCompression(); }, 2},
      {"NumLevel absent", none, [](auto& o) { return o.GetNumLevel(); }, 7},
      {"NumLevel -1", [](auto& o) { o.NumLevel = -1; }, [](auto& o) { return o.GetNumLevel(); }, 7},
      {"MaxMemCompationLevel absent", none, [](auto& o) { return o.GetMaxMemCompationLevel(); }, 2},
      {"MaxMemCompationLevel -1", [](auto& o) { o.MaxMemCompationLevel = -1; },
       [](auto& o) { return o.GetMaxMemCompationLevel(); }, 0},
      {"MaxMemCompationLevel -2", [](auto& o) { o.MaxMemCompationLevel = -2; },
       [](auto& o) { return o.GetMaxMemCompationLevel(); }, 2},
      {"MaxMemCompationLevel 9", [](auto& o) { o.MaxMemCompationLevel = 9; },
       [](auto& o) { return o.GetMaxMemCompationLevel(); }, 6},
      {"NumLevel 2 without MaxMemCompationLevel", [](auto& o) { o.NumLevel = 2; },
       [](auto& o) { return o.GetMaxMemCompationLevel(); }, 1},
      {"NumLevel 1, MaxMemCompationLevel 3",
       [](auto& o) {
         // The smallest level count: 3 is capped at 1 − 1 = 0, the one level there is.
         o.NumLevel = 1;
         o.MaxMemCompationLevel = 3;
       },
       [](auto& o) { return o.GetMaxMemCompationLevel(); }, 0},
      {"CompactionWorkers 3", [](auto& o) { o.CompactionWorkers = 3; },
       [](auto& o) { return o.GetCompactionWorkers(); }, 3},
      {"WriteBuffer absent", none, [](auto& o) { return o.GetWriteBuffer(); }, 4194304},
      {"WriteBuffer -9", [](auto& o) { o.WriteBuffer = -9; },
       [](auto& o) { return o.GetWriteBuffer(); }, 4194304},
      // The three level-0 triggers treat every value ≤ 0 as the default.
      {"CompactionL0Trigger absent", none, [](auto& o) { return o.GetCompactionL0Trigger(); }, 4},
      {"CompactionL0Trigger -3", [](auto& o) { o.CompactionL0Trigger = -3; },
       [](auto& o) { return o.GetCompactionL0Trigger(); }, 4},
      {"CompactionL0Trigger 9", [](auto& o) { o.CompactionL0Trigger = 9; },
       [](auto& o) { return o.GetCompactionL0Trigger(); }, 9},
      {"WriteL0PauseTrigger -1", [](auto& o) { o.WriteL0PauseTrigger = -1; },
       [](auto& o) { return o.GetWriteL0PauseTrigger(); }, 12},
      {"WriteL0PauseTrigger 20", [](auto& o) { o.WriteL0PauseTrigger = 20; },
       [](auto& o) { return o.GetWriteL0PauseTrigger(); }, 20},
      {"WriteL0SlowdownTrigger -1", [](auto& o) { o.WriteL0SlowdownTrigger = -1; },
       [](auto& o) { return o.GetWriteL0SlowdownTrigger(); }, 8},
      {"WriteL0SlowdownTrigger absent", none, [](auto& o) { return o.GetWriteL0SlowdownTrigger(); },
       8},
      {"bools absent", none,
       [](auto& o) {
         // Adding the three flags as ints checks them in one row: the sum is 0 only if all are
         // off.
         return int(o.GetDisableCompactionBackoff()) + int(o.GetErrorIfExist()) +
                int(o.GetErrorIfMissing());
       },
       0},
      {"bools set",
       [](auto& o) { o.DisableCompactionBackoff = o.ErrorIfExist = o.ErrorIfMissing = true; },
       [](auto& o) {
         // The sum reaches 3 only if every one of the three getters returns true.
         return int(o.GetDisableCompactionBackoff()) + int(o.GetErrorIfExist()) +
                int(o.GetErrorIfMissing());
       },
       3},
      // Per-level sizes.
      {"table size L0", none, [](auto& o) { return o.GetCompactionTableSize(0); }, 2097152},
      {"table size L5", none, [](auto& o) { return o.GetCompactionTableSize(5); }, 2097152},
      {"table size x2 L2", [](auto& o) { o.CompactionTableSizeMultiplier = 2.0; },
       [](auto& o) { return o.GetCompactionTableSize(2); }, 8388608},
      {"table size per-level 0 falls back",
       [](auto& o) {
         // Level 1's own element is 0, which counts as not set, so the global multiplier applies:
         // 2 MiB × 2^1 = 4194304.
         o.CompactionTableSizeMultiplier = 2.0;
         o.CompactionTableSizeMultiplierPerLevel = {3.0, 0, 5.0};
       },
       [](auto& o) { return o.GetCompactionTableSize(1); }, 4194304},
      {"table size per-level used",
       [](auto& o) {
         // Level 2's element multiplies the base directly: 2 MiB × 5, not 2 MiB × 5^2.
         o.CompactionTableSizeMultiplierPerLevel = {3.0, 0, 5.0};
       },
       [](auto& o) { return o.GetCompactionTableSize(2); }, 5 * 2097152},
      {"table size -7 base", [](auto& o) { o.CompactionTableSize = -7; },
       [](auto& o) { return o.GetCompactionTableSize(0); }, 2097152},
      {"table size saturates", [](auto& o) { o.CompactionTableSizeMultiplier = 10.0; },
       [](auto& o) { return o.GetCompactionTableSize(12); }, INT_MAX},
      {"total size L0", none, [](auto& o) { return o.GetCompactionTotalSize(0); }, 1048576},
      {"total size L1", none, [](auto& o) { return o.GetCompactionTotalSize(1); }, 10485760},
      {"total size L6", none, [](auto& o) { return o.GetCompactionTotalSize(6); }, 1048576000000LL},
      // 1 MiB × 10^13 does not fit 64 bits: the budget saturates.
      {"total size L13 saturates", none, [](auto& o) { return o.GetCompactionTotalSize(13); },
       INT64_MAX},
      {"total size x3", [](auto& o) { o.CompactionTotalSizeMultiplier = 3.0; },
       [](auto& o) { return o.GetCompactionTotalSize(2); }, 9 * 1048576LL},
      {"expand limit", none, [](auto& o) { return o.GetCompactionExpandLimit(0); }, 52428800},
      {"gp overlaps", none, [](auto& o) { return o.GetCompactionGPOverlaps(0); }, 20971520},
      {"source limit", none, [](auto& o) { return o.GetCompactionSourceLimit(0); }, 2097152},
      {"expand limit factor 2, x2",
       [](auto& o) {
         // The limit for level 0 uses the table size of level 1: 2 MiB × 2^1 = 4194304, then times
         // the factor 2. Using level 0's size would give half of that.
         o.CompactionExpandLimitFactor = 2;
         o.CompactionTableSizeMultiplier = 2.0;
       },
       [](auto& o) { return o.GetCompactionExpandLimit(0); }, 2 * 4194304},
      // A large table size times the factor saturates instead of overflowing 32 bits.
      {"expand limit saturates", [](auto& o) { o.CompactionTableSize = INT_MAX / 2; },
       [](auto& o) { return o.GetCompactionExpandLimit(0); }, INT_MAX},
      {"gp overlaps saturates", [](auto& o) { o.CompactionTableSize = 1 << 30; },
       [](auto& o) { return o.GetCompactionGPOverlaps(3); }, INT_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each row, so no setting carries over from the row before.
    Options o;
    c.set(o);
    EXPECT_EQ(c.get(o), c.want);
    if (std::string_view(c.name).ends_with("absent")) {
      // The cast picks the overload: Or accepts three pointer types, and a bare nullptr would be
      // ambiguous.
      EXPECT_EQ(c.get(Or(static_cast<const Options*>(nullptr))), c.want);
    }
  }
}

// Catches strictness flags read from the wrong record or without the default, and the read
// override not replacing the database's flags.
TEST(Options, Strict) {
  // haveDB and haveRO tell a missing record from a zero one: when false, a null pointer is passed
  // and the matching flags column has no effect. A zero db with haveDB true must still give
  // DefaultStrict, while a zero ro adds nothing.
  struct tc {
    const char* name;
    Strict db;  // 0 = unset
    bool haveDB;
    Strict ro;
    bool haveRO;
    Strict flag;
    bool want;
  };
  // The rows with no records go through the six ordinary flags: four are in DefaultStrict,
  // manifest and journal are not. The later rows combine both records. Without the override the
  // result is the union of the two. With it the database side is ignored, its defaults included,
  // so StrictOverride alone answers false for the reader and block checksum flags. Asking for
  // StrictOverride itself gives true, because the flag is tested against the read record's bits as
  // stored.
  const tc cases[] = {
      {"absent, journal checksum", 0, false, 0, false, StrictJournalChecksum, true},
      {"absent, block checksum", 0, false, 0, false, StrictBlockChecksum, true},
      {"absent, compaction", 0, false, 0, false, StrictCompaction, true},
      {"absent, reader", 0, false, 0, false, StrictReader, true},
      {"absent, manifest", 0, false, 0, false, StrictManifest, false},
      {"absent, journal", 0, false, 0, false, StrictJournal, false},
      {"zero means default", 0, true, 0, true, StrictReader, true},
      {"journal only: checksum off", StrictJournal, true, 0, false, StrictJournalChecksum, false},
      {"journal only: journal on", StrictJournal, true, 0, false, StrictJournal, true},
      {"read adds a flag", StrictJournal, true, StrictManifest, true, StrictManifest, true},
      {"read cannot remove without override", StrictReader, true, 0, true, StrictReader, true},
      {"override alone: reader", DefaultStrict, true, StrictOverride, true, StrictReader, false},
      {"override alone: block", 0, false, StrictOverride, true, StrictBlockChecksum, false},
      {"override alone: itself", 0, false, StrictOverride, true, StrictOverride, true},
      {"override with manifest", 0, true, StrictOverride | StrictManifest, true, StrictManifest,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Strict = c.db;
    ReadOptions ro;
    ro.Strict = c.ro;
    // Calls the free function, which takes both records as pointers and accepts null for either
    // one.
    EXPECT_EQ(GetStrict(c.haveDB ? &o : nullptr, c.haveRO ? &ro : nullptr, c.flag), c.want);
  }
  // 2 + 8 + 16 + 32: journal checksum, block checksum, compaction and reader.
  EXPECT_EQ(DefaultStrict, 58u);
  // Null read and write records must also act as zero records, with their flags off.
  EXPECT_FALSE(Or(static_cast<const ReadOptions*>(nullptr)).GetDontFillCache());
  EXPECT_FALSE(Or(static_cast<const WriteOptions*>(nullptr)).GetSync());
}

// Catches names of compression values that drift from the ones shown to users.
TEST(Options, CompressionString) {
  // The stored 0 keeps its own name; it is not resolved to snappy first, as GetCompression would
  // do.
  EXPECT_EQ(DefaultCompression.String(), "default");
  EXPECT_EQ(NoCompression.String(), "none");
  EXPECT_EQ(SnappyCompression.String(), "snappy");
  // Any value above 2 takes the same branch; 9 is just one of them.
  EXPECT_EQ(Compression(9).String(), "invalid");
}

// Catches cacher getters that compare NoCacher by value instead of identity, or make no LRU.
TEST(Options, Cachers) {
  Options o;
  EXPECT_EQ(o.GetBlockCacher(), DefaultBlockCacher().get());
  // Compared with the block cacher on purpose: both defaults are one object, as the next line
  // states directly.
  EXPECT_EQ(o.GetOpenFilesCacher(), DefaultBlockCacher().get());
  EXPECT_EQ(DefaultOpenFilesCacher(), DefaultBlockCacher());
  // Goes through the default maker to show that it really builds a policy and passes the capacity
  // on. The ASSERT ends the test on null, before the pointer is used.
  auto lru = o.GetBlockCacher()->New(7);
  ASSERT_NE(lru, nullptr);
  EXPECT_EQ(lru->Capacity(), 7);

  // The shared "no policy" object must come back as null from both getters, not as a pointer to a
  // maker that makes nothing.
  o.BlockCacher = NoCacher();
  o.OpenFilesCacher = NoCacher();
  EXPECT_EQ(o.GetBlockCacher(), nullptr);
  EXPECT_EQ(o.GetOpenFilesCacher(), nullptr);

  // Holds no function, just like NoCacher, but is a different object. The getter must therefore
  // return it as a stored value, and the missing policy shows up only when New is called.
  auto fresh = std::make_shared<CacherFunc>();
  o.BlockCacher = fresh;
  EXPECT_EQ(o.GetBlockCacher(), fresh.get());
  EXPECT_EQ(o.GetBlockCacher()->New(10), nullptr);
}

// Catches a comparer getter without the bytewise default.
TEST(Options, ComparerAndFilters) {
  Options o;
  EXPECT_EQ(o.GetComparer(), comparer::DefaultComparer());
  // Unlike the comparer, the filter has no default: unset stays null, and the alternative filters
  // stay empty.
  EXPECT_EQ(o.GetFilter(), nullptr);
  EXPECT_TRUE(o.GetAltFilters().empty());
  EXPECT_EQ(Or(static_cast<const Options*>(nullptr)).GetComparer(), comparer::DefaultComparer());
}

// A CompactionWorkers ≤ 0 does not mean the default, or the default is no thread at all or
// more than the cap.
TEST(Options, CompactionWorkersDefault) {
  // The default depends on the machine's core count, so the test can only bound it: two cores give
  // 2, sixteen give 4, and an unknown count gives 1.
  const int def = Or(static_cast<const Options*>(nullptr)).GetCompactionWorkers();
  EXPECT_GE(def, 1);
  EXPECT_LE(def, DefaultCompactionWorkers);
  // −1 has no meaning of its own here, unlike for the cache capacities: all three values must give
  // the same result as an absent record.
  for (int v : {0, -1, -8}) {
    SCOPED_TRACE(v);
    Options o;
    o.CompactionWorkers = v;
    EXPECT_EQ(o.GetCompactionWorkers(), def);
  }
}

// Catches cached per-level limits that differ from the getters, or miss the defaults.
TEST(CachedOptions, DefaultLevels) {
  cachedOptions co;
  // Expected budget of the current level: starts at 1 MiB for level 0 and is multiplied by 10 at
  // the end of each pass, reaching 1048576000000 at level 6.
  int64_t total = 1048576;
  // Seven passes cover DefaultNumLevel. The default table size multiplier is 1, so the other four
  // limits are the same at each level: 2 MiB times 25, 10, 1, and the table size itself.
  for (int level = 0; level < 7; level++) {
    SCOPED_TRACE(level);
    EXPECT_EQ(co.GetCompactionExpandLimit(level), 52428800);
    EXPECT_EQ(co.GetCompactionGPOverlaps(level), 20971520);
    EXPECT_EQ(co.GetCompactionSourceLimit(level), 2097152);
    EXPECT_EQ(co.GetCompactionTableSize(level), 2097152);
    EXPECT_EQ(co.GetCompactionTotalSize(level), total);
    total *= 10;
  }

  Options o;
  o.NumLevel = 13;  // the 64-bit total budget of the deepest levels saturates
  // Table sizes grow as 2 MiB × 3^level: level 6 gives 1528823808, which still fits an int, and
  // from level 7 on they saturate. The loop below thus covers exact and saturated values.
  o.CompactionTableSizeMultiplier = 3.0;
  o.CompactionTotalSize = 10485760;
  cachedOptions big(o);
  // Here the getters are the reference, so any difference between a cached value and a computed
  // one fails at the level named by the trace.
  for (int level = 0; level < 13; level++) {
    SCOPED_TRACE(level);
    EXPECT_EQ(big.GetCompactionTableSize(level), o.GetCompactionTableSize(level));
    EXPECT_EQ(big.GetCompactionExpandLimit(level), o.GetCompactionExpandLimit(level));
    // This limit looks two levels deeper, so for level 12 it needs the table size of level 14,
    // beyond the 13 configured levels. The getter computes that from the formula alone, and the
    // cached value must match it.
    EXPECT_EQ(big.GetCompactionGPOverlaps(level), o.GetCompactionGPOverlaps(level));
    EXPECT_EQ(big.GetCompactionSourceLimit(level), o.GetCompactionSourceLimit(level));
    EXPECT_EQ(big.GetCompactionTotalSize(level), o.GetCompactionTotalSize(level));
    // Checked apart from the comparison above: a size that had wrapped to a negative number would
    // pass there if both sides agreed on it.
    EXPECT_GT(big.GetCompactionTableSize(level), 0);
  }
  // 10485760 × 10^12 is about 1.05 × 10^19, above the 64-bit maximum of about 9.22 × 10^18; level
  // 11, a tenth of that, still fits.
  EXPECT_EQ(big.GetCompactionTotalSize(12), INT64_MAX);
  EXPECT_EQ(big.GetCompactionTableSize(12), INT_MAX);
  // Settings without a per-level limit must still be readable through the cached object.
  EXPECT_EQ(big.GetNumLevel(), 13);
}

}  // namespace
}  // namespace leveldb::opt
