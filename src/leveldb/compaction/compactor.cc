// The compaction tasks: writing frozen memory tables into tables, merging tables into deeper
// levels, and keeping the latest compaction error.
//
// Every compaction step runs as a transaction (`compactionTransact`): it is retried until it
// succeeds, waiting from each failure 1 s after an attempt that got further than the one before
// and 8 s otherwise; a corruption, a persistent error or the closing of the database abandons it
// through the exit signal, which unwinds to the top of its task and ends the task.
//
// Rules the code keeps (tests cite them by number):
//   C1. A step abandoned by the exit signal undoes its partial work through its revert (the
//       tables it wrote are removed) and leaves the manifest unchanged; a failed attempt that
//       will be retried keeps its finished output tables (the builder resumes after them), and
//       the unfinished one is deleted.
//   C2. An output table is cut only between two different user keys, so one user key never
//       spans two tables of a level; a cut for the grandparent overlap asked for within one
//       user key's entries is made before the next user key.
//   C3. An entry is dropped only when no reader can see it: an older entry of a user key whose
//       newer entry is at or below minSeq, or a deletion at or below minSeq whose key no deeper
//       level can hold.
//   C4. While the table compaction is paused in the middle of a compaction from level L, a
//       memory table whose keys meet that compaction's span is flushed no deeper than L (the
//       compaction's outputs go to L+1 and must not overlap it there).
//   C5. Every command taken by a task is answered: none once done, ErrClosed when the task
//       ends first. Reply queues may be closed by requesters that stopped waiting.
//
// Threads: mCompaction, tCompaction and compactionError each run on their own thread. The
// builder, the flusher and each `compaction` belong to the table- or memory-compaction task.
#include <algorithm>
#include <cinttypes>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/compaction/pick_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

const Error& errCompactionTransactExiting() {
  static const Error e = errors::New("leveldb: compaction transact exiting");
  return e;
}

namespace {

using namespace std::chrono_literals;

// The exit signal. Thrown only by compactionExitTransact and caught only at the top of the two
// compaction tasks; everything on the way out is released by destructors. `err` is the error
// that ended the task (a corruption, or the persistent error met), none when the database is
// closing; the task answers the commands it holds with it, or with ErrClosed.
struct compactionExit {
  Error err;
};

[[noreturn]] void compactionExitTransact(Error err = Error()) { throw compactionExit{err}; }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string q(std::string_view s) { return util::Quote(s); }

// Counts the units of progress of one attempt.
struct compactionTransactCounter {
  int n = 0;
  void incr() { n++; }
};

class compactionTransactInterface {
 public:
  virtual ~compactionTransactInterface() = default;
  [[nodiscard]] virtual Error run(compactionTransactCounter& cnt) = 0;
  [[nodiscard]] virtual Error revert() = 0;
};

class compactionTransactFunc final : public compactionTransactInterface {
 public:
  compactionTransactFunc(std::function<Error(compactionTransactCounter&)> run,
                         std::function<Error()> revert)
      : run_(std::move(run)), revert_(std::move(revert)) {}
  Error run(compactionTransactCounter& cnt) override { return run_(cnt); }
  Error revert() override { return revert_ ? revert_() : Error(); }

