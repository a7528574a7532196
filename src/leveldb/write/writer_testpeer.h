// Test access to the write path's private state: rotations under the write lock, and the
// flow-control delay figures.
#pragma once

#include <chrono>
#include <cstdint>

#include "leveldb/db.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/db/core_testpeer.h"
#include "leveldb/write/writer_internal.h"

namespace leveldb {

struct writerTestPeer {
  // The outcome of a rotation: whether the write lock was taken (false once closed), and the
  // rotation's error.
  struct rotation {
    bool locked = false;
    Error err;
  };

  // Takes the write lock, freezes the memory table and wakes the flush task (rotateMem),
  // releases the lock.
  static rotation rotate(DB* db) { return underLock(db, true); }
  // The same, but freezes without waking the flush task (newMem).
  static rotation freezeQuietly(DB* db) { return underLock(db, false); }

  struct delayFigures {
    int sinceLogN;
    std::chrono::nanoseconds sinceLog;
    int64_t totalN;
    std::chrono::nanoseconds total;
  };
  // Read between writes, while no writer holds the lock.
  static delayFigures delays(DB* db) NO_THREAD_SAFETY_ANALYSIS {
    writer& w = dbTestPeer::core(db)->writes();
    return {w.delayN_, w.delay_, w.delayTotalN(), std::chrono::nanoseconds(w.delayTotalNs())};
  }

 private:
  static rotation underLock(DB* db, bool wake) {
    writer& w = dbTestPeer::core(db)->writes();
    rotation r;
    r.locked = w.lock_.queue().Send(util::Token{});
    if (!r.locked) return r;
    w.lock_.AssertHeld();
    auto [m, err] = wake ? w.rotateMem(0) : w.newMem(0);
    if (m) m->decref();
    w.lock_.Release();
    r.err = err;
    return r;
  }
};

}  // namespace leveldb
