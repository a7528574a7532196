// The core of an open database: every field the handle, the write path, the readers and the
// background tasks share.
//
// Ownership. The user's `DB` handle, every database iterator and every `Snapshot` hold the core
// through a `std::shared_ptr`; it goes with the last of them, so iterators and snapshots may be
// released after `Close`. The core owns the session (and through it the versions, the table
// operations and their caches), the memory tables, the journal objects and, for `OpenFile`, the
// storage (`closer`). Background tasks and memory tables refer back to the core with plain
// pointers, which never own it: `Close` joins every task, and a memory table's last reference
// goes before the core does.
//
// Tasks and queues: db/protocol_internal.h lists the five tasks, every queue (who sends what,
// who answers, what closing does), the write lock and the compaction-error task's states.
//
// Locks. The write lock (protocol_internal.h) serialises writers: `seq` advances, the
// memory-table insertion, `newMem`, the journal objects, `writeDelay`/`writeDelayN` and
// `wbatch` belong to its holder. The memory tables (write/mem_tables_internal.h) and the
// snapshots (read/snapshots_internal.h) lock themselves. Lock order: the write lock before the
// memory tables' mutex.
//
// Durability rules of the write path and recovery:
//   1. A batch is inserted into the memory table only after its journal record was written
//      (large batches: inserted while the journal task writes, and reverted if that fails).
//   2. `seq` advances only after the batch is wholly in the memory table, so a read never sees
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
//      journal, so one fault costs one batch (`journalFailed` until the switch is made).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/db.h"
#include "leveldb/db/journals.h"
#include "leveldb/db/protocol_internal.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/read/snapshots_internal.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/format.h"
#include "leveldb/util/mutex.h"
#include "leveldb/util/range.h"
#include "leveldb/write/mem_tables_internal.h"

namespace leveldb {

class session;
class version;
class cachedOptions;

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

struct dbCore : std::enable_shared_from_this<dbCore> {
  explicit dbCore(std::unique_ptr<session> s);
  ~dbCore();
  dbCore(const dbCore&) = delete;
  dbCore& operator=(const dbCore&) = delete;

  // ---- Open, recovery, close (db.cc) ----
  [[nodiscard]] Error recoverJournal();
  [[nodiscard]] Error checkAndCleanFiles();
  // The checks that run right after the manifest was recovered: every table the version lists
  // exists, and after a lossy manifest replay no table file exists that the version lacks.
  [[nodiscard]] Error checkTables();
  // Removes a journal whose records are all in tables named by the manifest; one from which
  // the replay dropped damaged bytes moves into "lost" instead (see recoveryWarnings).
  [[nodiscard]] Error retireJournal(const storage::FilePtr& f, uint64_t dropOffset,
                                    int64_t dropBytes);
  void startTasks();
  [[nodiscard]] Error close();
  // ErrClosed() once closing has begun.
  Error ok() const { return isClosed() ? ErrClosed() : Error(); }
  bool isClosed() const { return closed.load(std::memory_order_acquire) != 0; }
  // Moves closed from 0 to 1; true for the call that did it.
  bool setClosed() {
    uint32_t z = 0;
    return closed.compare_exchange_strong(z, 1, std::memory_order_acq_rel);
  }
  void log(std::string_view text);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  const cachedOptions& opts() const;

  // ---- Write path (db_write.cc) ----
  [[nodiscard]] Error write(const Batch* b, const opt::WriteOptions* wo) EXCLUDES(writeLockC);
  [[nodiscard]] Error writeLocked(const Batch* b, bool sync, std::optional<writeReq>* unmerged,
                                  std::vector<writeReq>* merged) REQUIRES(writeLockC);
  [[nodiscard]] Error writeJournal(std::string_view data, bool sync) REQUIRES(writeLockC);
  // After a failed journal write or sync: freeze the memory table and switch to a fresh
  // journal now; when that fails, the next write tries again first.
  void retireJournal() REQUIRES(writeLockC);
  // Syncs the current journal under the write lock (retires it when it failed).
  [[nodiscard]] Error syncJournal() EXCLUDES(writeLockC);
  void jWriter();
  struct flushResult {
    memDB* mem = nullptr;  // carries a reference for the caller
    int64_t free = 0;
    Error err;
  };
  flushResult flush(int64_t n) REQUIRES(writeLockC);
  Result<memDB*> rotateMem(int64_t n) REQUIRES(writeLockC);
  Result<memDB*> newMem(int64_t n) REQUIRES(writeLockC);
  uint64_t getSeq() const { return seq.load(std::memory_order_acquire); }
  // The sequence number only grows, and never beyond kMaxSequence (checked in debug builds).
  void addSeq(uint64_t d) REQUIRES(writeLockC) {
    [[maybe_unused]] const uint64_t old = seq.fetch_add(d, std::memory_order_acq_rel);
#ifndef NDEBUG
    if (old + d < old || old + d > kMaxSequence) {
      util::Fatalf("BUG: sequence number %llu + %llu wraps or passes the largest",
                   static_cast<unsigned long long>(old), static_cast<unsigned long long>(d));
    }
#endif
  }

