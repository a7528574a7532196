// Test access to the compaction stage's private state: the backoff clock and figures, and the
// raw queues that tests use to hold a task in a chosen state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/db.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/db/core_testpeer.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/util/clock.h"

namespace leveldb {

struct compactorTestPeer {
  // Replaces the backoff clock; right after open, before anything is compacted. The clock
  // must outlive the database.
  static void setClock(DB* db, util::Clock* clock) { comp(db).clock_.store(clock); }
  // The number of backoff waits begun so far, and the length of the last one.
  static int backoffWaits(DB* db) { return comp(db).backoffWaits_.load(); }
  static std::chrono::nanoseconds lastBackoff(DB* db) {
    return std::chrono::nanoseconds(comp(db).lastBackoffNs_.load());
  }
  // The table compactions started while another was in flight, since open.
  static int parallelStarts(DB* db) { return comp(db).parallelStarts_.load(); }
  // Compacts level (-1: every level) over the whole key range and waits.
  static Error compactLevel(DB* db, int level) {
    return comp(db).compactLevels(level, std::nullopt, std::nullopt);
  }
  // Sends the table task a pause request with its resume queue (false: not taken).
  static bool pauseTable(DB* db, std::shared_ptr<util::Chan<util::Token>> resumeC) {
    return comp(db).tcompPauseC_.Send(std::move(resumeC));
  }
  // Publishes a key span as if a compaction from level were in flight over [min, max] (ids
  // from 1000 up do not meet the compactor's own), and removes it again.
  static void addSpan(DB* db, uint64_t id, int level, std::string min, std::string max) {
    compactor& c = comp(db);
    util::MutexLock l(c.spanMu_);
    c.spans_.push_back(compactor::tableSpan{id, level, std::move(min), std::move(max)});
  }
  static void removeSpan(DB* db, uint64_t id) { comp(db).removeSpan(id); }
  // The level a flush of m would go to now.
  static int flushLevel(DB* db, memdb::DB& m) { return comp(db).flushLevel(m); }
  // Hands a raw command to the flush task (false: not taken).
  static bool sendFlushCommand(DB* db, cCmd cmd) {
    return comp(db).mcompCmdC_.Send(std::move(cmd));
  }

 private:
  static compactor& comp(DB* db) { return dbTestPeer::core(db)->compactions(); }
};

}  // namespace leveldb
