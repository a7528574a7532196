// Compaction tasks of an open database and the command protocol the rest of the core uses to
// talk to them.
//
// Two tasks reshape the files: the memory-table-compaction task writes a frozen memory table
// into a table file (`mCompaction`), and the table-compaction task merges tables from one level
// into the next (`tCompaction`). A third, the compaction-error task (`compactionError`), keeps
// the latest compaction error and offers it to whoever waits on a compaction. Each runs on its
// own thread, started by openDB and joined by Close; each returns once `closeC` is closed.
//
// Several table compactions at once. The table-compaction task is a coordinator: it picks
// compactions and runs each on a thread of its own, up to kMaxTableCompactions in flight.
//   - Picking excludes levels: a compaction from level L makes L and L+1 busy until it has
//     committed (or ended), and a new one is picked only from a level L' where neither L' nor
//     L'+1 is busy. Two compactions in flight thus never share a level: the tables one deletes
//     are still present when it commits, and nothing but a flush adds to its output level
//     meanwhile (a flush keeps clear of it by C4).
//   - Each compaction publishes its key span and source level before its thread starts; a
//     flush goes no deeper than the lowest source level among the spans its keys meet (C4).
//   - A flush's pause request is taken by the coordinator, which then shuts `tpause_`: every
//     compaction in flight stops before its next output table and before its next commit
//     attempt, and the coordinator waits for a commit attempt in progress to end. So the flush
//     chooses its level and commits while no table compaction commits, and none is picked.
//   - Commits are serialised by the session's commit lock; each applies its record to the
//     version current at that moment, which the level exclusion keeps valid for it.
//   - A compaction's thread catches the exit signal and hands it back to the coordinator with
//     the end of its run; the coordinator raises it again, which ends the task as before. On
//     its way out the coordinator stops `tpause_` (builders give up before their next table,
//     C1) and joins every thread.
//   - The sub-range builders of all compactions in flight share the CompactionWorkers budget
//     (kMaxTableCompactions), so several at once take no more memory than one split one.
//   - Idle waits are answered once nothing is in flight and no compaction is needed; a range
//     compaction first waits for everything in flight, then runs its compactions one by one.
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
//   C4. While the table compactions are paused, a memory table whose keys meet the span of a
//       compaction in flight from level L is flushed no deeper than L (the compaction's
//       outputs go to L+1 and must not overlap it there).
//   C5. Every command taken by a task is answered: none once done, ErrClosed when the task
//       ends first. Reply queues may be closed by requesters that stopped waiting.
//   C6. The close abandons a step only after a failed attempt: every step's first attempt
//       runs and a successful one is kept, so a close never comes between a flush's table and
//       its commit, nor between a commit and the removal of the journal it made obsolete.
//
// Threads: mCompaction, tCompaction and compactionError each run on their own thread, and each
// table compaction in flight on one more. The flusher belongs to the memory-compaction task;
// a `compaction` and its builders to the thread that runs it. The coordinator's bookkeeping
// (`runs_`, `busy_`) is touched by the table-compaction task's thread only.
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
#include <thread>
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

// The most table compactions in flight at once. Their levels must be disjoint, so with the
// default 7 levels at most 3 can run. Their sub-range builders share one budget, the
// CompactionWorkers option (at least 2, so that one level-0 compaction can always run beside
// a deeper one): every builder holds its input blocks and output table buffers, and the sum
// bounds the memory of all compactions as the option alone did for one. A compaction from a
// deeper level leaves one builder of the budget to level 0, which keeps the writer's level
// from waiting behind it.
inline constexpr size_t kMaxTableCompactions = 3;

// The pause of every table compaction in flight while a flush chooses its level and commits
// (C4). Builders ask `pass` before each new output table, commit attempts run between
// `enterCommit` and `leaveCommit`; the table task's coordinator shuts it with `pause` (which
// returns once no commit attempt is in progress) and opens it with `resume`. `stop` is for the
// task's end: builders then give up, commits go through.
class tablePause {
 public:
  // Waits while paused; false once stopped.
  bool pass() EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    while (paused_ && !stopped_) cv_.Wait(mu_);
    return !stopped_;
  }
  // Waits while paused (not once stopped: the first attempt of a commit always runs, C6), then
  // holds off the next pause until leaveCommit.
  void enterCommit() EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    while (paused_ && !stopped_) cv_.Wait(mu_);
    committing_++;
  }
  void leaveCommit() EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    if (--committing_ == 0) cv_.NotifyAll();
  }
  void pause() EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    paused_ = true;
    while (committing_ > 0) cv_.Wait(mu_);
  }
  void resume() EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    paused_ = false;
    cv_.NotifyAll();
  }
  void stop() EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  bool paused_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  int committing_ GUARDED_BY(mu_) = 0;
};

