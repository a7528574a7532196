// Choosing the inputs of a table compaction.
//
// A table compaction merges a few tables of one level (the source level L) with the tables of
// level L+1 that overlap them into new tables of level L+1. `pickCompaction` chooses the inputs
// from the current version's score (size-triggered) or its seek hint; `getCompactionRange`
// takes the tables of a requested key range. Both widen the inputs with `expand` and return a
// `compaction`: the plan, plus the state the build loop consults while it writes (the
// base-level test that lets a deletion marker go, the grandparent test that cuts output
// tables) and its save/restore for retries.
//
//   std::unique_ptr<compaction> c = pickCompaction(s);   // null: nothing to do
//   iterator::IteratorPtr it = c->newIterator();
//   for (it->First(); it->Valid(); it->Next()) { ... c->shouldStopBefore(key) ...
//                                                ... c->baseLevelForKey(ukey) ... }
//   it->Release(); c->release();
//
// Threads: selection runs on the table-compaction task; a `compaction` belongs to one thread
// (the one that builds and commits it).
// It reads the current version through the session's version lock; the inputs come from an
// immutable version, so concurrent writes cannot change them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/options.h"
#include "leveldb/version/session_record.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

class session;

// One planned table compaction. Holds one reference on its version until `release` (or
// destruction).
class compaction {
 public:
  ~compaction() { release(); }
  compaction(const compaction&) = delete;
  compaction& operator=(const compaction&) = delete;

  // One table of level L, no input of level L+1, and grandparents within the overlap limit:
  // the table can move down without being rewritten.
  bool trivial() const;

  // True when no level below L+1 can hold ukey. Called with ascending keys: the per-level
  // cursors only move forward.
  bool baseLevelForKey(std::string_view ukey);

  // True when the output table should end before ikey, because it would overlap too many bytes
  // of grandparents. Called with ascending keys.
  bool shouldStopBefore(std::string_view ikey);

  // The merged iterator over every input (level-0 tables one by one, deeper levels as one
  // indexed iterator each), not filling the block cache.
  iterator::IteratorPtr newIterator();

  // Copies / restores the cursors, so that a retried build starts from the saved state.
  void save();
  void restore();

  // Drops the version reference; later calls do nothing.
  void release();

  // The plan again, for the build of one key sub-range on a thread of its own: the same inputs
  // and grandparents, with cursors that start afresh, as those of a new compaction do. It uses
  // this compaction's reference on the version (its release does nothing), so it must not
  // outlive this compaction.
  std::unique_ptr<compaction> subCompaction() const;

  session* s;
  version* v;        // one reference held
  int level;         // source level L
  tFiles tables[2];  // inputs of level L and of level L+1
  uint64_t maxGPOverlaps;
  tFiles gp;  // tables of level L+2 overlapping the whole input range
  size_t gpi = 0;
  bool seenKey = false;
  uint64_t gpOverlappedBytes = 0;
  iKey imin, imax;         // smallest and largest internal key of the level-L inputs
  std::vector<int> tPtrs;  // baseLevelForKey cursors; element i belongs to level L+2+i
  bool released = false;

  size_t snapGPI = 0;
  bool snapSeenKey = false;
  uint64_t snapGPOverlappedBytes = 0;
  std::vector<int> snapTPtrs;

 private:
  friend std::unique_ptr<compaction> newCompaction(session* s, version* v, int level, tFiles t0);
  compaction(session* s, version* v, int level);
  void expand();

  opt::ReadOptions iro_;  // read options of the input iterators (they keep a pointer)
};

// A compaction of level L with the inputs t0, widened by expand and saved. Takes over the
// caller's reference on v.
std::unique_ptr<compaction> newCompaction(session* s, version* v, int level, tFiles t0);

// The automatic choice: the level with the highest score when it is at least 1 (starting after
// the level's compaction pointer, wrapping around), else the seek hint. Null when there is
// nothing to do. The last level is never a source. busy (one flag per level, or null for
// none): the input levels of compactions in flight; a level L is chosen only when neither L
// nor L+1 is busy, so two compactions never share an input or output level.
std::unique_ptr<compaction> pickCompaction(session* s, const std::vector<bool>* busy = nullptr);

// The tables of level that overlap [umin, umax] (absent bounds: unbounded), cut after the
// source-size limit for levels above 0. Null when none overlaps or level is the last one.
std::unique_ptr<compaction> getCompactionRange(session* s, int level, optKey umin, optKey umax);

}  // namespace leveldb
