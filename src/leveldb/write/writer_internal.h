// The write path of an open database: the write lock, group commit, the journal and its
// writer task, memory-table rotation, level-0 flow control and the sequence number.
//
// Owns: the write lock and the handover queue of waiting writers, the journal objects (the
// journal writer over the current journal file, its dirty and failed flags), the large-batch
// queue to the journal-writer task and its answer, the holder's merge batch, the flow-control
// delay figures and the last sequence number. Reads the memory tables (memTables), asks the
// compaction tasks for flushes and idle waits (compaction/compactor_internal.h) and reaches
// the session and the close broadcast through the core.
// Threads: everything GUARDED_BY(lock_) belongs to the holder of the write lock (and to the
// journal-writer task while the holder waits for its answer); `seq_` is advanced only by the
// holder and read by anyone; the delay totals are atomics read by the properties. The queues
// and the lock are described in db/protocol_internal.h. Lock order: the write lock before the
// memory tables' mutex.
// Views: the memDB* of a rotation carries a reference for the caller.
//
// Durability rules of the write path and recovery:
//   1. A batch is inserted into the memory table only after its journal record was written
//      (large batches: inserted while the journal task writes, and reverted if that fails).
//   2. `seq_` advances only after the batch is wholly in the memory table, so a read never sees
//      half a batch; a batch whose journal write failed still consumes its sequence numbers.
//   3. A journal file is removed only after its memory table is in a table that a committed
//      manifest record names, together with a journal number above that file's.
//   4. A synced write makes every write acknowledged before it durable, also across a journal
//      switch: the switch syncs the old journal when it holds unsynced records, and when that
//      cannot be trusted (the sync or an earlier write of it failed) a synced write first
//      waits until the frozen memory table is in a table (`frozenUnsynced`). Close syncs the
//      journal it closes.
//   5. A failed journal write or sync retires the journal: its memory table (which holds only
//      acknowledged batches) is frozen and flushed, and the next batch goes to a fresh
//      journal, so one fault costs one batch (`journalFailed_` until the switch is made).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db/protocol_internal.h"
#include "leveldb/errors/error.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/format.h"
#include "leveldb/util/range.h"
#include "leveldb/write/mem_tables_internal.h"

namespace leveldb {

struct dbCore;

// The holder's one answer to a writer whose batch it took from writeC: either the batch was
// merged and this is the result of the merged write, or it was not merged and the writer now
// holds the write lock.
struct writeReply {
  bool merged = false;
  Error err;
};

// A batch handed over on writeC: the caller's batch (never changed), its sync flag, and the
// writer's own reply queue (capacity 1, on the writer's stack while it waits; the holder never
// blocks answering).
struct writeReq {
  const Batch* b = nullptr;
  bool sync = false;
  util::Chan<writeReply>* reply = nullptr;
};

// A large batch handed to the journal-writer task: its encoding (owned by the holder, who waits
// for the answer) and whether to sync.
struct journalReq {
  std::string_view data;
  bool sync = false;
};

class writer {
 public:
  writer(dbCore& core, memTables& mems, uint64_t seq, int slowdownTrigger, int pauseTrigger)
      : core_(core),
        mems_(mems),
        seq_(seq),
        slowdownTrigger_(slowdownTrigger),
        pauseTrigger_(pauseTrigger) {}
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // The handle's write: hands the batch to the lock holder or takes the lock.
  [[nodiscard]] Error write(const Batch* b, const opt::WriteOptions* wo) EXCLUDES(lock_);
  // Syncs the current journal under the write lock (retires it when it failed).
  [[nodiscard]] Error syncJournal() EXCLUDES(lock_);
  // CompactRange's part: under the write lock, freezes the memory table when it holds keys of
  // r (and starts its flush). True when it froze one.
  [[nodiscard]] Result<bool> freezeIfOverlaps(const util::Range& r) EXCLUDES(lock_);
  // FlushMemTable's part: under the write lock, freezes the memory table when it holds any
  // record (and starts its flush). True when it froze one.
  [[nodiscard]] Result<bool> freezeIfNotEmpty() EXCLUDES(lock_);

  // DB::AddSorted's part. Under the write lock: when the memory table holds records, freezes
  // it and waits until it is in a table that a synced manifest names (so every record written
  // before is in a table older than those added, and the journal holds nothing to replay);
  // then runs add with the first of n fresh sequence numbers (n ≥ 1; ErrSeqExhausted() when
  // they would pass the largest) and counts the n numbers as used, whatever add returns, since
  // its tables may have reached the manifest. Writers wait meanwhile, so none takes a number
  // of the range.
  [[nodiscard]] Error addOutside(uint64_t n, const std::function<Error(uint64_t first)>& add)
      EXCLUDES(lock_);

