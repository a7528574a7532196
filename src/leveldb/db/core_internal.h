// The core of an open database: it wires the components together (the memory tables, the
// write path, the snapshots, the compaction tasks' queues) and owns open, recovery and close.
//
// Ownership. The user's `DB` handle, every database iterator and every `Snapshot` hold the core
// through a `std::shared_ptr`; it goes with the last of them, so iterators and snapshots may be
// released after `Close`. The core owns the session (and through it the versions, the table
// operations and their caches), the components and, for `OpenFile`, the storage (`closer`).
// Background tasks and memory tables refer back to the core with plain pointers, which never own
// it: `Close` joins every task, and a memory table's last reference goes before the core does.
//
// Tasks and queues: db/protocol_internal.h lists the five tasks, every queue (who sends what,
// who answers, what closing does), the write lock and the compaction-error task's states.
//
// Locks. The write lock (protocol_internal.h) serialises writers; the writer
// (write/writer_internal.h) says what belongs to its holder. The memory tables
// (write/mem_tables_internal.h) and the snapshots (read/snapshots_internal.h) lock themselves. Lock
// order: the write lock before the memory tables' mutex.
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
#include "leveldb/cache/cache.h"
#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/db.h"
#include "leveldb/db/journals.h"
#include "leveldb/db/protocol_internal.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/read/reader_internal.h"
#include "leveldb/read/snapshots_internal.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/format.h"
#include "leveldb/util/mutex.h"
#include "leveldb/util/range.h"
#include "leveldb/write/mem_tables_internal.h"
#include "leveldb/write/writer_internal.h"

namespace leveldb {

class session;
class version;
class cachedOptions;

struct dbCore : std::enable_shared_from_this<dbCore> {
  explicit dbCore(std::unique_ptr<session> s);
  ~dbCore();
  dbCore(const dbCore&) = delete;
  dbCore& operator=(const dbCore&) = delete;

  // ---- Open, recovery, close (db/open.cc, db/recovery.cc, db/janitor.cc) ----
  [[nodiscard]] Error recoverJournal();
  [[nodiscard]] Error checkAndCleanFiles();
  // The checks that run right after the manifest was recovered: every table the version lists
  // exists, and after a lossy manifest replay no table file exists that the version lacks.
  [[nodiscard]] Error checkTables();
  // Removes a journal whose records are all in tables named by the manifest; one from which
  // the replay dropped damaged bytes moves into "lost" instead (see recoveryWarnings).
  [[nodiscard]] Error retireJournal(const storage::FilePtr& f, uint64_t dropOffset,
                                    int64_t dropBytes);
  // A read-only open beside a writer: opens every table of the current version and keeps its
  // open-files cache handle to the close, so that a table the writer removes meanwhile stays
  // readable through its open file.
  [[nodiscard]] Error pinTables();
  // What a read-only open beside a writer gives for a file that is not there (or no longer):
  // the writer changed the database since its manifest was read, so the open starts again.
  // Other errors come back unchanged.
  Error vanishedOr(Error err, const storage::FileInfo& fi) const;
  void startTasks();
  [[nodiscard]] Error close();
  // ErrClosed() once closing has begun.
  Error ok() const { return isClosed() ? ErrClosed() : Error(); }
  bool isClosed() const { return closed_.load(std::memory_order_acquire) != 0; }
  // Moves closed from 0 to 1; true for the call that did it.
  bool setClosed() {
    uint32_t z = 0;
    return closed_.compare_exchange_strong(z, 1, std::memory_order_acq_rel);
  }
  // Opened read-only: nothing is written, every write is refused (no journal, no tasks).
  bool readOnly() const { return readOnly_; }
  // Opened read-only while a writer held the lock: the files were read as they were then.
  bool besideWriter() const { return besideWriter_; }
  // The answer of a write to a read-only database: ErrClosed() once closing, else ErrReadOnly().
  Error refuseWrite() const { return isClosed() ? ErrClosed() : ErrReadOnly(); }
  void log(std::string_view text);
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  const cachedOptions& opts() const;

  // ---- The components and what they share; plain accessors ----
  session* sess() const { return s_.get(); }
  const iComparer* icmp() const { return icmp_; }
  memTables& mems() { return mems_; }
  writer& writes() { return w_; }
  snapshots& snaps() { return snaps_; }
  reader& reads() { return reads_; }
  compactor& compactions() { return comp_; }
  // The close broadcast: closed once by close, watched by every wait.
  util::Chan<util::Token>& closing() { return closeC_; }
  uint64_t getSeq() const { return w_.lastSeq(); }
  SnapshotPtr newSnapshot();
  // One line per journal from which the open's replay dropped damaged bytes, naming where it
  // is kept: "journal 000012.log: 412 bytes at offset 70212 damaged and skipped; kept as
  // lost/000012.log". Written by the open only, before the handle exists.
  const std::vector<std::string>& recoveryWarnings() const { return recoveryWarnings_; }

 private:
  friend Result<DBPtr> openDB(std::unique_ptr<session> s, std::unique_ptr<storage::Storage> closer);
  friend struct dbTestPeer;

  // In construction order: the session first, the components after what they read.
  std::unique_ptr<session> s_;
  const iComparer* icmp_ = nullptr;  // the session's

  memTables mems_;  // the memory tables and their journal files (write/mem_tables_internal.h)
  writer w_;        // the write path (write/writer_internal.h)
  snapshots snaps_{w_.seqRef()};  // after the writer, whose sequence number it reads
  reader reads_{*this};           // lookups, iterators, properties, sizes (read/reader_internal.h)
  // The compaction tasks, their queues and figures (compaction/compactor_internal.h).
  compactor comp_;

  util::Chan<util::Token> closeC_{0};
  std::atomic<uint32_t> closed_{0};
  std::unique_ptr<storage::Storage> closer_;  // the storage of OpenFile, closed last
  std::vector<std::thread> tasks_;            // joined by close
  std::vector<std::string> recoveryWarnings_;
  const bool readOnly_;
  const bool besideWriter_;
  // The tables a read-only open beside a writer keeps open (pinTables); released by close.
  std::vector<cache::Handle> pinned_;
};

// A file that a read-only open beside a writer needed had vanished before it could be opened:
// "leveldb: <name> vanished before it could be opened". The open starts again (OpenFile).
class errVanished : public ErrorBase {
 public:
  explicit errVanished(std::string name) : name_(std::move(name)) {}
  std::string Text() const override {
    return "leveldb: " + name_ + " vanished before it could be opened";
  }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
};

// Builds the handle over a recovered session: openDB.
Result<DBPtr> openDB(std::unique_ptr<session> s, std::unique_ptr<storage::Storage> closer);

// An iterator of the database: the newest visible value of each user key.
iterator::IteratorPtr newDBIter(std::shared_ptr<dbCore> db, iterator::IteratorPtr raw,
                                const iComparer* icmp, uint64_t seq, bool strict);

// Whether the memory table's keys meet [min, max] (absent bounds are unbounded).
bool isMemOverlaps(const iComparer& icmp, const memdb::DB& m, std::optional<std::string_view> min,
                   std::optional<std::string_view> max);

}  // namespace leveldb
