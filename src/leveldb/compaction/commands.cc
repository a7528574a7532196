// Commands to the compaction tasks (idle waits, ranges, triggers) and the range compaction
// behind DB::CompactRange (db/handle.cc).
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

compactor::compactor(dbCore& db, int levels) : db_(db), busy_(static_cast<size_t>(levels), false) {
  for (int i = 0; i < levels; i++) stats_.emplace_back();
}

Error compactor::compSend(util::Chan<cCmd>& q, cCmd cmd) {
  auto ackC = std::make_shared<util::Chan<Error>>(0);
  // Closed on return: a task answering after this call gave up sees its send fail.
  struct closeOnReturn {
    std::shared_ptr<util::Chan<Error>> c;
    ~closeOnReturn() { c->Close(); }
  } closer{ackC};
  cmd.ackC = ackC;

  waitResult sr =
      waitOr(&compErrC_, db_.closing(), [&](util::Select& sel) { sel.Send(q, std::move(cmd)); });
  if (!sr.done()) return sr.err;

  Error err;
  waitResult ar = waitOr(&compErrC_, db_.closing(), [&](util::Select& sel) {
    sel.Recv(*ackC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); });
  });
  return ar.done() ? err : ar.err;
}

Error compactor::compSendIdle(util::Chan<cCmd>& q) {
  cCmd cmd;
  cmd.kind = cCmd::cIdle;
  return compSend(q, std::move(cmd));
}

Error compactor::compSendRange(util::Chan<cCmd>& q, int level, std::optional<std::string> min,
                               std::optional<std::string> max) {
  cCmd cmd;
  cmd.kind = cCmd::cRange;
  cmd.level = level;
  cmd.min = std::move(min);
  cmd.max = std::move(max);
  return compSend(q, std::move(cmd));
}

void compactor::compSendTrigger(util::Chan<cCmd>& q) {
  cCmd cmd;
  cmd.kind = cCmd::cIdle;
  if (q.TrySend(std::move(cmd))) return;
  util::Chan<util::Token>* kick = &q == &mcompCmdC_   ? &mKick_
                                  : &q == &tcompCmdC_ ? &tKick_
                                                      : nullptr;
  if (kick) (void)kick->TrySend(util::Token{});
}

Error compactor::addTables(std::vector<std::shared_ptr<tFile>> tables, uint64_t seq) {
  auto ackC = std::make_shared<util::Chan<Error>>(0);
  // Closed on return: a task answering after this call gave up sees its send fail.
  struct closeOnReturn {
    std::shared_ptr<util::Chan<Error>> c;
    ~closeOnReturn() { c->Close(); }
  } closer{ackC};
  cCmd cmd;
  cmd.kind = cCmd::cAddTables;
  cmd.tables = std::move(tables);
  cmd.seq = seq;
  cmd.ackC = ackC;
  // Only a persistent error ends these waits, not a transient error of some other compaction,
  // which says nothing about this commit.
  waitResult sr = waitOr(&compPerErrC_, db_.closing(),
                         [&](util::Select& sel) { sel.Send(mcompCmdC_, std::move(cmd)); });
  if (!sr.done()) return sr.err;
  Error err;
  waitResult ar = waitOr(&compPerErrC_, db_.closing(), [&](util::Select& sel) {
    sel.Recv(*ackC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); });
  });
  return ar.done() ? err : ar.err;
}

// ---- CompactRange ----

Error compactor::compactRange(const util::Range& r) {
  if (Error e = db_.ok()) return e;
  // The memory table's keys of the range go into a table first.
  auto [frozen, ferr] = db_.writes().freezeIfOverlaps(r);
  if (ferr) return ferr;
  if (frozen) {
    if (Error e = compSendIdle(mcompCmdC_)) return e;
  }
  return compSendRange(tcompCmdC_, -1, r.Start, r.Limit);
}

}  // namespace leveldb