 private:
  std::function<Error(compactionTransactCounter&)> run_;
  std::function<Error()> revert_;
};

// Closes a reply queue when the scope ends.
struct chanCloser {
  std::shared_ptr<util::Chan<util::Token>> c;
  ~chanCloser() {
    if (c) c->Close();
  }
};

// Drops one reference on a memory table when the scope ends.
struct memRef {
  memDB* m;
  ~memRef() {
    if (m) m->decref();
  }
};

// Waits until the flush that asked for the pause hands back the token it was given (or closes
// the queue, giving up on the pause). Raises the exit signal when the database closes first.
void pauseCompaction(dbCore& db, const std::shared_ptr<util::Chan<util::Token>>& resumeC) {
  bool closing = false;
  util::Select()
      .Send(*resumeC, util::Token{}, [](bool) {})
      .Recv(db.closeC, [&] { closing = true; })
      .Wait();
  if (closing) compactionExitTransact();
}

// Takes a pause request or notices the close broadcast, without waiting.
void checkPauseOrClose(dbCore& db) {
  std::shared_ptr<util::Chan<util::Token>> resumeC;
  bool closing = false;
  util::Select()
      .Recv(db.tcompPauseC,
            [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> r) {
              if (r) resumeC = std::move(*r);
            })
      .Recv(db.closeC, [&] { closing = true; })
      .Default()
      .Wait();
  if (closing) compactionExitTransact();
  if (resumeC) pauseCompaction(db, resumeC);
}

// Runs t until it succeeds (C1). `pausable`: the caller is the table-compaction task, which
// takes pause requests while it waits out a backoff, so that a step failing again and again
// does not hold up every memory-table flush.
void compactionTransact(dbCore& db, const char* name, compactionTransactInterface& t,
                        bool pausable) {
  // On the way out by the exit signal: revert.
  struct revertOnExit {
    dbCore& db;
    const char* name;
    compactionTransactInterface& t;
    int uncaught = std::uncaught_exceptions();
    ~revertOnExit() {
      if (std::uncaught_exceptions() > uncaught) {
        if (Error e = t.revert()) db.logf("%s revert error %s", name, q(e.Text()).c_str());
      }
    }
  } guard{db, name, t};

  util::Clock* clock = db.comp.clock.load(std::memory_order_acquire);
  util::Duration backoff = 1s;
  // Armed only when an attempt has failed (below), never while one runs.
  std::unique_ptr<util::Timer> timer;
  int lastCnt = 0;
  const bool disableBackoff = db.opts().GetDisableCompactionBackoff();

  for (int n = 0;; n++) {
    if (db.isClosed()) {
      db.logf("%s exiting", name);
      compactionExitTransact();
    } else if (n > 0) {
      db.logf("%s retrying N·%d", name, n);
    }

    compactionTransactCounter cnt;
    Error err = t.run(cnt);
    if (err) db.logf("%s error I·%d %s", name, cnt.n, q(err.Text()).c_str());

    // Report the outcome (none included) to the compaction-error task.
    Error perr;
    bool perrSeen = false, closing = false;
    util::Select()
        .Send(db.compErrSetC, err, [](bool) {})
        .Recv(db.compPerErrC,
              [&](std::optional<Error> e) {
                perrSeen = true;
                if (e) perr = *e;
              })
        .Recv(db.closeC, [&] { closing = true; })
        .Wait();
    if (closing) {
      db.logf("%s exiting", name);
      compactionExitTransact();
    }
    if (perrSeen && err) {
      db.logf("%s exiting (persistent error %s)", name, q(perr.Text()).c_str());
      compactionExitTransact(perr);
    }

    if (!err) return;
    if (errors::IsCorrupted(err)) {
      db.logf("%s exiting (corruption detected)", name);
      compactionExitTransact(err);
    }

    if (disableBackoff) continue;
    if (cnt.n > lastCnt) {
      backoff = 1s;
      lastCnt = cnt.n;
    }
    // A fresh timer for every wait: a timer keeps a tick that fell due while nobody waited for
    // it, and re-arming keeps that tick, so a timer armed earlier (at the start of an attempt
    // that then ran longer than the wait, or for the previous wait) would end this wait at
    // once. The wait is the whole backoff, counted from the failure.
    timer = clock->NewTimer(backoff);
    db.comp.lastBackoffNs.store(backoff.count(), std::memory_order_relaxed);
    db.comp.backoffWaits.fetch_add(1, std::memory_order_release);
    if (backoff < 8s) backoff = 8s;
    for (;;) {
      bool ticked = false;
      closing = false;
      std::shared_ptr<util::Chan<util::Token>> resumeC;
      util::Select()
          .Recv(timer->C(), [&] { ticked = true; })
          .Recv(db.closeC, [&] { closing = true; })
          .Recv(pausable ? &db.tcompPauseC : nullptr,
                [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> r) {
                  if (r) resumeC = std::move(*r);
                })
          .Wait();
      if (closing) {
        db.logf("%s exiting", name);
        compactionExitTransact();
      }
      if (ticked) break;
      if (resumeC) pauseCompaction(db, resumeC);
    }
  }
}

void compactionTransactFn(dbCore& db, const char* name,
                          std::function<Error(compactionTransactCounter&)> run,
                          std::function<Error()> revert, bool pausable) {
  compactionTransactFunc t(std::move(run), std::move(revert));
  compactionTransact(db, name, t, pausable);
}

// In debug builds, stops the process when a sorted level of the current version has two tables
// that overlap or share a boundary user key (C2, C4).
void checkLevels(dbCore& db) {
#ifndef NDEBUG
  const iComparer& icmp = *db.icmp;
  version* v = db.s->version();
  for (size_t level = 1; level < v->tables.size(); level++) {
    const tFiles& tf = v->tables[level];
    for (size_t i = 1; i < tf.size(); i++) {
      if (icmp.uCompare(tf[i - 1]->imax.ukey(), tf[i]->imin.ukey()) >= 0) {
        util::Fatalf("BUG: level %d: tables @%llu and @%llu overlap", static_cast<int>(level),
                     ull(tf[i - 1]->num()), ull(tf[i]->num()));
      }
    }
  }
  v->release();
#else
  (void)db;
#endif
}

// ---- Memory-table compaction ----

// The level a flushed memory table goes to: the version's choice for its key span, but no
// deeper than the source level of a table compaction in progress whose span it meets (C4).
int flushLevel(dbCore& db, memdb::DB& m) {
  const iComparer& icmp = *db.icmp;
  std::string umin, umax;
  {
    iterator::IteratorPtr it = m.NewIterator(std::nullopt);
    if (it->First()) umin.assign(iKey::ukeyOf(it->Key()));
    if (it->Last()) umax.assign(iKey::ukeyOf(it->Key()));
    it->Release();
  }
  version* v = db.s->version();
  int level = v->pickLevel(umin, umax);
  v->release();
  std::lock_guard<std::mutex> l(db.comp.spanMu);
  if (db.comp.spanOn && level > db.comp.spanLevel && icmp.uCompare(umin, db.comp.spanMax) <= 0 &&
      icmp.uCompare(umax, db.comp.spanMin) >= 0) {
    level = db.comp.spanLevel;
  }
  return level;
}

void memCompaction(dbCore& db) {
  memDB* mem = db.getFrozenMem();
  if (!mem) return;
  memRef ref{mem};
  memdb::DB& mdb = *mem->mdb;

  cMem c(db.s.get());
  cStatsStaging stats;

  db.logf("mem@flush N·%d S·%s", static_cast<int>(mdb.Len()),
          shortenb(static_cast<int64_t>(mdb.Size())).c_str());

  if (mdb.Len() == 0) {
    // Nothing to write. The open takes a journal that the manifest names but that is gone for
    // a sign of lost records, so the empty journal goes only after a record names the new one;
    // should that commit fail, it stays on disk instead (the next open removes it).
    db.log("mem@flush skipping");
    uint64_t journalNum, frozenSeq;
    {
      std::shared_lock l(db.memMu);
      journalNum = db.journalFile->Num();
      frozenSeq = db.frozenSeq;
    }
    if (Error e = c.commit(journalNum, frozenSeq)) {
      db.logf("mem@commit error %s, keeping the empty journal", util::Quote(e.Text()).c_str());
      std::unique_lock l(db.memMu);
      db.frozenJournalFile.reset();
    }
    db.dropFrozenMem();
    return;
  }

  // Pause the table compaction, so that no table compaction writes while this flush runs.
  // resumeC is closed on every way out, which also frees a table compaction still paused.
  auto resumeC = std::make_shared<util::Chan<util::Token>>(0);
  chanCloser closer{resumeC};
  bool paused = false, closing = false;
  util::Select()
      .Send(db.tcompPauseC, resumeC, [&](bool ok) { paused = ok; })
      .Recv(db.compPerErrC, [] {})
      .Recv(db.closeC, [&] { closing = true; })
      .Wait();
  if (closing) compactionExitTransact();
  if (!paused) resumeC->Close();

  compactionTransactFn(
      db, "mem@flush",
      [&](compactionTransactCounter&) {
        stats.startTimer();
        Error e = c.flush(&mdb, flushLevel(db, mdb));
        stats.stopTimer();
        return e;
      },
      [&]() {
        Error first;
        for (const atRecord& r : c.rec.addedTables) {
          db.logf("mem@flush revert @%llu", ull(r.num));
          Error e = db.s->getTableFile(r.num)->Remove();
          if (e && !first) first = e;
        }
        return first;
      },
      false);

  uint64_t journalNum, frozenSeq;
  {
    std::shared_lock l(db.memMu);
    journalNum = db.journalFile->Num();
    frozenSeq = db.frozenSeq;
  }
  compactionTransactFn(
      db, "mem@commit",
      [&](compactionTransactCounter&) {
        stats.startTimer();
        Error e = c.commit(journalNum, frozenSeq);
        stats.stopTimer();
        return e;
      },
      nullptr, false);

  checkLevels(db);
  db.logf("mem@flush committed F·%d T·%s", static_cast<int>(c.rec.addedTables.size()),
          util::FormatDuration(stats.duration).c_str());

  for (const atRecord& r : c.rec.addedTables) stats.write += r.size;
  db.compStats[c.level].add(stats);

  db.dropFrozenMem();

  if (paused) {
    closing = false;
    util::Select().Recv(*resumeC).Recv(db.closeC, [&] { closing = true; }).Wait();
    if (closing) compactionExitTransact();
  }

  compSendTrigger(db, db.tcompCmdC);
}

// ---- Table compaction ----

// Runs one table compaction's build as a transaction, resuming after the last finished output
// table on a retry.
class tableCompactionBuilder final : public compactionTransactInterface {
 public:
  tableCompactionBuilder(dbCore* db, compaction* c, sessionRecord* rec, cStatsStaging* stat1,
                         uint64_t minSeq, bool strict, int tableSize)
      : db(db),
        s(c->s),
        c(c),
        rec(rec),
        stat1(stat1),
        minSeq(minSeq),
        strict(strict),
        tableSize(tableSize) {}

