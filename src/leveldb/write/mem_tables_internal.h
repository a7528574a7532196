// The memory tables of an open database and the journal files they belong to: the slot that
// the write path fills and freezes and the flush empties.
//
// Owns: the effective memory table (`mem`, never absent while open) and its journal file, the
// frozen one (at most one, waiting for its flush) and its journal file, the sequence number at
// the freeze, whether the frozen journal may hold unsynced records, and the pool of one
// reusable memory table.
// Threads: `mu_` (reader/writer) guards the slot. Readers take its read side only to pick up
// references; the write-lock holder swaps the slot (`install`), the flush task empties the
// frozen half (`clearFrozen`). Lock order: the write lock before `mu_`.
// Views: a `memDB*` handed out carries one reference for the caller, valid until its decref.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/mutex.h"

namespace leveldb {

class memTables;

// A reference-counted memory table. A new one starts with two references: the slot's (as the
// effective table, later the frozen one) and the creator's. At 0 a table of the standard size
// is reset and offered to the pool; any other is discarded.
struct memDB {
  memDB(memTables* owner, std::unique_ptr<memdb::DB> mdb) : owner(owner), mdb(std::move(mdb)) {}

  void incref() { ref.fetch_add(1, std::memory_order_relaxed); }
  // Fatal "negative memdb ref" below 0. May free this object.
  void decref();

  memTables* owner;  // not owned
  std::unique_ptr<memdb::DB> mdb;
  std::atomic<int32_t> ref{2};
};

class memTables {
 public:
  memTables(const iComparer* icmp, int64_t writeBuffer) : icmp_(icmp), writeBuffer_(writeBuffer) {}
  ~memTables() { dropAll(); }
  memTables(const memTables&) = delete;
  memTables& operator=(const memTables&) = delete;

  // References on the tables, each dropped with decref.
  std::pair<memDB*, memDB*> getMems() EXCLUDES(mu_);  // effective, frozen (may be null)
  memDB* getEffectiveMem() EXCLUDES(mu_);
  memDB* getFrozenMem() EXCLUDES(mu_);  // null when none is frozen
  bool hasFrozenMem() EXCLUDES(mu_);

  // The current journal's number: the journal number a commit names.
  uint64_t journalNum() EXCLUDES(mu_);
  // What the flush of the frozen table commits: the current journal's number and the sequence
  // number at the freeze, read together.
  std::pair<uint64_t, uint64_t> flushPoint() EXCLUDES(mu_);
  // The frozen journal's number, 0 when there is none.
  uint64_t frozenJournalNum() EXCLUDES(mu_);
  // The oldest journal still needed (the janitor keeps it and every later one): the frozen
  // one, else the current one.
  uint64_t oldestJournalNum() EXCLUDES(mu_);
  uint64_t frozenSeq() EXCLUDES(mu_);
  // The frozen journal's records may not be durable: a synced write waits for the flush.
  bool frozenUnsynced() const { return frozenUnsynced_.load(std::memory_order_acquire); }

  // The freeze (newMem, under the write lock): the effective table and its journal become the
  // frozen ones (fatal when one is still frozen), and m with the new journal file becomes the
  // effective table, frozen at seq. Returns the new table with a reference for the caller.
  memDB* install(std::unique_ptr<memdb::DB> m, storage::FilePtr journal, uint64_t seq,
                 bool unsynced) EXCLUDES(mu_);
  // The flush's last step: drops the frozen table and hands back its journal file (null when
  // none or forgotten), which the caller removes. Its records are in a table now.
  storage::FilePtr clearFrozen() EXCLUDES(mu_);
  // Forgets the frozen journal file without removing it (it stays on disk for the next open).
  void forgetFrozenJournal() EXCLUDES(mu_);

  // A memory table of at least n bytes: the pooled one when it is big enough.
  std::unique_ptr<memdb::DB> mpoolGet(int64_t n);
  // Offers a reset table to the pool; discarded when the pool is full or shut.
  void mpoolPut(std::unique_ptr<memdb::DB> m);
  // The pool-drain task: drops the pooled table every 30 s, shuts the pool at closeC.
  void mpoolDrain(util::Chan<util::Token>& closeC);

  int64_t writeBuffer() const { return writeBuffer_; }

  // Drops the slot's references and empties the pool; later calls do nothing. The core calls
  // it after every task was joined, before the session goes.
  void dropAll() EXCLUDES(mu_);

 private:
  const iComparer* const icmp_;
  const int64_t writeBuffer_;
  util::Chan<std::unique_ptr<memdb::DB>> pool_{1};

  util::SharedMutex mu_;
  memDB* mem_ GUARDED_BY(mu_) = nullptr;
  memDB* frozen_ GUARDED_BY(mu_) = nullptr;
  storage::FilePtr journalFile_ GUARDED_BY(mu_);
  storage::FilePtr frozenJournalFile_ GUARDED_BY(mu_);
  uint64_t frozenSeq_ GUARDED_BY(mu_) = 0;
  // Set at a freeze, cleared by clearFrozen.
  std::atomic<bool> frozenUnsynced_{false};
};

}  // namespace leveldb
