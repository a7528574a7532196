// Test access to the read side's private state: the snapshot list that the tests count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "leveldb/db.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/db/core_testpeer.h"
#include "leveldb/read/snapshots_internal.h"

namespace leveldb {

struct readerTestPeer {
  // Distinct pinned sequence numbers.
  static size_t snapshotCount(DB* db) {
    snapshots& s = dbTestPeer::core(db)->snaps();
    util::MutexLock l(s.mu_);
    return s.list_.size();
  }
  static uint64_t minSeq(DB* db) { return dbTestPeer::core(db)->snaps().minSeq(); }
  static int32_t aliveSnaps(DB* db) { return dbTestPeer::core(db)->snaps().alive(); }
};

}  // namespace leveldb
