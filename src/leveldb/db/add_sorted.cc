// DB::AddSorted: a chunk of sorted records written straight into tables, outside the journal
// and the memory table, and committed as one manifest record by the flush task.
//
// Why it keeps the results of one Put per record:
//   1. The chunk's sequence numbers come after every number used before (the writer hands them
//      out under the write lock, which it holds until the chunk is committed or has failed), so
//      the chunk's records are newer than every record stored before, in tables or memory.
//   2. Records in the memory table are put into a table before the chunk's tables are made: a
//      lookup consults the memory table before any table, and would otherwise find the older
//      value there; and the journal is left with nothing that a later open would replay.
//   3. A table is named in the manifest only after it is synced (tWriter::finish), and the
//      chunk's tables are named in one record, so a crash leaves all of the chunk or none of it.
//   4. The tables go to the level a flush of their key span would take (C4), so no sorted level
//      ever holds two tables that overlap, and one deeper than level 0 overlaps nothing above it.
#include <chrono>
#include <thread>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Checks the caller's promise: keys strictly ascending, orders below count.
Error checkChunk(const iComparer& icmp, std::span<const SortedRecord> recs, uint64_t count) {
  for (size_t i = 0; i < recs.size(); i++) {
    if (recs[i].order >= count) {
      return errors::New("leveldb: AddSorted: record " + std::to_string(i) + " has order " +
                         std::to_string(recs[i].order) + ", not below the count " +
                         std::to_string(count));
    }
    if (i > 0 && icmp.uCompare(recs[i - 1].key, recs[i].key) >= 0) {
      return errors::New("leveldb: AddSorted: record " + std::to_string(i) +
                         " does not come after the one before it in key order");
    }
  }
  return Error();
}

// The level-0 flow control of a writer: one short sleep at the slowdown trigger, and one wait
// for the table compaction at the pause trigger, so that level 0 cannot grow without bound
// however fast chunks come.
Error waitForLevelZero(dbCore& db) {
  const cachedOptions& o = db.opts();
  bool slept = false, waited = false;
  for (;;) {
    version* v = db.sess()->version();
    if (!v) return ErrClosed();
    const int l0 = v->tLen(0);
    v->release();
    if (l0 >= o.GetWriteL0PauseTrigger() && !waited) {
      waited = true;
      if (Error e = db.compactions().waitTableIdle()) return e;
      continue;
    }
    if (l0 >= o.GetWriteL0SlowdownTrigger() && !slept) {
      slept = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return db.ok();
  }
}

// Removes tables that no record names (a failed chunk's).
void removeTables(dbCore& db, const std::vector<tFilePtr>& tables) {
  for (const tFilePtr& t : tables) {
    if (Error e = db.sess()->getTableFile(t->num())->Remove()) {
      db.logf("db@add revert @%llu %s", ull(t->num()), util::Quote(e.Text()).c_str());
    }
  }
}

// Writes the chunk into synced tables, the record of order i under sequence number first + i,
// cutting a table once it reaches the table size (between two records, which never share a
// user key). On failure every table made is removed.
Result<std::vector<tFilePtr>> writeTables(dbCore& db, std::span<const SortedRecord> recs,
                                          uint64_t first) {
  tOps& tops = *db.sess()->tops();
  const uint64_t tableSize = static_cast<uint64_t>(db.opts().GetCompactionTableSize(0));
  std::vector<tFilePtr> made;
  std::unique_ptr<tWriter> w;
  const auto fail = [&](Error e) -> Result<std::vector<tFilePtr>> {
    if (w) w->drop();
    removeTables(db, made);
    return {{}, std::move(e)};
  };
  const auto finish = [&]() -> Error {
    auto [t, err] = w->finish();
    if (err) return err;
    w.reset();
    made.push_back(std::move(t));
    return Error();
  };
  std::string ik;
  for (const SortedRecord& r : recs) {
    if (!w) {
      auto [nw, err] = tops.create();
      if (err) return fail(err);
      w = std::move(nw);
    }
    ik.clear();
    appendIkey(&ik, r.key, first + r.order, kTypeValue);
    if (Error e = w->append(ik, r.value)) return fail(e);
    if (w->bytesLenAtLeast(tableSize)) {
      if (Error e = finish()) return fail(e);
    }
  }
  if (w) {
    if (Error e = finish()) return fail(e);
  }
  return {std::move(made), Error()};
}

}  // namespace

Error DB::AddSorted(std::span<const SortedRecord> recs, uint64_t count) {
  dbCore& db = *core_;
  if (db.readOnly()) return db.refuseWrite();
  if (Error e = db.ok()) return e;
  if (recs.empty()) return Error();
  if (Error e = checkChunk(*db.icmp(), recs, count)) return e;
  if (Error e = waitForLevelZero(db)) return e;
  return db.writes().addOutside(count, [&](uint64_t first) -> Error {
    auto [tables, err] = writeTables(db, recs, first);
    if (err) return err;
    db.logf("db@add N·%d F·%d Q·%llu", static_cast<int>(recs.size()),
            static_cast<int>(tables.size()), ull(first + count - 1));
    // A failed commit keeps the tables on disk (see commitAddedTables); the next open removes
    // them when no record names them.
    return db.compactions().addTables(std::move(tables), first + count - 1);
  });
}

}  // namespace leveldb