  // ---- Reads (db_iter.cc, db_snapshot.cc) ----
  Result<std::string> get(std::string_view key, uint64_t seq, const opt::ReadOptions* ro);
  Result<bool> has(std::string_view key, uint64_t seq, const opt::ReadOptions* ro);
  // Every internal record of the memory tables and the current version, merged. Holds the
  // core until released, so it may be used and released after Close and after the last handle.
  iterator::IteratorPtr newRawIterator(const util::Range* islice, const opt::ReadOptions* ro);
  iterator::IteratorPtr newIterator(uint64_t seq, const util::Range* slice,
                                    const opt::ReadOptions* ro);
  SnapshotPtr newSnapshot();

  // ---- Fields (in the order of the design) ----
  std::atomic<uint64_t> seq{0};  // last sequence number used
  std::unique_ptr<session> s;
  const iComparer* icmp = nullptr;  // the session's

  memTables mems;  // the memory tables and their journal files (write/mem_tables_internal.h)
  std::unique_ptr<journal::Writer> journal GUARDED_BY(writeLockC);
  storage::WriterPtr journalWriter GUARDED_BY(writeLockC);
  // The current journal holds records written since its last sync, or one of its writes or
  // syncs failed. Owned by the write-lock holder (and the journal-writer task while the holder
  // waits for it).
  bool journalDirty GUARDED_BY(writeLockC) = false;
  // A write or sync of the current journal failed: it takes no more records. Owned as above.
  bool journalFailed GUARDED_BY(writeLockC) = false;

  snapshots snaps{seq};  // after seq, which it reads
  std::atomic<int32_t> aliveIters{0};

  util::Chan<writeReq> writeC{0};
  writeLock writeLockC;
  // Level-0 flow-control delays: since the last "db@write was delayed" line, and since open
  // (the figures benchmarks print). All held by the write lock.
  std::chrono::nanoseconds writeDelay GUARDED_BY(writeLockC){0};
  int writeDelayN GUARDED_BY(writeLockC) = 0;
  // Since open: written by the holder, read by the write-delay properties from any thread.
  std::atomic<int64_t> writeDelayTotalNs{0};
  std::atomic<int64_t> writeDelayTotalN{0};
  // The holder's own batch, into which it merges.
  Batch wbatch GUARDED_BY(writeLockC);

  util::Chan<journalReq> journalC{0};
  util::Chan<Error> journalAckC{0};

  util::Chan<cCmd> tcompCmdC{0};
  util::Chan<std::shared_ptr<util::Chan<util::Token>>> tcompPauseC{0};
  util::Chan<cCmd> mcompCmdC{0};
  util::Chan<Error> compErrC{0};
  util::Chan<Error> compPerErrC{0};
  util::Chan<Error> compErrSetC{0};
  std::deque<cStats> compStats;  // one per level
  dbCompState comp;              // the compaction code's own fields

  util::Chan<util::Token> closeC{0};
  std::atomic<uint32_t> closed{0};
  std::unique_ptr<storage::Storage> closer;  // the storage of OpenFile, closed last
  std::vector<std::thread> tasks;            // joined by close
  // One line per journal from which the open's replay dropped damaged bytes, naming where it
  // is kept: "journal 000012.log: 412 bytes at offset 70212 damaged and skipped; kept as
  // lost/000012.log". Written by the open only, before the handle exists.
  std::vector<std::string> recoveryWarnings;

  // Options read on hot paths, fixed at open (the write buffer: mems.writeBuffer()).
  int slowdownTrigger = 0;
  int pauseTrigger = 0;
  bool strictReader = true;
};

// Builds the handle over a recovered session: openDB.
Result<DBPtr> openDB(std::unique_ptr<session> s, std::unique_ptr<storage::Storage> closer);

// An iterator of the database: the newest visible value of each user key.
iterator::IteratorPtr newDBIter(std::shared_ptr<dbCore> db, iterator::IteratorPtr raw,
                                const iComparer* icmp, uint64_t seq, bool strict);

// Property queries and size estimates (db_property.cc).
Result<std::string> getProperty(dbCore& db, std::string_view name);
Result<Sizes> sizeOf(dbCore& db, const std::vector<util::Range>& ranges);

// Whether the memory table's keys meet [min, max] (absent bounds are unbounded).
bool isMemOverlaps(const iComparer& icmp, const memdb::DB& m, std::optional<std::string_view> min,
                   std::optional<std::string_view> max);

}  // namespace leveldb
