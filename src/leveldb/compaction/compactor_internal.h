// Compaction tasks of an open database and the command protocol the rest of the core uses to
// talk to them.
//
// Two tasks reshape the files: the memory-table-compaction task writes a frozen memory table
// into a table file (`mCompaction`), and the table-compaction task merges tables from one level
// into the next (`tCompaction`). A third, the compaction-error task (`compactionError`), keeps
// the latest compaction error and offers it to whoever waits on a compaction. Each runs on its
// own thread, started by openDB and joined by Close; each returns once `closeC` is closed.
//
// Commands travel on `mcompCmdC_` and `tcompCmdC_` (rendezvous queues); the rest of the core
// sends them through the compactor's methods:
//   waitFlushed, waitTableIdle  (compSendIdle) wait until the task has finished everything
//                    queued before; return the compaction error offered on compErrC_
//                    meanwhile, or ErrClosed().
//   compactLevels    (compSendRange) asks the table-compaction task to compact a key range,
//                    then waits.
//   kickFlush, kickTable  (compSendTrigger) a wake-up that never blocks.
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
//   C6. The close abandons a step only after a failed attempt: every step's first attempt
//       runs and a successful one is kept, so a close never comes between a flush's table and
//       its commit, nor between a commit and the removal of the journal it made obsolete.
//
// Threads: mCompaction, tCompaction and compactionError each run on their own thread. The
// builder, the flusher and each `compaction` belong to the table- or memory-compaction task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/util/chan.h"
#include "leveldb/util/clock.h"
#include "leveldb/util/mutex.h"
#include "leveldb/util/range.h"

namespace leveldb {

struct dbCore;
struct tFile;

// A command to a compaction task.
struct cCmd {
  enum Kind { cIdle, cRange, cAddTables };
  Kind kind = cIdle;
  int level = -1;                  // cRange: the level, -1 for every level
  std::optional<std::string> min;  // cRange: user keys, absent for unbounded
  std::optional<std::string> max;
  // cAddTables (to the flush task): synced tables made outside the write path, with disjoint
  // user-key spans, and the last sequence number their entries carry.
  std::vector<std::shared_ptr<tFile>> tables;
  uint64_t seq = 0;
  std::shared_ptr<util::Chan<Error>> ackC;  // reply queue, or absent

  // Sends err on the reply queue when there is one; a requester that stopped waiting has
  // closed it, and the failed send is ignored.
  void ack(const Error& err) const {
    if (ackC) ackC->Send(err);
  }
};

// Statistics of one compaction in progress.
struct cStatsStaging {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds duration{0};
  bool on = false;
  uint64_t read = 0;
  uint64_t write = 0;

  void startTimer() {
    if (!on) {
      start = std::chrono::steady_clock::now();
      on = true;
    }
  }
  void stopTimer() {
    if (on) {
      duration += std::chrono::steady_clock::now() - start;
      on = false;
    }
  }
};

// Per-level compaction statistics, read by property queries from other threads.
class cStats {
 public:
  void add(const cStatsStaging& st) {
    util::MutexLock l(mu_);
    duration_ += st.duration;
    read_ += st.read;
    write_ += st.write;
  }
  struct values {
    std::chrono::nanoseconds duration;
    uint64_t read;
    uint64_t write;
  };
  values get() const {
    util::MutexLock l(mu_);
    return {duration_, read_, write_};
  }

 private:
  mutable util::Mutex mu_;
  std::chrono::nanoseconds duration_ GUARDED_BY(mu_){0};
  uint64_t read_ GUARDED_BY(mu_) = 0;
  uint64_t write_ GUARDED_BY(mu_) = 0;
};

class compaction;
class compactionTransactInterface;
struct compactionTransactCounter;
class tableCompactionBuilder;
class splitCompactionBuild;
struct compactorTestPeer;

namespace memdb {
class DB;
}

// The compaction stage of an open database: the two compaction tasks, the error task, their
// queues (db/protocol_internal.h), the per-level statistics, the backoff clock, the key span
// of the table compaction in progress and the wake-ups that found a task busy.
// Views: the queue references it hands out live as long as the core.
class compactor {
 public:
  compactor(dbCore& db, int levels);
  compactor(const compactor&) = delete;
  compactor& operator=(const compactor&) = delete;

  // ---- Commands (commands.cc) ----
  // Waits until the flush task has no frozen memory table left.
  [[nodiscard]] Error waitFlushed() { return compSendIdle(mcompCmdC_); }
  // Wakes the flush task (never blocks).
  void kickFlush() { compSendTrigger(mcompCmdC_); }
  // Waits until no level needs a compaction.
  [[nodiscard]] Error waitTableIdle() { return compSendIdle(tcompCmdC_); }
  // Wakes the table-compaction task: after a flush, or for a lookup's seek hint.
  void kickTable() { compSendTrigger(tcompCmdC_); }
  // Compacts the key range level by level (level -1: every level holding any of it).
  [[nodiscard]] Error compactLevels(int level, std::optional<std::string> min,
                                    std::optional<std::string> max) {
    return compSendRange(tcompCmdC_, level, std::move(min), std::move(max));
  }
  // DB::CompactRange: flushes the memory table when it holds keys of the range, then compacts
  // the range level by level down to the deepest level holding any of it.
  [[nodiscard]] Error compactRange(const util::Range& r);
  // DB::AddSorted's commit: hands synced tables made outside the write path to the flush task,
  // which commits them as one manifest record with seq as its sequence number, each at the
  // level a flush of its key span would take (C4), and then wakes the table compaction. Waits
  // for the answer: none once committed, the commit's error (the tables are then named by no
  // version), a persistent compaction error or ErrClosed() (in both, the tables may or may
  // not have been committed).
  [[nodiscard]] Error addTables(std::vector<std::shared_ptr<tFile>> tables, uint64_t seq);