  ~tableCompactionBuilder() override { cleanup(); }

  Error run(compactionTransactCounter& cnt) override {
    const iComparer& icmp = *s->icmp;
    const bool resumed = snapIter > 0;
    bool hasLastUkey = snapHasLastUkey;
    std::string lastUkey = snapLastUkey;  // an owned copy: iterator bytes move on
    uint64_t lastSeq = snapLastSeq;
    kerrCnt = snapKerrCnt;
    dropCnt = snapDropCnt;
    c->restore();

    struct onExit {
      tableCompactionBuilder* b;
      ~onExit() {
        b->cleanup();
        b->stat1->stopTimer();
      }
    } guard{this};
    stat1->startTimer();

    iterator::IteratorPtr it = c->newIterator();
    // A cut that shouldStopBefore asks for inside one user key's run of entries waits for the
    // next user key (C2). It must be kept until then: shouldStopBefore counts the grandparent
    // bytes from zero once it has asked, so it would not ask again for this table. Attempts
    // resume at a user-key boundary, where no request is pending.
    bool stopPending = false;
    int i = 0;
    for (bool ok = it->First(); ok; ok = it->Next(), i++) {
      cnt.incr();
      if (i < snapIter) continue;
      std::string_view key = it->Key();
      parsedIkey p = parseIkey(key);
      if (p.err) {
        if (strict) return p.err;
        kerrCnt++;
        hasLastUkey = false;
        lastUkey.clear();
        lastSeq = kMaxSequence;
      } else {
        if (!(resumed && i == snapIter) && c->shouldStopBefore(key)) stopPending = true;
        if (!hasLastUkey || icmp.uCompare(p.ukey, lastUkey) != 0) {
          // C2: a table ends only here, before the first entry of a new user key. A request
          // made while no table was open has nothing to cut: the next table starts counting
          // afresh either way.
          const bool shouldStop = stopPending;
          stopPending = false;
          if (tw && (shouldStop || needFlush())) {
            if (Error e = flush()) return e;
            c->save();
            snapHasLastUkey = hasLastUkey;
            snapLastUkey = lastUkey;
            snapLastSeq = lastSeq;
            snapIter = i;
            snapKerrCnt = kerrCnt;
            snapDropCnt = dropCnt;
          }
          hasLastUkey = true;
          lastUkey.assign(p.ukey.data(), p.ukey.size());
          lastSeq = kMaxSequence;
        }
        // C3.
        if (lastSeq <= minSeq ||
            (p.kt == kTypeDeletion && p.seq <= minSeq && c->baseLevelForKey(lastUkey))) {
          lastSeq = p.seq;
          dropCnt++;
          continue;
        }
        lastSeq = p.seq;
      }
      if (Error e = appendKV(key, it->Value())) return e;
    }
    if (Error e = it->GetError()) return e;
    if (tw && !tw->empty()) return flush();
    return Error();
  }

