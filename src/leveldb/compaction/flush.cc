// The memory-table compaction task: writes the frozen memory table into a table at the level
// its keys allow (C4), commits it and drops the table and its journal. The flusher `cMem`
// (flush_internal.h), which recovery uses too, is at the end.
#include <algorithm>
#include <cinttypes>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/compaction/flush_internal.h"
#include "leveldb/compaction/pick_internal.h"
#include "leveldb/compaction/steps_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

// The level a flushed memory table goes to: the version's choice for its key span, but no
// deeper than the source level of any table compaction in flight whose span it meets (C4).
int compactor::flushLevel(memdb::DB& m) {
  std::string umin, umax;
  {
    iterator::IteratorPtr it = m.NewIterator(std::nullopt);
    if (it->First()) umin.assign(iKey::ukeyOf(it->Key()));
    if (it->Last()) umax.assign(iKey::ukeyOf(it->Key()));
    it->Release();
  }
  return flushLevel(umin, umax);
}

int compactor::flushLevel(std::string_view umin, std::string_view umax) {
  const iComparer& icmp = *db_.icmp();
  version* v = db_.sess()->version();
  int level = v->pickLevel(umin, umax);
  v->release();
  // The lowest source level among the spans met: every level above the version's choice is
  // free of overlaps too, and one at or above every met source level is the output level of
  // none of those compactions.
  util::MutexLock l(spanMu_);
  for (const tableSpan& sp : spans_) {
    if (level > sp.level && icmp.uCompare(umin, sp.max) <= 0 && icmp.uCompare(umax, sp.min) >= 0) {
      level = sp.level;
    }
  }
  return level;
}

// The flush's last step: drops the frozen memory table and removes its journal, whose records
// are now in a table that a committed record names (or, for an empty table, in none).
void compactor::dropFrozenMem() {
  storage::FilePtr f = db_.mems().clearFrozen();
  if (!f) return;
  uint64_t num = f->Num();
  if (Error e = f->Remove()) {
    db_.logf("journal@remove removing @%llu %s", ull(num), util::Quote(e.Text()).c_str());
  } else {
    db_.logf("journal@remove removed @%llu", ull(num));
  }
}

void compactor::memCompaction() {
  memDB* mem = db_.mems().getFrozenMem();
  if (!mem) return;
  memRef ref{mem};
  memdb::DB& mdb = *mem->mdb;

  cMem c(db_.sess());
  cStatsStaging stats;

  db_.logf("mem@flush N·%d S·%s", static_cast<int>(mdb.Len()),
           shortenb(static_cast<int64_t>(mdb.Size())).c_str());

  if (mdb.Len() == 0) {
    // Nothing to write. The open takes a journal that the manifest names but that is gone for
    // a sign of lost records, so the empty journal goes only after a record names the new one;
    // should that commit fail, it stays on disk instead (the next open removes it).
    db_.log("mem@flush skipping");
    auto [journalNum, frozenSeq] = db_.mems().flushPoint();
    if (Error e = c.commit(journalNum, frozenSeq)) {
      db_.logf("mem@commit error %s, keeping the empty journal", util::Quote(e.Text()).c_str());
      db_.mems().forgetFrozenJournal();
    }
    dropFrozenMem();
    return;
  }

  // Pause the table compactions, so that none begins an output table or commits while this
  // flush chooses its level and commits.
  // resumeC is closed on every way out, which also frees a table compaction still paused.
  auto resumeC = std::make_shared<util::Chan<util::Token>>(0);
  chanCloser closer{resumeC};
  // A persistent error only skips the pause: the flush itself then meets it and ends.
  bool paused = false;
  waitResult pr = waitOr(&compPerErrC_, db_.closing(), [&](util::Select& sel) {
    sel.Send(tcompPauseC_, resumeC, [&](bool ok) { paused = ok; });
  });
  if (pr.closed) compactionExitTransact();
  if (!paused) resumeC->Close();

  compactionTransactFn(
      "mem@flush",
      [&](compactionTransactCounter&) {
        stats.startTimer();
        Error e = c.flush(&mdb, flushLevel(mdb));
        stats.stopTimer();
        return e;
      },
      [&]() {
        Error first;
        for (const atRecord& r : c.rec.addedTables) {
          db_.logf("mem@flush revert @%llu", ull(r.num));
          Error e = db_.sess()->getTableFile(r.num)->Remove();
          if (e && !first) first = e;
        }
        return first;
      });

  // Not a structured binding: the lambda below captures them.
  const std::pair<uint64_t, uint64_t> point = db_.mems().flushPoint();
  const uint64_t journalNum = point.first, frozenSeq = point.second;
  compactionTransactFn(
      "mem@commit",
      [&](compactionTransactCounter&) {
        stats.startTimer();
        Error e = c.commit(journalNum, frozenSeq);
        stats.stopTimer();
        return e;
      },
      nullptr);

  checkLevels();
  db_.logf("mem@flush committed F·%d T·%s", static_cast<int>(c.rec.addedTables.size()),
           util::FormatDuration(stats.duration).c_str());

  for (const atRecord& r : c.rec.addedTables) stats.write += r.size;
  stats_[c.level].add(stats);

#ifndef NDEBUG
  // A journal is removed only after a committed record names a later journal: this flush
  // committed the current journal's number above, so the frozen one must lie below it.
  {
    const uint64_t frozenNum = db_.mems().frozenJournalNum();
    const uint64_t committed = db_.sess()->committedJournalNum();
    if (frozenNum != 0 && frozenNum >= committed) {
      util::Fatalf("BUG: removing journal @%llu, but the manifest names journal @%llu",
                   ull(frozenNum), ull(committed));
    }
  }
#endif
  dropFrozenMem();

  if (paused) {
    waitResult rr = waitOr(nullptr, db_.closing(), [&](util::Select& sel) { sel.Recv(*resumeC); });
    if (rr.closed) compactionExitTransact();
  }

  compSendTrigger(tcompCmdC_);
}