class compaction;
class sessionRecord;
class compactionTransactInterface;
struct compactionTransactCounter;
class tableCompactionBuilder;
class splitCompactionBuild;
struct compactorTestPeer;

namespace memdb {
class DB;
}

// The compaction stage of an open database: the two compaction tasks, the error task, their
// queues (db/protocol_internal.h), the per-level statistics, the backoff clock, the table
// compactions in flight with their key spans and pause, and the wake-ups that found a task
// busy.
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

  // transact.cc: the retried transaction, the pause of the table compactions, the level check.
  void pauseCompaction(const std::shared_ptr<util::Chan<util::Token>>& resumeC);
  void takePause(const std::shared_ptr<util::Chan<util::Token>>& resumeC);
  void passPauseOrClose();
  void compactionTransact(const char* name, compactionTransactInterface& t);
  void compactionTransactFn(const char* name, std::function<Error(compactionTransactCounter&)> run,
                            std::function<Error()> revert);
  void checkLevels();
  // flush.cc
  int flushLevel(memdb::DB& m);
  int flushLevel(std::string_view umin, std::string_view umax);
  // The flush task's part of addTables: the pause, the levels, the one commit.
  [[nodiscard]] Error commitAddedTables(const cCmd& cmd);
  void dropFrozenMem();
  void memCompaction();
  // build.cc
  void tableCompaction(std::unique_ptr<compaction> c, bool noTrivial, int workers);
  uint64_t addSpan(const compaction& c);
  void removeSpan(uint64_t id);
  Error commitTable(const sessionRecord& rec);
  // table.cc
  struct tableRun;
  void startTableCompaction(std::unique_ptr<compaction> c, bool noTrivial, int workers);
  int builderBudget() const;
  void startTableCompactions();
  void waitTableCompactions(size_t upTo);
  void endTableRun(tableRun* r);
  void stopTableCompactions();
  void tableRangeCompactionLevel(int level, std::optional<std::string_view> min,
                                 std::optional<std::string_view> max);
  void tableRangeCompaction(int level, const std::optional<std::string>& min,
                            const std::optional<std::string>& max);
  bool tableNeedCompaction();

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

  // The key spans of the table compactions in flight: the smallest and largest user key of
  // each one's inputs of both levels, and its source level. A memory table flushed while the
  // compactions are paused and whose keys meet a span goes no deeper than that span's source
  // level, so it can never overlap the outputs that compaction has yet to commit one level
  // down. Added by the table task before a compaction's thread starts and removed once that
  // compaction has ended; read by the memory-table-compaction task.
  struct tableSpan {
    uint64_t id;
    int level;
    std::string min, max;
  };
  util::Mutex spanMu_;
  std::vector<tableSpan> spans_ GUARDED_BY(spanMu_);
  uint64_t nextSpanId_ GUARDED_BY(spanMu_) = 0;

  // The pause of the table compactions in flight, and their bookkeeping (the coordinator's
  // only): one run per compaction in flight, the input levels they make busy, and the queue on
  // which each run's thread reports its end (never full: one slot per possible run).
  tablePause tpause_;
  struct tableRun {
    int level = 0;
    int builders = 1;  // the most sub-range builders it may run
    std::thread th;
    bool exited = false;  // the exit signal ended it; exitErr is what it carried
    Error exitErr;
  };
  std::vector<std::unique_ptr<tableRun>> runs_;
  int builders_ = 0;  // the sum of the runs' builders
  std::vector<bool> busy_;
  util::Chan<tableRun*> runDoneC_{static_cast<int>(kMaxTableCompactions)};
  // Compactions started while another was in flight, for tests.
  std::atomic<int> parallelStarts_{0};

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