  Error revert() override {
    Error first;
    for (const atRecord& r : rec->addedTables) {
      db->logf("table@build revert @%llu", ull(r.num));
      Error e = s->getTableFile(r.num)->Remove();
      if (e && !first) first = e;
    }
    return first;
  }

  int kerrCnt = 0;
  int dropCnt = 0;

 private:
  Error appendKV(std::string_view key, std::string_view value) {
    if (!tw) {
      // Between two output tables: the place where a flush may pause this compaction.
      if (db) checkPauseOrClose(*db);
      auto [w, err] = s->tops->create();
      if (err) return err;
      tw = std::move(w);
    }
    return tw->append(key, value);
  }

  bool needFlush() const { return tw->bytesLen() >= static_cast<uint64_t>(tableSize); }

  Error flush() {
    int entries = tw->entries();
    auto [t, err] = tw->finish();
    if (err) return err;  // cleanup drops the writer
    tw.reset();
    rec->addTableFile(c->level + 1, *t);
    stat1->write += t->size;
    s->logf("table@build created L%d@%llu N·%d S·%s %s:%s", c->level + 1, ull(t->num()), entries,
            shortenb(static_cast<int64_t>(t->size)).c_str(), q(t->imin.String()).c_str(),
            q(t->imax.String()).c_str());
    return Error();
  }

