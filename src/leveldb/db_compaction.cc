// Compaction tasks: an interim version that flushes frozen memory tables and answers the
// command protocol, without table compaction (which comes with its own change).
#include <chrono>

#include "leveldb/db_core.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/session.h"
#include "leveldb/session_compaction.h"
#include "leveldb/util/format.h"
#include "leveldb/version.h"

namespace leveldb {

namespace {

// Sends cmd, then waits for its answer; the latest compaction error or the close end the wait.
Error compSend(dbCore& db, util::Chan<cCmd>& q, cCmd cmd) {
  // Capacity 0 makes the answer a rendezvous: the task's ack waits until this caller receives it
  // or the queue closes.
  auto ackC = std::make_shared<util::Chan<Error>>(0);
  // Closes the reply queue on each way out. Without it, a caller leaving on a compaction error or
  // the close would leave the task stuck in ack, unable to serve its next command.
  struct closeOnExit {
    util::Chan<Error>* c;
    ~closeOnExit() { c->Close(); }
  } coe{ackC.get()};
  // The command shares ownership of the queue, so the task can still use it after this call has
  // returned.
  cmd.ackC = ackC;
  Error err;
  // Wait gives the index of the case that ran, in the order added: 0 means the task took cmd, 1 a
  // compaction error, 2 the close. Only 0 goes on to wait for the answer.
  int r = util::Select()
              .Send(q, std::move(cmd))
              .Recv(db.compErrC,
                    [&](std::optional<Error> e) {
                      if (e) err = *e;
                    })
              .Recv(db.closeC)
              .Wait();
  if (r == 1) return err;
  if (r == 2) return ErrClosed();
  r = util::Select()
          .Recv(*ackC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); })
          .Recv(db.compErrC,
                [&](std::optional<Error> e) {
                  if (e) err = *e;
                })
          .Recv(db.closeC, [&] { err = ErrClosed(); })
          .Wait();
  return err;
}

// Waits for d or the close; false when closing.
bool sleepOrClose(dbCore& db, std::chrono::nanoseconds d) {
  // Waiting on closeC rather than plainly sleeping lets a close cut the retry delay short, so the
  // task's thread can be joined promptly.
  bool closing = false;
  util::Select().Recv(db.closeC, [&] { closing = true; }).Timeout(d).Wait();
  return !closing;
}

// Writes the frozen memory table to a table and commits it, retrying until it succeeds or the
// database closes.
void memCompaction(dbCore& db) {
  // The frozen table comes with a reference that unref gives back on every return below.
  memDB* fm = db.getFrozenMem();
  if (!fm) return;
  struct unref {
    memDB* m;
    ~unref() { m->decref(); }
  } u{fm};
  db.logf("mem@flush N·%d S·%s", static_cast<int>(fm->mdb->Len()),
          shortenb(static_cast<int64_t>(fm->mdb->Size())).c_str());
  if (fm->mdb->Len() == 0) {
    db.log("mem@flush skipping");
    db.dropFrozenMem();
    return;
  }
  // One cMem serves both loops: flush collects the new tables in its record, and commit then makes
  // that record permanent.
  cMem c(db.s.get());
  for (;;) {
    Error err = c.flush(fm->mdb.get(), -1);
    if (!err) break;
    db.logf("mem@flush error %s", util::Quote(err.Text()).c_str());
    // Giving up here skips dropFrozenMem, so the frozen table stays in place when the database
    // closes before the commit.
    if (!sleepOrClose(db, std::chrono::seconds(1))) return;
  }
  uint64_t journalNum, frozenSeq;
  {
    // Both values are read under one lock so that they match; it is released before the commit
    // loop, which may wait for seconds.
    std::shared_lock l(db.memMu);
    journalNum = db.journalFile->Num();
    frozenSeq = db.frozenSeq;
  }
  // Commit has its own retry loop, so a failure here does not write the table again.
  for (;;) {
    Error err = c.commit(journalNum, frozenSeq);
    if (!err) break;
    db.logf("mem@commit error %s", util::Quote(err.Text()).c_str());
    if (!sleepOrClose(db, std::chrono::seconds(1))) return;
  }
  db.logf("mem@flush committed F·%d T·%s", static_cast<int>(c.rec.addedTables.size()), "0s");
  db.dropFrozenMem();
}

}  // namespace

Error compSendIdle(dbCore& db, util::Chan<cCmd>& q) { return compSend(db, q, cCmd{}); }

Error compSendRange(dbCore& db, util::Chan<cCmd>& q, int level, std::optional<std::string> min,
                    std::optional<std::string> max) {
  cCmd cmd;
  cmd.kind = cCmd::cRange;
  cmd.level = level;
  cmd.min = std::move(min);
  cmd.max = std::move(max);
  return compSend(db, q, std::move(cmd));
}

// With no reply queue, ack does nothing for this command. If the task isn't ready to receive, the
// wake-up is dropped.
void compSendTrigger(dbCore& db, util::Chan<cCmd>& q) { (void)q.TrySend(cCmd{}); }

void mCompaction(dbCore& db) {
  for (;;) {
    std::optional<cCmd> cmd;
    bool closing = false;
    util::Select()
        .Recv(db.mcompCmdC, [&](std::optional<cCmd> c) { cmd = std::move(c); })
        .Recv(db.closeC, [&] { closing = true; })
        .Wait();
    if (closing || !cmd) return;
    memCompaction(db);
    // memCompaction returns no error and stops early only on a close, so isClosed decides the
    // answer.
    cmd->ack(db.isClosed() ? ErrClosed() : Error());
  }
}

void tCompaction(dbCore& db) {
  for (;;) {
    std::optional<cCmd> cmd;
    std::shared_ptr<util::Chan<util::Token>> pause;
    bool closing = false;
    util::Select()
        .Recv(db.tcompCmdC, [&](std::optional<cCmd> c) { cmd = std::move(c); })
        .Recv(db.tcompPauseC,
              [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> p) {
                if (p) pause = *p;
              })
        .Recv(db.closeC, [&] { closing = true; })
        .Wait();
    if (closing) return;
    // A pause parks the task on this send until its token is accepted; the close is the other way
    // out.
    if (pause) {
      bool stop = false;
      util::Select().Send(*pause, util::Token{}).Recv(db.closeC, [&] { stop = true; }).Wait();
      if (stop) return;
      continue;
    }
    if (cmd) cmd->ack(Error());
  }
}

void compactionError(dbCore& db) {
  for (;;) {
    bool closing = false;
    util::Select().Recv(db.compErrSetC).Recv(db.closeC, [&] { closing = true; }).Wait();
    if (closing) return;
  }
}

Error compactRange(dbCore& db, const util::Range& r) {
  // A database that is already unusable returns its error here, before any command is queued.
  if (Error e = db.ok()) return e;
  return compSendRange(db, db.tcompCmdC, -1, r.Start, r.Limit);
}

}  // namespace leveldb
