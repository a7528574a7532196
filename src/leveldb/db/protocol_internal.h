// The protocols of an open database: its tasks, the queues between them, the write lock and
// the compaction-error task. Every queue of the core is listed here; a component owns the queues
// it answers on and hands out references to them only through the functions named below.
//
// Tasks. openDB starts five threads, in this order, and Close joins them after closing
// `closeC`; each returns once it sees closeC closed:
//   compactionError  compaction/errors.cc   keeps the latest compaction error (diagram below)
//   mpoolDrain       write/mem_tables.cc    drops the pooled memory table every 30 s
//   tCompaction      compaction/table.cc    table compactions: automatic, ranges, idle waits
//   mCompaction      compaction/flush.cc    writes the frozen memory table into a table
//   jWriter          write/write.cc         writes large batches while the holder inserts
//
// Owners. The writer (write/writer_internal.h) owns writeC, the write lock, journalC and
// journalAckC; the compactor (compaction/compactor_internal.h) owns mcompCmdC, tcompCmdC,
// tcompPauseC, the three compErr queues and the kicks; the memory tables own memPool; the core
// owns closeC. Others reach them through the owner's methods (waitFlushed, kickTable,
// persistentErr, lock, closing, ...).
//
// Queues (capacity; sender -> receiver: message; answer; what closing does):
//   writeC (0)        a writer without the lock -> the lock holder (writeLocked, TryRecv):
//                     writeReq{batch, sync, reply}. The holder answers on `reply` (capacity 1,
//                     never blocks) exactly once: merged with the write's result, or "not
//                     merged, the lock is yours". Closing: a waiting writer gets ErrClosed();
//                     a batch already taken is always answered.
//   writeLockC (1)    the write lock (below): a send takes it, the holder's TryRecv frees it.
//                     Closing: Close takes it for good after joining the tasks; the error task
//                     gives back a lock it took.
//   journalC (0)      lock holder -> jWriter: journalReq{encoding, sync} of a large batch.
//   journalAckC (0)   jWriter -> lock holder: the journal write's Error, sent for every request
//                     taken, also while closing (the holder waits for it unconditionally).
//   mcompCmdC (0)     rotateMem, CompactRange, WaitDurable, WaitCompactionsIdle -> mCompaction:
//                     cCmd{cIdle}; answered on cmd.ackC with none once the frozen table is
//                     written, else with the task's exit error or ErrClosed(). compSendTrigger
//                     sends without waiting and leaves a token on mKick when the task is busy.
//   tcompCmdC (0)     flow control, CompactRange, lookups (seek hint), flushes (trigger),
//                     WaitCompactionsIdle -> tCompaction: cCmd{cIdle} answered once no
//                     compaction is needed, cCmd{cRange} answered once the range is compacted;
//                     tKick as for mKick. Closing: queued idle waits and the held command are
//                     answered with the exit error or ErrClosed().
//   tcompPauseC (0)   mCompaction -> tCompaction (its coordinator, whenever it waits): a resume
//                     queue. The coordinator pauses every table compaction in flight (before
//                     its next output table or commit), then sends a token on it, which
//                     completes once the flush is done; the flush closes it on every way out,
//                     which also frees the table task.
//   compErrSetC (0)   compactionTransact after every attempt -> compactionError: the attempt's
//                     Error (none on success).
//   compErrC (0)      compactionError -> compSend waits (and Close, TryRecv): the latest error,
//                     offered while the state is transient or persistent.
//   compPerErrC (0)   compactionError -> every wait below that a persistent error must end:
//                     writers, the large-batch hand-over, CompactRange, the flush's pause
//                     request, compactionTransact's report. Offered only in state persistent.
//   closeC (0)        never sent; closed once by Close: the broadcast every wait watches.
//   memPool (1)       memDB::decref (TrySend) -> newMem (TryRecv): one reusable memory table;
//                     mpoolDrain empties it every 30 s and closes it at the end.
//   mKick, tKick (1)  compSendTrigger -> the task's next command wait: a wake-up that found the
//                     task busy (never lost, never blocks).
//
// The compaction-error task (compactionError). A report is the outcome of one compaction
// attempt, sent on compErrSetC (none: the attempt succeeded).
//
//   state          offers                                 on a report r
//   noError        nothing                                none: noError; a corruption:
//                                                         persistent(r); another error:
//                                                         transient(r)
//   transient(e)   e on compErrC                          as in noError
//   persistent(e)  e on compErrC and on compPerErrC;      takes none (final)
//                  takes the write lock once, so no
//                  writer gets in again
//   any state      closeC closed: gives back a write lock it took, then ends
//
//        +------------ none ------------+
//        v                              |
//     noError --- other error ---> transient(e) --- other error ---> transient(e')
//        |                              |
//        +--- corruption ---+           +--- corruption ---+
//                           v                              v
//                         persistent(e)  (final; the same state from either side)
//
// Closing, in order (Close): closed flag set; a pending compaction error taken; closeC closed;
// the five tasks joined; the write lock taken for good; journal and manifest closed; storage
// closed last.
#pragma once