  void cleanup() {
    if (tw) {
      tw->drop();
      tw.reset();
    }
  }

  dbCore* db;
  session* s;
  compaction* c;
  sessionRecord* rec;
  cStatsStaging* stat1;

  bool snapHasLastUkey = false;
  std::string snapLastUkey;
  uint64_t snapLastSeq = 0;
  int snapIter = 0;
  int snapKerrCnt = 0;
  int snapDropCnt = 0;

  uint64_t minSeq;
  bool strict;
  int tableSize;
  std::unique_ptr<tWriter> tw;
};

// Publishes the key span of the compaction in progress for flushLevel (C4).
struct spanGuard {
  dbCore& db;
  spanGuard(dbCore& db, const compaction& c) : db(db) {
    const iComparer& icmp = *db.icmp;
    auto [min0, max0] = getRange(icmp, c.tables[0]);
    std::string umin(min0.ukey()), umax(max0.ukey());
    if (!c.tables[1].empty()) {
      auto [min1, max1] = getRange(icmp, c.tables[1]);
      if (icmp.uCompare(min1.ukey(), umin) < 0) umin.assign(min1.ukey());
      if (icmp.uCompare(max1.ukey(), umax) > 0) umax.assign(max1.ukey());
    }
    std::lock_guard<std::mutex> l(db.comp.spanMu);
    db.comp.spanOn = true;
    db.comp.spanLevel = c.level;
    db.comp.spanMin = std::move(umin);
    db.comp.spanMax = std::move(umax);
  }
  ~spanGuard() {
    std::lock_guard<std::mutex> l(db.comp.spanMu);
    db.comp.spanOn = false;
  }
};

// Commits a copy of rec, so that a retried commit starts from the same record.
Error commitCopy(session* s, const sessionRecord& rec) {
  sessionRecord r = rec;
  return s->commit(&r);
}

void tableCompaction(dbCore& db, std::unique_ptr<compaction> c, bool noTrivial) {
  session* s = db.s.get();
  const int L = c->level;
  spanGuard span(db, *c);

  sessionRecord rec(s->o->GetNumLevel());
  rec.addCompPtr(L, c->imax);

  if (!noTrivial && c->trivial()) {
    const tFilePtr& t = c->tables[0][0];
    db.logf("table@move L%d@%llu -> L%d", L, ull(t->num()), L + 1);
    rec.delTable(L, t->num());
    rec.addTableFile(L + 1, *t);
    compactionTransactFn(
        db, "table@move", [&](compactionTransactCounter&) { return commitCopy(s, rec); }, nullptr,
        true);
    checkLevels(db);
    return;
  }

  cStatsStaging stats[2];
  for (int i = 0; i < 2; i++) {
    for (const tFilePtr& t : c->tables[i]) {
      stats[i].read += t->size;
      rec.delTable(L + i, t->num());
    }
  }
  const uint64_t sourceSize = stats[0].read + stats[1].read;
  const uint64_t minSeq = db.minSeq();
  db.logf("table@compaction L%d·%d -> L%d·%d S·%s Q·%llu", L, static_cast<int>(c->tables[0].size()),
          L + 1, static_cast<int>(c->tables[1].size()),
          shortenb(static_cast<int64_t>(sourceSize)).c_str(), ull(minSeq));

  tableCompactionBuilder b(&db, c.get(), &rec, &stats[1], minSeq,
                           s->o->GetStrict(opt::StrictCompaction),
                           s->o->GetCompactionTableSize(L + 1));
  compactionTransact(db, "table@build", b, true);

  compactionTransactFn(
      db, "table@commit",
      [&](compactionTransactCounter&) {
        stats[1].startTimer();
        Error e = commitCopy(s, rec);
        stats[1].stopTimer();
        return e;
      },
      nullptr, true);

  checkLevels(db);

  // Differences are signed: a compaction usually shrinks its data.
  int64_t dFiles =
      static_cast<int64_t>(rec.addedTables.size()) - static_cast<int64_t>(rec.deletedTables.size());
  int64_t dSize = static_cast<int64_t>(stats[1].write) - static_cast<int64_t>(sourceSize);
  db.logf("table@compaction committed F%s S%s Ke·%d D·%d T·%s", sint(dFiles).c_str(),
          sshortenb(dSize).c_str(), b.kerrCnt, b.dropCnt,
          util::FormatDuration(stats[1].duration).c_str());

  db.compStats[L + 1].add(stats[0]);
  db.compStats[L + 1].add(stats[1]);
}

// Compacts the tables of one level that meet [min, max] into the next level, repeating until
// none of those that were there at the start is left. Tables that flushes add meanwhile are
// taken when they come first in key order, else left to the automatic compactions, so this
// ends.
void tableRangeCompactionLevel(dbCore& db, int level, optKey min, optKey max) {
  session* s = db.s.get();
  const iComparer& icmp = *db.icmp;
  std::set<uint64_t> initial;
  {
    version* v = s->version();
    tFiles tf;
    getOverlaps(tf, icmp, v->tables[level], min, max, level == 0);
    for (const tFilePtr& t : tf) initial.insert(t->num());
    v->release();
  }
  while (!initial.empty()) {
    // The first of the initial tables still at this level; the next compaction starts there
    // (at sorted levels), so every round takes at least one of them.
    std::optional<std::string> from;
    bool left = false;
    {
      version* v = s->version();
      tFiles tf;
      getOverlaps(tf, icmp, v->tables[level], min, max, level == 0);
      for (const tFilePtr& t : tf) {
        if (initial.count(t->num())) {
          left = true;
          if (level > 0) {
            std::string_view u = t->imin.ukey();
            if (!min || icmp.uCompare(u, *min) > 0) from.emplace(u);
          }
          break;
        }
      }
      v->release();
    }
    if (!left) return;
    optKey start = from ? optKey(*from) : min;
    std::unique_ptr<compaction> c = getCompactionRange(s, level, start, max);
    if (!c) return;
    tableCompaction(db, std::move(c), true);
  }
}

void tableRangeCompaction(dbCore& db, int level, const std::optional<std::string>& min,
                          const std::optional<std::string>& max) {
  db.logf("table@compaction range L%d %s:%s", level, q(min ? *min : "").c_str(),
          q(max ? *max : "").c_str());
  optKey umin = min ? optKey(*min) : std::nullopt;
  optKey umax = max ? optKey(*max) : std::nullopt;
  if (level >= 0) {
    tableRangeCompactionLevel(db, level, umin, umax);
    return;
  }
  int m = 1;
  {
    version* v = db.s->version();
    for (int n = 1; n < static_cast<int>(v->tables.size()); n++) {
      if (tFilesOverlaps(*db.icmp, v->tables[n], umin, umax, false)) m = n;
    }
    v->release();
  }
  for (int l = 0; l < m; l++) tableRangeCompactionLevel(db, l, umin, umax);
}

bool tableNeedCompaction(dbCore& db) {
  version* v = db.s->version();
  bool need = v->needCompaction();
  v->release();
  return need;
}

void tableAutoCompaction(dbCore& db) {
  if (std::unique_ptr<compaction> c = pickCompaction(db.s.get())) {
    tableCompaction(db, std::move(c), false);
  }
}

}  // namespace

