// The database handle: an ordered key/value store in one directory.
//
//   auto [db, err] = leveldb::OpenFile("/path/db", nullptr);   // created when missing
//   if (err) return err;
//   err = db->Put("key", "value");
//   auto [v, gerr] = db->Get("key");                             // "value"
//   auto it = db->NewIterator();                                 // every record, in key order
//   for (it->First(); it->Valid(); it->Next()) use(it->Key(), it->Value());
//   err = it->GetError();
//   it->Release();
//   err = db->Close();                                           // destroying db closes too
//
// Writes go to the write-ahead journal and then into the memory table; full memory tables are
// written to table files in the background and merged into deeper levels by compaction. A read
// sees the database as of one sequence number: the current one, or a snapshot's.
//
// Thread safety: every operation of `DB` and `Snapshot` may be called from any thread, also
// while `Close` runs (operations that begin after it return `ErrClosed()`). One iterator is used
// by one thread at a time.
//
// Lifetimes: iterators and snapshots may outlive `Close` and even the `DB` object; the state
// they read is kept until the last of them is released. Keys and values returned by `Get` are
// copies. An iterator's `Key` and `Value` stay valid until its next move or release.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/util/mutex.h"
#include "leveldb/util/range.h"

namespace leveldb {

namespace opt {
struct Options;
struct ReadOptions;
struct WriteOptions;
}  // namespace opt
namespace storage {
class Storage;
}

class Batch;
class session;
struct dbCore;
struct snapshotElement;

// "leveldb: closed": every operation of a database that is closing or closed.
const Error& ErrClosed();
// "leveldb: snapshot released": operations on a released snapshot.
const Error& ErrSnapshotReleased();
// "leveldb: iterator released": moves of a released database iterator.
const Error& ErrIterReleased();
// "leveldb: sequence numbers exhausted": a write whose records would take sequence numbers past
// the largest one a key can carry. Nothing of it is written. Compared by identity.
const Error& ErrSeqExhausted();

// "leveldb: database is open read-only": every write (Write, Put, Delete, CompactRange) of a
// database opened with the ReadOnly option. Compared by identity.
const Error& ErrReadOnly();

// Size estimates, one per requested range (bytes of table files).
struct Sizes : std::vector<uint64_t> {
  // The sum of the estimates (wrapping).
  uint64_t Sum() const {
    uint64_t s = 0;
    for (uint64_t v : *this) s += v;
    return s;
  }
};

// A read-only view of the database at one sequence number. Release it once; destroying an
// unreleased snapshot releases it.
class Snapshot {
 public:
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The value of key as of the snapshot: a copy, or `errors::ErrNotFound()`.
  // `ErrSnapshotReleased()` once released, `ErrClosed()` once the database is closing.
  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr);
  // Whether key holds a value as of the snapshot (a deleted or missing key gives false).
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr);
  // An iterator over [slice.Start, slice.Limit) (everything when absent) as of the snapshot.
  iterator::IteratorPtr NewIterator(const util::Range* slice = nullptr,
                                    const opt::ReadOptions* ro = nullptr);
  // Unpins the sequence number; later calls do nothing.
  void Release();
  // "leveldb.Snapshot{<seq>}".
  std::string String() const;

 private:
  friend struct dbCore;
  Snapshot(std::shared_ptr<dbCore> db, snapshotElement* elem);

  std::shared_ptr<dbCore> db_ GUARDED_BY(mu_);  // absent once released
  snapshotElement* elem_ GUARDED_BY(mu_);
  uint64_t seq_;
  mutable util::SharedMutex mu_;  // serialises Release with the reads
  bool released_ GUARDED_BY(mu_) = false;
};

using SnapshotPtr = std::unique_ptr<Snapshot>;

// One record of a sorted chunk for `DB::AddSorted`: a view of its key and value (valid for the
// call) and its place among the chunk's records in the order they were written, from 0.
struct SortedRecord {
  std::string_view key;
  std::string_view value;
  uint64_t order = 0;
};