#include <functional>
#include <optional>

#include "leveldb/db.h"
#include "leveldb/errors/error.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/thread_annotations.h"

namespace leveldb {

// The write lock: one token in a queue of capacity 1, so that taking it can be one case of a
// select (a writer either hands its batch over or takes the lock, whichever comes first). The
// analysis treats it as a capability: functions only the holder may run are REQUIRES(lock).
class CAPABILITY("write lock") writeLock {
 public:
  // Blocks until the lock is free, then holds it.
  void Acquire() ACQUIRE() { c_.Send(util::Token{}); }
  // Frees the lock.
  void Release() RELEASE() { (void)c_.TryRecv(); }
  // The holder passes the lock to the writer it answers "not merged, the lock is yours": the
  // token stays, only its holder changes.
  void PassOn() RELEASE() {}
  // Close keeps the lock for good: no writer gets in again.
  void Keep() RELEASE() {}
  // States that this thread holds the lock: after a select in which the lock case fired, for a
  // writer the holder passed it on to, and for the journal task, which writes for the holder
  // while the holder waits for its answer.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // The queue itself, for selects that take the lock among other cases (write, CompactRange,
  // WaitDurable, the error task). Follow such a select by AssertHeld on the taking path.
  util::Chan<util::Token>& queue() { return c_; }

 private:
  util::Chan<util::Token> c_{1};
};

// Holds the write lock for a scope (recovery, a failed open).
class SCOPED_CAPABILITY writeLockScope {
 public:
  explicit writeLockScope(writeLock& l) ACQUIRE(l) : l_(l) { l_.Acquire(); }
  ~writeLockScope() RELEASE() { l_.Release(); }
  writeLockScope(const writeLockScope&) = delete;
  writeLockScope& operator=(const writeLockScope&) = delete;

 private:
  writeLock& l_;
};

// The end of a wait that a failure or the close may cut short.
struct waitResult {
  int fired = -1;       // which of the caller's cases fired (0, 1, ... in the order added), or -1
  bool closed = false;  // fired == -1 because the database is closing
  Error err;            // fired == -1: the error offered on the failure queue, or ErrClosed()
  bool done() const { return fired >= 0; }
};

// Waits for the first of: one of the caller's cases (added by `cases` to the select; their own
// callbacks run as usual), an error offered on failC (null: not watched; the persistent error,
// or for command waits the latest compaction error), and the close broadcast. This is the one
// way the core waits for "the operation, or a persistent error, or the close".
template <class Cases>
waitResult waitOr(util::Chan<Error>* failC, util::Chan<util::Token>& closeC, Cases&& cases) {
  waitResult r;
  util::Select sel;
  sel.Recv(failC, [&](std::optional<Error> e) { r.err = e ? *e : ErrClosed(); }).Recv(closeC, [&] {
    r.closed = true;
    r.err = ErrClosed();
  });
  cases(sel);
  const int i = sel.Wait();
  if (i >= 2) r.fired = i - 2;
  return r;
}

}  // namespace leveldb
