// Versions: immutable pictures of which table files make up the database.
//
// A `version` holds one list of tables (`tFiles`) per level. Level 0 is ordered by file number,
// newest first, and its tables may overlap; every other level is ordered by key and its tables
// do not overlap. Readers take a reference on the current version (`session::version`) and
// search or scan it while compactions install newer versions beside it.
//
// Reference chain. Each version holds one reference on the version installed after it
// (`next_`). When a version's count reaches 0 it deletes (through `tOps::remove`) every table
// that `next_` no longer lists, frees itself and drops its reference on `next_`, which may free
// that one in turn: a table leaves the disk only after every version older than the one that
// dropped it is released. The walk is a loop, so a long chain cannot exhaust the stack.
//
// Invariants:
//   1. `ref_` and `next_` (private) change only under the session's `versionMu()`; nothing else
//      in a version changes after it is built except `cSeek` (set at most once, by
//      compare-and-swap) and the `seekLeft` counters of its tables.
//   2. A version without `next_` (the current one, or one dropped at session close) deletes no
//      table when it goes.
//   3. Nothing called under `versionMu()` takes it again: table removal only hands work to the
//      open-files cache, whose actions never take it.
//
// Lifetimes: a version refers to its session (options, comparer, table operations); the session
// outlives every version.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/keys/key.h"
#include "leveldb/util/range.h"
#include "leveldb/util/releaser.h"
#include "leveldb/version/session_record.h"
#include "leveldb/version/table_ops_internal.h"

namespace leveldb {

class session;

// ---- Level file lists ----

using tFiles = std::vector<tFilePtr>;

// i's imin below j's; on equal imin the smaller file number first.
bool lessByKey(const iComparer& icmp, const tFile& i, const tFile& j);
// The larger file number first.
bool lessByNum(const tFile& i, const tFile& j);
void sortByKey(const iComparer& icmp, tFiles& tf);
void sortByNum(tFiles& tf);
// Sum of the tables' sizes.
uint64_t tFilesSize(const tFiles& tf);
// The smallest index whose imin is >= ikey (the length when none).
int searchMin(const iComparer& icmp, const tFiles& tf, std::string_view ikey);
// The smallest index whose imax is >= ikey (the length when none).
int searchMax(const iComparer& icmp, const tFiles& tf, std::string_view ikey);
// Whether any table meets the user-key range [umin, umax]. unsorted: level 0.
bool tFilesOverlaps(const iComparer& icmp, const tFiles& tf, optKey umin, optKey umax,
                    bool unsorted);
// Every table meeting [umin, umax] into dst (cleared first), widening the range to whole tables
// that share boundary user keys. overlapped: level 0 (tables may overlap each other).
void getOverlaps(tFiles& dst, const iComparer& icmp, const tFiles& tf, optKey umin, optKey umax,
                 bool overlapped);
// The smallest imin and the largest imax over all tables (absent keys for an empty list).
std::pair<iKey, iKey> getRange(const iComparer& icmp, const tFiles& tf);
// An index iterator over the tables overlapping slice (internal keys; null: all), each table
// opened through tops with slice on the first and last one. An inverted slice gives an empty
// iterator. The list is copied: the iterator does not depend on tf's lifetime.
iterator::IteratorIndexerPtr newIndexIterator(const tFiles& tf, tOps* tops, const iComparer* icmp,
                                              const util::Range* slice, const opt::ReadOptions* ro);

// ---- Versions ----

// The table whose seek budget ran out first, and its level.
struct tSet {
  int level;
  tFilePtr table;
};

class versionStaging;

class version {
 public:
  // newVersion: empty level lists, ref 0, no next.
  explicit version(session* s);
  ~version();
  version(const version&) = delete;
  version& operator=(const version&) = delete;

  // Drops one reference under the session's versionMu().
  void release();
  // Drops one reference; the caller holds the session's versionMu(). At 0 the version goes (see the
  // file comment). Fatal "negative version ref" below 0.
  void releaseNB();

