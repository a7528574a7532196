// The table-compaction task: automatic compactions, range compactions level by level, idle
// waits and pause requests.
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
    tableCompaction(std::move(c), true);
  }
}

void compactor::tableRangeCompaction(int level, const std::optional<std::string>& min,
                                     const std::optional<std::string>& max) {
  db_.logf("table@compaction range L%d %s:%s", level, q(min ? *min : "").c_str(),
           q(max ? *max : "").c_str());
  optKey umin = min ? optKey(*min) : std::nullopt;
  optKey umax = max ? optKey(*max) : std::nullopt;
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

void compactor::tableAutoCompaction() {
  if (std::unique_ptr<compaction> c = pickCompaction(db_.sess())) {
    tableCompaction(std::move(c), false);
  }
}

// ---- The task ----

void compactor::tCompaction() {
  std::vector<cCmd> waitQ;
  std::optional<cCmd> held;
  Error exitErr;
  try {
    for (;;) {
      std::optional<cCmd> cmd;
      std::shared_ptr<util::Chan<util::Token>> resumeC;
      bool closing = false;
      // The task's command wait, not a waitOr: commands, pause requests and kicks are all work,
      // the Default case polls for a needed compaction, and a persistent error ends no wait here.
      util::Select sel;
      sel.Recv(tcompCmdC_, [&](std::optional<cCmd> c) { cmd = std::move(c); })
          .Recv(tcompPauseC_,
                [&](std::optional<std::shared_ptr<util::Chan<util::Token>>> r) {
                  if (r) resumeC = std::move(*r);
                })
          .Recv(tKick_)
          .Recv(db_.closing(), [&] { closing = true; });
      if (tableNeedCompaction()) {
        sel.Default();
      } else {
        for (const cCmd& w : waitQ) w.ack(Error());
        waitQ.clear();
      }
      sel.Wait();
      if (closing) break;
      if (resumeC) {
        pauseCompaction(resumeC);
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
      tableAutoCompaction();
    }
  } catch (const compactionExit& x) {
    exitErr = x.err;
  }
  if (!exitErr) exitErr = ErrClosed();
  for (const cCmd& w : waitQ) w.ack(exitErr);
  if (held) held->ack(exitErr);
}

}  // namespace leveldb
