// The table-compaction task: the coordinator of the table compactions in flight (each on a
// thread of its own), automatic compactions, range compactions level by level, idle waits and
// pause requests.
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

// Compacts the tables of one level that meet [min, max] into the next level, repeating until
// none of those that were there at the start is left. Tables that flushes add meanwhile are
// taken when they come first in key order, else left to the automatic compactions, so this
// ends.
void compactor::tableRangeCompactionLevel(int level, optKey min, optKey max) {
  session* s = db_.sess();
  const iComparer& icmp = *db_.icmp();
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
    // Alone: the whole budget of sub-range builders.
    startTableCompaction(std::move(c), true, db_.opts().GetCompactionWorkers());
    waitTableCompactions(0);
  }
}

void compactor::tableRangeCompaction(int level, const std::optional<std::string>& min,
                                     const std::optional<std::string>& max) {
  db_.logf("table@compaction range L%d %s:%s", level, q(min ? *min : "").c_str(),
           q(max ? *max : "").c_str());
  optKey umin = min ? optKey(*min) : std::nullopt;
  optKey umax = max ? optKey(*max) : std::nullopt;
  // A range compaction runs alone: its levels are then free, and it ends after everything
  // that was in flight when it was asked for.
  waitTableCompactions(0);
  if (level >= 0) {
    tableRangeCompactionLevel(level, umin, umax);
    return;
  }
  int m = 1;
  {
    version* v = db_.sess()->version();
    for (int n = 1; n < static_cast<int>(v->tables.size()); n++) {
      if (tFilesOverlaps(*db_.icmp(), v->tables[n], umin, umax, false)) m = n;
    }
    v->release();
  }
  for (int l = 0; l < m; l++) tableRangeCompactionLevel(l, umin, umax);
}

bool compactor::tableNeedCompaction() {
  version* v = db_.sess()->version();
  bool need = v->needCompaction();
  v->release();
  return need;
}

// ---- The compactions in flight ----

// Starts c on a thread of its own with up to `workers` sub-range builders: its levels become
// busy and its span is published before the thread runs, so that a pause taken from now on
// covers it.
void compactor::startTableCompaction(std::unique_ptr<compaction> c, bool noTrivial, int workers) {
  const int L = c->level;
  if (!runs_.empty()) {
    parallelStarts_.fetch_add(1, std::memory_order_relaxed);
    std::string beside;
    for (const std::unique_ptr<tableRun>& r : runs_) beside += util::Sprintf(" L%d", r->level);
    db_.logf("table@compaction parallel L%d beside%s", L, beside.c_str());
  }
  busy_[static_cast<size_t>(L)] = true;
  busy_[static_cast<size_t>(L) + 1] = true;
  const uint64_t span = addSpan(*c);
  auto run = std::make_unique<tableRun>();
  tableRun* r = run.get();
  r->level = L;
  // A compaction is cut between tables of level L+1 only.
  r->builders = static_cast<int>(std::min(static_cast<size_t>(std::max(workers, 1)),
                                          std::max<size_t>(c->tables[1].size(), 1)));
  builders_ += r->builders;
  runs_.push_back(std::move(run));
  r->th =
      std::thread([this, r, span, noTrivial, workers = r->builders, c = std::move(c)]() mutable {
        try {
          tableCompaction(std::move(c), noTrivial, workers);
        } catch (const compactionExit& x) {
          r->exited = true;
          r->exitErr = x.err;
        }
        removeSpan(span);
        // Never blocks: the queue has a slot for every run that can be in flight.
        runDoneC_.Send(r);
      });
}

// The sub-range builders that all compactions in flight may run together.
int compactor::builderBudget() const { return std::max(db_.opts().GetCompactionWorkers(), 2); }

// Starts automatic compactions on free levels while there is room in the number of
// compactions and in the budget of builders.
void compactor::startTableCompactions() {
  const int budget = builderBudget();
  const int workers = db_.opts().GetCompactionWorkers();
  while (runs_.size() < kMaxTableCompactions && builders_ < budget) {
    std::unique_ptr<compaction> c = pickCompaction(db_.sess(), &busy_);
    if (!c) return;
    int allowed = budget - builders_;
    // A deeper compaction that finds the budget whole leaves one builder to level 0.
    if (c->level > 0 && builders_ == 0) allowed = budget - 1;
    startTableCompaction(std::move(c), false, std::min(allowed, workers));
  }
}

