// The snapshots of an open database: the sequence numbers that readers have pinned.
//
// A snapshot pins a sequence number in an ascending list with one element per distinct number,
// shared by every snapshot taken at it. The oldest element is `minSeq`: compaction keeps every
// record that a reader at that number may still need. Plain reads pin the current number for
// the length of the call.
//
// Owns: the list and its mutex, and the count of live `Snapshot` handles. Reads the write
// path's sequence number (a reference, which lives as long as the core).
// Threads: every method may be called from any thread. `mu_` guards the list and each
// element's `ref`; an element returned by `acquire` lives until the matching `release`.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "leveldb/util/mutex.h"

namespace leveldb {

// A pinned sequence number shared by every snapshot taken at it.
struct snapshotElement {
  uint64_t seq = 0;
  int ref = 0;                             // guarded by the owner's mutex
  std::list<snapshotElement>::iterator e;  // this element's place in the list
};

class snapshots {
 public:
  explicit snapshots(const std::atomic<uint64_t>& seq) : seq_(seq) {}
  snapshots(const snapshots&) = delete;
  snapshots& operator=(const snapshots&) = delete;

  // Pins the current sequence number (read under the mutex, so the list stays ascending).
  snapshotElement* acquire() EXCLUDES(mu_);
  void release(snapshotElement* e) EXCLUDES(mu_);
  // The oldest sequence number any reader may still see: the oldest pinned one, else the
  // current one.
  uint64_t minSeq() EXCLUDES(mu_);

  // Live `Snapshot` handles (the "leveldb.alivesnaps" property).
  int32_t alive() const { return alive_.load(std::memory_order_acquire); }
  void addAlive(int32_t d) { alive_.fetch_add(d, std::memory_order_acq_rel); }

 private:
  uint64_t current() const { return seq_.load(std::memory_order_acquire); }

  const std::atomic<uint64_t>& seq_;
  util::Mutex mu_;
  std::list<snapshotElement> list_ GUARDED_BY(mu_);  // ascending seq
  std::atomic<int32_t> alive_{0};

  friend struct readerTestPeer;
};

}  // namespace leveldb