  // Visits the tables that may hold ikey's user key: every overlapping level-0 table (newest
  // first), then at most one table per deeper level. f returns false to stop; lf (may be
  // empty) is called after each non-empty level and returns false to stop.
  void walkOverlapping(std::string_view ikey, const std::function<bool(int, const tFilePtr&)>& f,
                       const std::function<bool(int)>& lf);

  struct getResult {
    std::string value;
    bool tcomp = false;  // this lookup set cSeek: the caller triggers a table compaction
    Error err;           // ErrNotFound when no level holds the key (or a deletion hides it)
  };
  // The newest entry for ikey's user key with a sequence number at most ikey's. Every
  // overlapping level-0 table is consulted and the highest sequence number wins there.
  getResult get(std::string_view ikey, const opt::ReadOptions* ro, bool noValue);

  // Iterators over every level-0 table, then one indexed iterator per deeper non-empty level.
  std::vector<iterator::IteratorPtr> getIterators(const util::Range* slice,
                                                  const opt::ReadOptions* ro);

  versionStaging newStaging();
  // A new version: this one with r applied (ref 0; the caller installs or deletes it).
  version* spawn(const sessionRecord& r);
  // Adds every table of this version to r, level by level, in list order.
  void fillRecord(sessionRecord* r) const;
  int tLen(int level) const { return static_cast<int>(tables[level].size()); }
  // The approximate offset of ikey in the whole database.
  Result<uint64_t> offsetOf(std::string_view ikey);
  // The level a table built from a flushed memory table with that user-key span goes to.
  int pickLevel(optKey umin, optKey umax);
  // How far a level is over its budget: level 0 its table count over the compaction trigger,
  // a sorted level its bytes over its total size. 1 or more asks for a compaction.
  double levelScore(int level) const;
  // Sets cLevel and cScore from levelScore; the last level is never a compaction source.
  void computeCompaction();
  // cScore >= 1 or cSeek is set.
  bool needCompaction() const;
  // The seek hint (null when none); owned by the version.
  const tSet* getCSeek() const { return cSeek.load(std::memory_order_acquire); }

  // ---- Contents (public, read by any holder of a reference) ----
  //
  // These fields are filled while the version is built (`versionStaging::finish`, which ends in
  // `computeCompaction`; tests build versions by hand the same way) and are never written once
  // the version is installed with `session::setVersion` or handed to any other thread, so a
  // reference is all a reader needs. `cSeek` is the one exception: an atomic, set at most once
  // (compare-and-swap) by a lookup whose seek budget ran out. The `seekLeft` counters of the
  // tables are atomics of the tables, not of the version.
  session* s;
  std::vector<tFiles> tables;  // one list per level
  int cLevel = -1;             // the level to compact (computeCompaction)
  double cScore = -1;          // its score; >= 1 asks for a compaction
  std::atomic<tSet*> cSeek{nullptr};

 private:
  // The reference chain (see the file comment): changed only under the session's
  // `versionMu()`, by the session (taking and installing the current version) and by releases.
  friend class session;
  int ref_ = 0;
  version* next_ = nullptr;  // the version installed after this one; this one holds a reference
};

// A releaser that drops one reference of a version, once (for iterators over it).
std::unique_ptr<util::Releaser> newVersionReleaser(version* v);

// Builds a new version from a base version and one or more records.
class versionStaging {
 public:
  explicit versionStaging(version* base);

  // Applies r: its deletions first, then its additions (so a delete and an add of one number in
  // one record keep the table).
  void commit(const sessionRecord& r);
  // The new version (ref 0), its levels sorted and its compaction score computed.
  version* finish();

 private:
  struct tablesScratch {
    std::map<uint64_t, atRecord> added;
    std::set<uint64_t> deleted;
  };
  version* base_;
  std::vector<tablesScratch> levels_;
};

}  // namespace leveldb