  // Open: the first journal and memory table, after recovery and before the tasks start.
  [[nodiscard]] Error startJournal() EXCLUDES(lock_);
  // A failed open: closes the journal without syncing.
  void abandonJournal() EXCLUDES(lock_);
  // Close, after every task was joined: takes the lock for good, syncs the journal when it
  // holds unsynced records and closes it; logs the delays not logged yet. Returns the sync's
  // error.
  [[nodiscard]] Error closeJournal() EXCLUDES(lock_);
  // The core's destructor: drops the journal objects (closed already), before the storage.
  void dropJournal();
  // The journal-writer task.
  void jWriter();

  // The last sequence number used; any thread.
  uint64_t lastSeq() const { return seq_.load(std::memory_order_acquire); }
  const std::atomic<uint64_t>& seqRef() const { return seq_; }
  // Recovery (before the tasks start): the sequence number becomes at least end.
  void raiseSeq(uint64_t end) {
    if (end > lastSeq()) seq_.store(end);
  }
  // The write lock itself, for the compaction-error task, which takes it for good.
  writeLock& lock() { return lock_; }

  // Flow-control delays since open (the counter properties).
  int64_t delayTotalN() const { return delayTotalN_.load(std::memory_order_relaxed); }
  int64_t delayTotalNs() const { return delayTotalNs_.load(std::memory_order_relaxed); }

 private:
  struct flushResult {
    memDB* mem = nullptr;  // carries a reference for the caller
    int64_t free = 0;
    Error err;
  };
  [[nodiscard]] Error writeLocked(const Batch* b, bool sync, std::optional<writeReq>* unmerged,
                                  std::vector<writeReq>* merged) REQUIRES(lock_);
  [[nodiscard]] Error writeJournal(std::string_view data, bool sync) REQUIRES(lock_);
  // After a failed journal write or sync: freeze the memory table and switch to a fresh
  // journal now; when that fails, the next write tries again first.
  void retireJournal() REQUIRES(lock_);
  flushResult flush(int64_t n) REQUIRES(lock_);
  // Takes the write lock and freezes the memory table when `want` says so of it.
  [[nodiscard]] Result<bool> freezeWhen(const std::function<bool(const memdb::DB&)>& want)
      EXCLUDES(lock_);
  Result<memDB*> rotateMem(int64_t n) REQUIRES(lock_);
  [[nodiscard]] Error addOutsideLocked(uint64_t n, const std::function<Error(uint64_t first)>& add)
      REQUIRES(lock_);
  Result<memDB*> newMem(int64_t n) REQUIRES(lock_);
  // The sequence number only grows, and never beyond kMaxSequence (checked in debug builds).
  void addSeq(uint64_t d) REQUIRES(lock_) {
    [[maybe_unused]] const uint64_t old = seq_.fetch_add(d, std::memory_order_acq_rel);
#ifndef NDEBUG
    if (old + d < old || old + d > kMaxSequence) {
      util::Fatalf("BUG: sequence number %llu + %llu wraps or passes the largest",
                   static_cast<unsigned long long>(old), static_cast<unsigned long long>(d));
    }
#endif
  }

  dbCore& core_;
  memTables& mems_;
  std::atomic<uint64_t> seq_;  // last sequence number used
  const int slowdownTrigger_;
  const int pauseTrigger_;

  writeLock lock_;
  util::Chan<writeReq> writeC_{0};
  util::Chan<journalReq> journalC_{0};
  util::Chan<Error> journalAckC_{0};

  std::unique_ptr<journal::Writer> journal_ GUARDED_BY(lock_);
  storage::WriterPtr journalWriter_ GUARDED_BY(lock_);
  // The current journal holds records written since its last sync, or one of its writes or
  // syncs failed.
  bool journalDirty_ GUARDED_BY(lock_) = false;
  // A write or sync of the current journal failed: it takes no more records.
  bool journalFailed_ GUARDED_BY(lock_) = false;
  // The holder's own batch, into which it merges.
  Batch wbatch_ GUARDED_BY(lock_);
  // Level-0 flow-control delays since the last "db@write was delayed" line.
  std::chrono::nanoseconds delay_ GUARDED_BY(lock_){0};
  int delayN_ GUARDED_BY(lock_) = 0;
  // Since open: written by the holder, read by the properties from any thread.
  std::atomic<int64_t> delayTotalNs_{0};
  std::atomic<int64_t> delayTotalN_{0};

  friend struct writerTestPeer;
};

}  // namespace leveldb