// Joins the thread of a run that has reported its end and frees its levels; raises the exit
// signal the run ended with.
void compactor::endTableRun(tableRun* r) {
  r->th.join();
  busy_[static_cast<size_t>(r->level)] = false;
  busy_[static_cast<size_t>(r->level) + 1] = false;
  builders_ -= r->builders;
  const bool exited = r->exited;
  const Error err = r->exitErr;
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (it->get() == r) {
      runs_.erase(it);
      break;
    }
  }
  if (exited) compactionExitTransact(err);
}

// Waits until at most upTo compactions are in flight, taking the pause requests of flushes
// meanwhile. Raises the exit signal when the database closes first or a run ended by it.
void compactor::waitTableCompactions(size_t upTo) {
  while (runs_.size() > upTo) {
    tableRun* done = nullptr;
    bool closing = false;
    std::shared_ptr<util::Chan<util::Token>> resumeC;
    // Three outcomes: a run ends, a flush asks for a pause, or the database closes.
    util::Select()
        .Recv(runDoneC_, [&](std::optional<tableRun*> r) { done = r ? *r : nullptr; })
        .Recv(tcompPauseC_,
              [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> r) {
                if (r) resumeC = std::move(*r);
              })
        .Recv(db_.closing(), [&] { closing = true; })
        .Wait();
    if (closing) compactionExitTransact();
    if (resumeC) takePause(resumeC);
    if (done) endTableRun(done);
  }
}

// The task's way out: builders give up before their next output table (their compactions
// revert, C1), commits in progress finish, and every thread is joined.
void compactor::stopTableCompactions() {
  tpause_.stop();
  for (const std::unique_ptr<tableRun>& r : runs_) r->th.join();
  runs_.clear();
  builders_ = 0;
  while (runDoneC_.TryRecv()) {
  }
  std::fill(busy_.begin(), busy_.end(), false);
}

// ---- The task ----

void compactor::tCompaction() {
  std::vector<cCmd> waitQ;
  std::optional<cCmd> held;
  Error exitErr;
  try {
    for (;;) {
      startTableCompactions();
      std::optional<cCmd> cmd;
      std::shared_ptr<util::Chan<util::Token>> resumeC;
      tableRun* done = nullptr;
      bool closing = false;
      // The task's command wait, not a waitOr: commands, pause requests, the ends of runs and
      // kicks are all work, and a persistent error ends no wait here.
      util::Select sel;
      sel.Recv(tcompCmdC_, [&](std::optional<cCmd> c) { cmd = std::move(c); })
          .Recv(tcompPauseC_,
                [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> r) {
                  if (r) resumeC = std::move(*r);
                })
          .Recv(runs_.empty() ? nullptr : &runDoneC_,
                [&](std::optional<tableRun*> r) { done = r ? *r : nullptr; })
          .Recv(tKick_)
          .Recv(db_.closing(), [&] { closing = true; });
      if (runs_.empty()) {
        if (tableNeedCompaction()) {
          // Needed, yet nothing could be picked: poll again.
          sel.Default();
        } else {
          for (const cCmd& w : waitQ) w.ack(Error());
          waitQ.clear();
        }
      }
      sel.Wait();
      if (closing) break;
      if (resumeC) {
        takePause(resumeC);
        continue;
      }
      if (done) {
        endTableRun(done);
        continue;
      }
      if (cmd) {
        held = std::move(cmd);
        switch (held->kind) {
          case cCmd::cIdle:
            waitQ.push_back(std::move(*held));
            break;
          case cCmd::cRange:
            tableRangeCompaction(held->level, held->min, held->max);
            held->ack(Error());
            break;
          default:
            util::Fatal("leveldb: unknown command");
        }
        held.reset();
      }
    }
  } catch (const compactionExit& x) {
    exitErr = x.err;
  }
  stopTableCompactions();
  if (!exitErr) exitErr = ErrClosed();
  for (const cCmd& w : waitQ) w.ack(exitErr);
  if (held) held->ack(exitErr);
}

}  // namespace leveldb
