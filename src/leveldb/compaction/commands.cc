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

namespace {

Error compSend(dbCore& db, util::Chan<cCmd>& q, cCmd cmd) {
  auto ackC = std::make_shared<util::Chan<Error>>(0);
  // Closed on return: a task answering after this call gave up sees its send fail.
  struct closeOnReturn {
    std::shared_ptr<util::Chan<Error>> c;
    ~closeOnReturn() { c->Close(); }
  } closer{ackC};
  cmd.ackC = ackC;

  waitResult sr =
      waitOr(&db.compErrC, db.closeC, [&](util::Select& sel) { sel.Send(q, std::move(cmd)); });
  if (!sr.done()) return sr.err;

  Error err;
  waitResult ar = waitOr(&db.compErrC, db.closeC, [&](util::Select& sel) {
    sel.Recv(*ackC, [&](std::optional<Error> e) { err = e ? *e : ErrClosed(); });
  });
  return ar.done() ? err : ar.err;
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

// ---- CompactRange ----

Error compactRange(dbCore& db, const util::Range& r) {
  if (Error e = db.ok()) return e;
  // The memory table's keys of the range go into a table first.
  auto [frozen, ferr] = db.w.freezeIfOverlaps(r);
  if (ferr) return ferr;
  if (frozen) {
    if (Error e = compSendIdle(db, db.mcompCmdC)) return e;
  }
  return compSendRange(db, db.tcompCmdC, -1, r.Start, r.Limit);
}

}  // namespace leveldb