// The user's handle of an open database. Destroying a handle that was not closed closes it.
class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Applies the batch atomically (absent or empty: nothing to do). With `Sync` in the write
  // options the journal is synced to stable storage before the call returns. A read-only
  // database refuses every write with `ErrReadOnly()`.
  Error Write(const Batch* b, const opt::WriteOptions* wo = nullptr);
  Error Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo = nullptr);
  // Deleting a missing key is not an error.
  Error Delete(std::string_view key, const opt::WriteOptions* wo = nullptr);
  // Stores a chunk of records as `count` Puts in a row would (the record of order i being the
  // i-th of them), without the journal and the memory table: the records go into new tables
  // (the table options, compression and filter of a flush, cut at the table size), which are
  // synced and committed as one manifest record at the levels a flush of their key spans would
  // take, with sequence numbers above everything stored. `recs` are in ascending key order with
  // distinct keys (of a key written more than once the caller passes the last record only) and
  // orders below count. Records in the memory table are first put into a table, so that the
  // chunk overwrites them and the journal is left with nothing to replay; writers wait until
  // the chunk is in. Like a writer, the call first waits for the table compaction when level 0
  // has grown to the pause trigger. On success the chunk is durable. On failure nothing of it
  // is stored, except after a persistent compaction error or the close, which may come after
  // its commit. A read-only database refuses it with `ErrReadOnly()`.
  Error AddSorted(std::span<const SortedRecord> recs, uint64_t count);

  // The value of key (a copy), or `errors::ErrNotFound()`.
  Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro = nullptr);
  // Whether key holds a value; a missing or deleted key is false with no error.
  Result<bool> Has(std::string_view key, const opt::ReadOptions* ro = nullptr);
  // An iterator over the records of [slice.Start, slice.Limit) (everything when absent) as of
  // now. After `Close`: an empty iterator reporting `ErrClosed()`.
  iterator::IteratorPtr NewIterator(const util::Range* slice = nullptr,
                                    const opt::ReadOptions* ro = nullptr);
  // Pins the current sequence number.
  Result<SnapshotPtr> GetSnapshot();

  // Named facts about the internal state ("leveldb.stats", "leveldb.num-files-at-level0", ...).
  // Counters since open, as decimal numbers: "leveldb.compaction-bytes-written" (bytes written
  // by flushes and compactions), "leveldb.write-delay-count" and "leveldb.write-delay-ns"
  // (level-0 flow-control delays of writes).
  Result<std::string> GetProperty(std::string_view name);
  // Approximate bytes of table files covering each range.
  Result<Sizes> SizeOf(const std::vector<util::Range>& ranges);
  // Keys that divide the user keys of [slice.Start, slice.Limit) (everything when absent) into
  // at most `parts` parts holding about the same bytes of table files, for walking the parts
  // on several threads: strictly increasing, each strictly inside the range, chosen among the
  // first keys of the current tables. Fewer (none at all for a database that has no tables
  // yet, or for parts below 2) when the tables offer no better boundaries. Part i runs from
  // key i-1 (the range's start for the first) to key i (the range's limit for the last). Only
  // the current version's table list is read, no table file. The keys only balance the work:
  // the parts of any keys together hold exactly the records of the range, so they may be used
  // with a snapshot taken before or after the call.
  Result<std::vector<std::string>> SplitKeys(const util::Range* slice, int parts);
  // Compacts the key range (absent bounds: unbounded) down through the levels.
  Error CompactRange(const util::Range& r);

  // Waits until every write acknowledged before the call is durable: the journal is synced
  // and every frozen memory table is in a table that a synced manifest names. Returns the
  // first error met (the journal sync's, a compaction error, or ErrClosed()).
  Error WaitDurable();
  // Writes the memory table into a table and waits until a synced manifest names it, so that
  // the journal holds nothing to replay (apart from writes made meanwhile). Every write
  // acknowledged before the call is then durable. Returns the first error met (a compaction
  // error, ErrReadOnly() on a read-only database, or ErrClosed()).
  Error FlushMemTable();
  // Waits until the background compactions have nothing left to do. Returns a compaction
  // error met meanwhile, or ErrClosed().
  Error WaitCompactionsIdle();

  // Stops the background work and closes the journal, the manifest and, for `OpenFile`, the
  // storage. Returns a pending compaction error, else the storage's close error. A second call
  // returns `ErrClosed()`.
  Error Close();

  // What the open's recovery dropped: one line per journal whose damaged bytes were skipped,
  // with the offset, the byte count and where the journal is kept for the repair ("journal
  // 000012.log: 412 bytes at offset 70212 damaged and skipped; kept as lost/000012.log").
  // Empty when nothing was dropped; a record cut short by the end of a journal (what a crash
  // leaves) is its end, not damage.
  const std::vector<std::string>& RecoveryWarnings() const;

  // True for a read-only open that found the database held by a writer (another process): it
  // reads the records as they were when it was opened, and later writes of the owner are not
  // seen.
  bool OpenedBesideWriter() const;

 private:
  // The engine's tests reach the core through this peer only (db/core_testpeer.h).
  friend struct dbTestPeer;
  dbCore* core() const { return core_.get(); }
  friend Result<std::unique_ptr<DB>> openDB(std::unique_ptr<session>,
                                            std::unique_ptr<storage::Storage>);
  explicit DB(std::shared_ptr<dbCore> core) : core_(std::move(core)) {}
  std::shared_ptr<dbCore> core_;
};

using DBPtr = std::unique_ptr<DB>;

// Opens (creating when missing, with absent options) the database in the directory at path.
// The storage is closed by `Close`, or at once when the open fails.
//
// With the ReadOnly option nothing in the directory is created, changed or removed (no info
// log either): a missing database gives the does-not-exist error, the journals are replayed
// into memory only, and the lock is shared with other read-only opens. When a writer holds the
// lock, the open reads the files as they are (OpenedBesideWriter): each file it needs is opened
// once and kept open, and when one vanishes first (the writer compacted meanwhile) the open
// starts again, a few times, before it fails with an error naming the file.
Result<DBPtr> OpenFile(const std::string& path, const opt::Options* o = nullptr);

// Opens the database of a storage that the caller keeps: it must outlive the handle and every
// iterator and snapshot, and the caller closes it after `Close`.
Result<DBPtr> Open(storage::Storage* stor, const opt::Options* o = nullptr);

}  // namespace leveldb