// Tables made outside the write path (DB::AddSorted) join the database here, on the flush
// task, so that they take the same way as a flushed table: the table compaction is paused while
// their levels are chosen and the record is committed, each table goes to the level a flush of
// its key span would take (no deeper than the source level of a paused compaction whose span
// it meets, C4), and the table compaction is woken afterwards. Unlike a flush, the commit is
// tried once and its failure goes back to the caller, who stops adding tables. The tables stay
// on disk after a failed commit: a record whose sync failed may still have reached the
// manifest, and the next open removes them when no record names them.
Error compactor::commitAddedTables(const cCmd& cmd) {
  if (cmd.tables.empty()) return Error();
  auto resumeC = std::make_shared<util::Chan<util::Token>>(0);
  chanCloser closer{resumeC};
  bool paused = false;
  waitResult pr = waitOr(&compPerErrC_, db_.closing(), [&](util::Select& sel) {
    sel.Send(tcompPauseC_, resumeC, [&](bool ok) { paused = ok; });
  });
  if (!pr.done()) return pr.err;

  session* s = db_.sess();
  sessionRecord rec(s->o()->GetNumLevel());
  std::vector<int> levels;
  for (const tFilePtr& t : cmd.tables) {
    const int level = flushLevel(t->imin.ukey(), t->imax.ukey());
    levels.push_back(level);
    rec.addTableFile(level, *t);
  }
  rec.setSeqNum(cmd.seq);
  const Error err = s->commit(&rec);
  if (err) {
    db_.logf("mem@add commit error %s, keeping F·%d unnamed tables for the next open",
             util::Quote(err.Text()).c_str(), static_cast<int>(cmd.tables.size()));
  } else {
    checkLevels();
    for (size_t i = 0; i < cmd.tables.size(); i++) {
      cStatsStaging st;
      st.write = cmd.tables[i]->size;
      stats_[static_cast<size_t>(levels[i])].add(st);
      db_.logf("mem@add L%d@%llu S·%s", levels[i], ull(cmd.tables[i]->num()),
               shortenb(static_cast<int64_t>(cmd.tables[i]->size)).c_str());
    }
    db_.logf("mem@add committed F·%d Q·%llu", static_cast<int>(cmd.tables.size()), ull(cmd.seq));
  }

  if (paused) {
    // Hands the table compaction its token back; the closer frees it on the way out anyway.
    (void)waitOr(nullptr, db_.closing(), [&](util::Select& sel) { sel.Recv(*resumeC); });
  }
  if (!err) compSendTrigger(tcompCmdC_);
  return err;
}

// ---- The task ----

void compactor::mCompaction() {
  std::optional<cCmd> held;
  Error exitErr;
  try {
    for (;;) {
      std::optional<cCmd> cmd;
      bool closing = false, kicked = false;
      // The task's command wait, not a waitOr: a kick and a command are both work, and a
      // persistent error does not end the task (each flush meets it in its own transaction).
      util::Select()
          .Recv(mcompCmdC_, [&](std::optional<cCmd> c) { cmd = std::move(c); })
          .Recv(mKick_, [&] { kicked = true; })
          .Recv(db_.closing(), [&] { closing = true; })
          .Wait();
      if (closing) break;
      if (kicked) {
        memCompaction();  // a trigger that came while this task was busy
        continue;
      }
      if (!cmd) break;
      held = std::move(cmd);
      if (held->kind == cCmd::cAddTables) {
        const Error e = commitAddedTables(*held);
        held->ack(e);
        held.reset();
        continue;
      }
      if (held->kind != cCmd::cIdle) util::Fatal("leveldb: unknown command");
      memCompaction();
      held->ack(Error());
      held.reset();
    }
  } catch (const compactionExit& x) {
    exitErr = x.err;
  }
  if (held) held->ack(exitErr ? exitErr : ErrClosed());
}

// ---- The flusher ----

cMem::cMem(session* s) : s(s), rec(s->o()->GetNumLevel()) {}

Error cMem::flush(memdb::DB* mem, int lvl) {
  if (mem->Len() == 0) return Error();
  iterator::IteratorPtr it = mem->NewIterator(std::nullopt);
  tOps::createResult r = s->tops()->createFrom(it.get());
  it->Release();
  if (r.err) return r.err;
  if (lvl < 0) {
    version* v = s->version();
    lvl = v->pickLevel(r.t->imin.ukey(), r.t->imax.ukey());
    v->release();
  }
  rec.addTableFile(lvl, *r.t);
  s->logf("mem@flush created L%d@%llu N·%d S·%s %s:%s", lvl,
          static_cast<unsigned long long>(r.t->num()), r.n,
          shortenb(static_cast<int64_t>(r.t->size)).c_str(),
          util::Quote(r.t->imin.String()).c_str(), util::Quote(r.t->imax.String()).c_str());
  level = lvl;
  return Error();
}

void cMem::reset() { rec = sessionRecord(s->o()->GetNumLevel()); }

Error cMem::commit(uint64_t journal, uint64_t seq) {
  sessionRecord r = rec;
  r.setJournalNum(journal);
  r.setSeqNum(seq);
  return s->commit(&r);
}

}  // namespace leveldb
