// Every compaction step runs as a transaction (`compactionTransact`): it is retried until it
// succeeds, waiting from each failure 1 s after an attempt that got further than the one before
// and 8 s otherwise; a corruption, a persistent error or the closing of the database abandons it
// through the exit signal, which unwinds to the top of its task and ends the task. The close
// abandons a step only after a failed attempt: a first attempt always runs, and a successful
// one is kept.
#include <algorithm>
#include <cinttypes>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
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

const Error& errCompactionTransactExiting() {
  static const Error e = errors::New("leveldb: compaction transact exiting");
  return e;
}

using namespace std::chrono_literals;

// Waits until the flush that asked for the pause hands back the token it was given (or closes
// the queue, giving up on the pause). Raises the exit signal when the database closes first.
void compactor::pauseCompaction(const std::shared_ptr<util::Chan<util::Token>>& resumeC) {
  waitResult r = waitOr(nullptr, db_.closing(),
                        [&](util::Select& sel) { sel.Send(*resumeC, util::Token{}, [](bool) {}); });
  if (r.closed) compactionExitTransact();
}

// The coordinator's side of a flush's pause: shuts the pause of every compaction in flight
// (returning once no commit attempt is in progress), holds it until the flush hands the token
// back, then lets them go on. The exit signal leaves the pause shut: the task's end stops it.
void compactor::takePause(const std::shared_ptr<util::Chan<util::Token>>& resumeC) {
  tpause_.pause();
  pauseCompaction(resumeC);
  tpause_.resume();
}

// A builder between two output tables: waits while the table compactions are paused, and
// raises the exit signal once the task is ending or the database closes.
void compactor::passPauseOrClose() {
  if (!tpause_.pass() || db_.isClosed()) compactionExitTransact();
}

// Runs t until it succeeds (C1). A table compaction waiting out a backoff holds up no flush:
// the pause is taken by the coordinator, not by the compaction's thread.
void compactor::compactionTransact(const char* name, compactionTransactInterface& t) {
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
  } guard{db_, name, t};

  util::Clock* clock = clock_.load(std::memory_order_acquire);
  util::Duration backoff = 1s;
  // Armed only when an attempt has failed (below), never while one runs.
  std::unique_ptr<util::Timer> timer;
  int lastCnt = 0;
  const bool disableBackoff = db_.opts().GetDisableCompactionBackoff();

  for (int n = 0;; n++) {
    // The close ends a step between its attempts, never before the first (C6): the step before
    // it in the same compaction has succeeded, and abandoning this one would lose that work (a
    // flush's finished table, which no revert removes once its own step has returned, or the
    // removal of a journal whose records a commit has just put in a table). A first attempt is
    // short: a flush writes one memory table, a commit one record, and a build stops at its
    // first output table.
    if (n > 0) {
      if (db_.isClosed()) {
        db_.logf("%s exiting", name);
        compactionExitTransact();
      }
      db_.logf("%s retrying N·%d", name, n);
    }

    compactionTransactCounter cnt;
    Error err = t.run(cnt);
    if (err) db_.logf("%s error I·%d %s", name, cnt.n, q(err.Text()).c_str());

    // Report the outcome (none included) to the compaction-error task.
    waitResult rr = waitOr(&compPerErrC_, db_.closing(),
                           [&](util::Select& sel) { sel.Send(compErrSetC_, err, [](bool) {}); });
    // A successful attempt is kept also when the close comes first (C6): its work is done (a
    // commit is in the manifest) and the caller must finish it (a flush then removes the
    // journal its table now holds; left behind, that journal would be replayed by no open).
    if (rr.closed && !err) return;
    if (rr.closed) {
      db_.logf("%s exiting", name);
      compactionExitTransact();
    }
    // A persistent error ends a failed attempt; a successful one is kept.
    if (!rr.done() && err) {
      db_.logf("%s exiting (persistent error %s)", name, q(rr.err.Text()).c_str());
      compactionExitTransact(rr.err);
    }

    if (!err) return;
    if (errors::IsCorrupted(err)) {
      db_.logf("%s exiting (corruption detected)", name);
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
    lastBackoffNs_.store(backoff.count(), std::memory_order_relaxed);
    backoffWaits_.fetch_add(1, std::memory_order_release);
    if (backoff < 8s) backoff = 8s;
    // Two outcomes: the backoff ends, or the database closes.
    bool closing = false;
    util::Select().Recv(timer->C()).Recv(db_.closing(), [&] { closing = true; }).Wait();
    if (closing) {
      db_.logf("%s exiting", name);
      compactionExitTransact();
    }
  }
}

void compactor::compactionTransactFn(const char* name,
                                     std::function<Error(compactionTransactCounter&)> run,
                                     std::function<Error()> revert) {
  compactionTransactFunc t(std::move(run), std::move(revert));
  compactionTransact(name, t);
}

// In debug builds, stops the process when a sorted level of the current version has two tables
// that overlap or share a boundary user key (C2, C4).
void compactor::checkLevels() {
#ifndef NDEBUG
  const iComparer& icmp = *db_.icmp();
  version* v = db_.sess()->version();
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
#endif
}

}  // namespace leveldb
