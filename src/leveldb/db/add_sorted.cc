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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/util/format.h"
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

// The level-0 flow control of a writer: one short sleep at the slowdown trigger, and a wait for
// the table compaction at the pause trigger, so that level 0 cannot grow without bound however
// fast chunks come. The wait ends as soon as level 0 is below the pause trigger again (a chunk
// need not wait for the compactions of deeper levels that follow); should that take long (a
// compaction failing and backing off), it waits until no compaction is needed, as a writer does.
Error waitForLevelZero(dbCore& db) {
  const cachedOptions& o = db.opts();
  const auto level0 = [&]() -> int {
    version* v = db.sess()->version();
    if (!v) return -1;
    const int n = v->tLen(0);
    v->release();
    return n;
  };
  int l0 = level0();
  if (l0 < 0) return ErrClosed();
  if (l0 >= o.GetWriteL0SlowdownTrigger()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l0 = level0();
  }
  for (int polls = 0; l0 >= o.GetWriteL0PauseTrigger(); polls++) {
    if (Error e = db.ok()) return e;
    if (polls == 1000) return db.compactions().waitTableIdle();
    db.compactions().kickTable();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l0 = level0();
  }
  return l0 < 0 ? ErrClosed() : db.ok();
}

// Removes tables that no record names (a failed chunk's).
void removeTables(dbCore& db, const std::vector<tFilePtr>& tables) {
  for (const tFilePtr& t : tables) {
    if (Error e = db.sess()->getTableFile(t->num())->Remove()) {
      db.logf("db@add revert @%llu %s", ull(t->num()), util::Quote(e.Text()).c_str());
    }
  }
}

// Writes one run of the chunk into synced tables, the record of order i under sequence number
// first + i, cutting a table once it reaches the table size (between two records, which never
// share a user key). On failure the tables made are removed.
Result<std::vector<tFilePtr>> writeRun(dbCore& db, std::span<const SortedRecord> recs,
                                       uint64_t first, uint64_t tableSize) {
  tOps& tops = *db.sess()->tops();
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

// Writes the chunk into synced tables, in ascending key order. The chunk is divided into runs of
// a little less than the table size of keys and values (the room left takes the blocks'
// overhead when the values do not compress, so that a run makes one table), and up to the
// compaction workers' number of runs are written at once, each on its own thread: a chunk costs
// about the time of its largest run instead of the sum of all. On failure every table made is
// removed and the first failure (in key order) returned.
Result<std::vector<tFilePtr>> writeTables(dbCore& db, std::span<const SortedRecord> recs,
                                          uint64_t first) {
  const uint64_t tableSize = static_cast<uint64_t>(db.opts().GetCompactionTableSize(0));
  const uint64_t runBytes = tableSize - tableSize / 16;
  std::vector<size_t> cuts{0};
  uint64_t acc = 0;
  for (size_t i = 0; i < recs.size(); i++) {
    acc += recs[i].key.size() + recs[i].value.size() + kIkeyTrailerLen;
    if (acc >= runBytes && i + 1 < recs.size()) {
      cuts.push_back(i + 1);
      acc = 0;
    }
  }
  cuts.push_back(recs.size());
  const size_t runs = cuts.size() - 1;
  std::vector<Result<std::vector<tFilePtr>>> out(runs);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (;;) {
      const size_t r = next.fetch_add(1, std::memory_order_relaxed);
      // After a failure the remaining runs are not started: the chunk is lost anyway.
      if (r >= runs || failed.load(std::memory_order_relaxed)) return;
      out[r] = writeRun(db, recs.subspan(cuts[r], cuts[r + 1] - cuts[r]), first, tableSize);
      if (out[r].err) failed.store(true, std::memory_order_relaxed);
    }
  };
  const size_t threads =
      std::min(runs, static_cast<size_t>(std::max(1, db.opts().GetCompactionWorkers())));
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < threads; i++) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();

  std::vector<tFilePtr> made;
  Error err;
  for (auto& r : out) {
    if (r.err && !err) err = r.err;
    for (tFilePtr& t : r.value) made.push_back(std::move(t));
  }
  if (err) {
    removeTables(db, made);
    return {{}, err};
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
    const auto start = std::chrono::steady_clock::now();
    auto [tables, err] = writeTables(db, recs, first);
    if (err) return err;
    db.logf("db@add N·%d F·%d Q·%llu T·%s", static_cast<int>(recs.size()),
            static_cast<int>(tables.size()), ull(first + count - 1),
            util::FormatDuration(std::chrono::steady_clock::now() - start).c_str());
    // A failed commit keeps the tables on disk (see commitAddedTables); the next open removes
    // them when no record names them.
    return db.compactions().addTables(std::move(tables), first + count - 1);
  });
}

}  // namespace leveldb