// ---- Commands ----

namespace {

Error compSend(dbCore& db, util::Chan<cCmd>& q, cCmd cmd) {
  auto ackC = std::make_shared<util::Chan<Error>>(0);
  // Closed on return: a task answering after this call gave up sees its send fail.
  struct closeOnReturn {
    std::shared_ptr<util::Chan<Error>> c;
    ~closeOnReturn() { c->Close(); }
  } closer{ackC};
  cmd.ackC = ackC;

  Error err;
  bool sent = false;
  util::Select()
      .Send(q, std::move(cmd), [&](bool ok) { sent = ok; })
      .Recv(db.compErrC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); })
      .Recv(db.closeC, [&] { err = ErrClosed(); })
      .Wait();
  if (!sent) return err ? err : ErrClosed();

  util::Select()
      .Recv(*ackC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); })
      .Recv(db.compErrC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); })
      .Recv(db.closeC, [&] { err = ErrClosed(); })
      .Wait();
  return err;
}

}  // namespace

Error compSendIdle(dbCore& db, util::Chan<cCmd>& q) {
  cCmd cmd;
  cmd.kind = cCmd::cIdle;
  return compSend(db, q, std::move(cmd));
}

Error compSendRange(dbCore& db, util::Chan<cCmd>& q, int level, std::optional<std::string> min,
                    std::optional<std::string> max) {
  cCmd cmd;
  cmd.kind = cCmd::cRange;
  cmd.level = level;
  cmd.min = std::move(min);
  cmd.max = std::move(max);
  return compSend(db, q, std::move(cmd));
}