  // ---- Errors (errors.cc) ----
  // The persistent error's queue, for the waits that such an error must end.
  util::Chan<Error>& persistentErr() { return compPerErrC_; }
  // Close: the error the error task offers now, if any.
  std::optional<Error> takeError() { return compErrC_.TryRecv(); }

  // ---- Statistics ----
  int levels() const { return static_cast<int>(stats_.size()); }
  cStats::values stats(int level) const { return stats_[static_cast<size_t>(level)].get(); }
  // Bytes written by flushes and compactions since open.
  uint64_t bytesWritten() const {
    uint64_t n = 0;
    for (const cStats& cs : stats_) n += cs.get().write;
    return n;
  }

  // ---- The task bodies ----
  void mCompaction();
  void tCompaction();
  void compactionError();

 private:
  friend class tableCompactionBuilder;
  friend class splitCompactionBuild;
  friend struct compactorTestPeer;

  [[nodiscard]] Error compSend(util::Chan<cCmd>& q, cCmd cmd);
  [[nodiscard]] Error compSendIdle(util::Chan<cCmd>& q);
  [[nodiscard]] Error compSendRange(util::Chan<cCmd>& q, int level, std::optional<std::string> min,
                                    std::optional<std::string> max);
  void compSendTrigger(util::Chan<cCmd>& q);

  // transact.cc: the retried transaction, the pause of the table task, the level check.
  void pauseCompaction(const std::shared_ptr<util::Chan<util::Token>>& resumeC);
  void checkPauseOrClose();
  void compactionTransact(const char* name, compactionTransactInterface& t, bool pausable);
  void compactionTransactFn(const char* name, std::function<Error(compactionTransactCounter&)> run,
                            std::function<Error()> revert, bool pausable);
  void checkLevels();
  // flush.cc
  int flushLevel(memdb::DB& m);
  int flushLevel(std::string_view umin, std::string_view umax);
  // The flush task's part of addTables: the pause, the levels, the one commit.
  [[nodiscard]] Error commitAddedTables(const cCmd& cmd);
  void dropFrozenMem();
  void memCompaction();
  // build.cc
  void tableCompaction(std::unique_ptr<compaction> c, bool noTrivial);
  void setSpan(const compaction& c);
  void clearSpan();
  // table.cc
  void tableRangeCompactionLevel(int level, std::optional<std::string_view> min,
                                 std::optional<std::string_view> max);
  void tableRangeCompaction(int level, const std::optional<std::string>& min,
                            const std::optional<std::string>& max);
  bool tableNeedCompaction();
  void tableAutoCompaction();

  dbCore& db_;

  util::Chan<cCmd> tcompCmdC_{0};
  util::Chan<std::shared_ptr<util::Chan<util::Token>>> tcompPauseC_{0};
  util::Chan<cCmd> mcompCmdC_{0};
  util::Chan<Error> compErrC_{0};
  util::Chan<Error> compPerErrC_{0};
  util::Chan<Error> compErrSetC_{0};
  std::deque<cStats> stats_;  // one per level

  // The clock of the retry backoff (1 s after progress, else 8 s). Tests put a util::FakeClock
  // here right after open, before anything is compacted; the clock must outlive the database.
  std::atomic<util::Clock*> clock_{&util::RealClock()};

  // The key span of the table compaction in progress (`spanOn_` false between compactions):
  // the smallest and largest user key of its inputs of both levels, and its source level. A
  // memory table flushed while that compaction is paused and whose keys meet the span goes no
  // deeper than the source level, so it can never overlap the outputs the compaction has yet
  // to commit one level down. Written by the table-compaction task, read by the
  // memory-table-compaction task.
  util::Mutex spanMu_;
  bool spanOn_ GUARDED_BY(spanMu_) = false;
  int spanLevel_ GUARDED_BY(spanMu_) = 0;
  std::string spanMin_ GUARDED_BY(spanMu_), spanMax_ GUARDED_BY(spanMu_);

  // Wake-ups that found their task busy. A trigger is handed over only to a task that waits
  // for a command at that moment; when it is busy, the trigger leaves a token here instead,
  // which the task takes the next time it waits, so no wake-up is lost (a frozen memory table
  // would otherwise wait for the next rotation's idle request).
  util::Chan<util::Token> mKick_{1};
  util::Chan<util::Token> tKick_{1};

  // For tests: the number of backoff waits begun so far and the length of the last one (ns).
  std::atomic<int> backoffWaits_{0};
  std::atomic<int64_t> lastBackoffNs_{0};
};

// "leveldb: compaction transact exiting": the text of the signal that abandons a compaction
// step (it never reaches a caller).
const Error& errCompactionTransactExiting();

}  // namespace leveldb