void compSendTrigger(dbCore& db, util::Chan<cCmd>& q) {
  cCmd cmd;
  cmd.kind = cCmd::cIdle;
  if (q.TrySend(std::move(cmd))) return;
  util::Chan<util::Token>* kick = &q == &db.mcompCmdC   ? &db.comp.mKick
                                  : &q == &db.tcompCmdC ? &db.comp.tKick
                                                        : nullptr;
  if (kick) (void)kick->TrySend(util::Token{});
}

// ---- The tasks ----

void mCompaction(dbCore& db) {
  std::optional<cCmd> held;
  Error exitErr;
  try {
    for (;;) {
      std::optional<cCmd> cmd;
      bool closing = false, kicked = false;
      util::Select()
          .Recv(db.mcompCmdC, [&](std::optional<cCmd> c) { cmd = std::move(c); })
          .Recv(db.comp.mKick, [&] { kicked = true; })
          .Recv(db.closeC, [&] { closing = true; })
          .Wait();
      if (closing) break;
      if (kicked) {
        memCompaction(db);  // a trigger that came while this task was busy
        continue;
      }
      if (!cmd) break;
      held = std::move(cmd);
      if (held->kind != cCmd::cIdle) util::Fatal("leveldb: unknown command");
      memCompaction(db);
      held->ack(Error());
      held.reset();
    }
  } catch (const compactionExit& x) {
    exitErr = x.err;
  }
  if (held) held->ack(exitErr ? exitErr : ErrClosed());
}

void tCompaction(dbCore& db) {
  std::vector<cCmd> waitQ;
  std::optional<cCmd> held;
  Error exitErr;
  try {
    for (;;) {
      std::optional<cCmd> cmd;
      std::shared_ptr<util::Chan<util::Token>> resumeC;
      bool closing = false;
      util::Select sel;
      sel.Recv(db.tcompCmdC, [&](std::optional<cCmd> c) { cmd = std::move(c); })
          .Recv(db.tcompPauseC,
                [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> r) {
                  if (r) resumeC = std::move(*r);
                })
          .Recv(db.comp.tKick)
          .Recv(db.closeC, [&] { closing = true; });
      if (tableNeedCompaction(db)) {
        sel.Default();
      } else {
        for (const cCmd& w : waitQ) w.ack(Error());
        waitQ.clear();
      }
      sel.Wait();
      if (closing) break;
      if (resumeC) {
        pauseCompaction(db, resumeC);
        continue;
      }
      if (cmd) {
        held = std::move(cmd);
        switch (held->kind) {
          case cCmd::cIdle:
            waitQ.push_back(std::move(*held));
            break;
          case cCmd::cRange:
            tableRangeCompaction(db, held->level, held->min, held->max);
            held->ack(Error());
            break;
          default:
            util::Fatal("leveldb: unknown command");
        }
        held.reset();
      }
      tableAutoCompaction(db);
    }
  } catch (const compactionExit& x) {
    exitErr = x.err;
  }
  if (!exitErr) exitErr = ErrClosed();
  for (const cCmd& w : waitQ) w.ack(exitErr);
  if (held) held->ack(exitErr);
}

void compactionError(dbCore& db) {
  enum { noError, transient, persistent } state = noError;
  Error e;
  bool hasLock = false;
  auto classify = [&](const Error& ne) {
    if (!ne) {
      state = noError;
      e = Error();
    } else if (errors::IsCorrupted(ne)) {
      state = persistent;
      e = ne;
    } else {
      state = transient;
      e = ne;
    }
  };
  for (;;) {
    bool closing = false;
    // A known error is offered to whoever asks; a persistent one is final: writers are refused
    // from now on, the write lock is taken for good, and no later report replaces it. A case
    // whose queue is absent is not waited on.
    const bool failing = state != noError;
    const bool isFinal = state == persistent;
    util::Select()
        .Send(failing ? &db.compErrC : nullptr, e, [](bool) {})
        .Send(isFinal ? &db.compPerErrC : nullptr, e, [](bool) {})
        .Send(isFinal && !hasLock ? &db.writeLockC : nullptr, util::Token{},
              [&](bool ok) {
                if (ok) hasLock = true;
              })
        .Recv(isFinal ? nullptr : &db.compErrSetC,
              [&](std::optional<Error> ne) {
                if (ne) classify(*ne);
              })
        .Recv(db.closeC, [&] { closing = true; })
        .Wait();
    if (closing) {
      // Give the write lock back, so that Close can take it.
      if (hasLock) (void)db.writeLockC.TryRecv();
      return;
    }
  }
}

// ---- CompactRange ----

Error compactRange(dbCore& db, const util::Range& r) {
  if (Error e = db.ok()) return e;

  Error err;
  bool locked = false;
  util::Select()
      .Send(db.writeLockC, util::Token{}, [&](bool ok) { locked = ok; })
      .Recv(db.compPerErrC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); })
      .Recv(db.closeC, [&] { err = ErrClosed(); })
      .Wait();
  if (!locked) return err ? err : ErrClosed();
  auto unlock = [&] { (void)db.writeLockC.TryRecv(); };

  {
    memDB* mem = db.getEffectiveMem();
    memRef ref{mem};
    std::optional<std::string_view> umin, umax;
    if (r.Start) umin = *r.Start;
    if (r.Limit) umax = *r.Limit;
    if (isMemOverlaps(*db.icmp, *mem->mdb, umin, umax)) {
      auto [nm, rerr] = db.rotateMem(0);
      if (rerr) {
        unlock();
        return rerr;
      }
      nm->decref();
      unlock();
      if (Error e = compSendIdle(db, db.mcompCmdC)) return e;
    } else {
      unlock();
    }
  }
  return compSendRange(db, db.tcompCmdC, -1, r.Start, r.Limit);
}

}  // namespace leveldb
