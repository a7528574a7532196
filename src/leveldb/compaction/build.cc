// One table compaction: the build of its output tables (resumable after a failed attempt), the
// key span published for flushes (C4), and the commit.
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

// Runs one table compaction's build as a transaction, resuming after the last finished output
// table on a retry.
class tableCompactionBuilder final : public compactionTransactInterface {
 public:
  tableCompactionBuilder(compactor* cp, compaction* c, sessionRecord* rec, cStatsStaging* stat1,
                         uint64_t minSeq, bool strict, int tableSize)
      : cp(cp),
        s(c->s),
        c(c),
        rec(rec),
        stat1(stat1),
        minSeq(minSeq),
        strict(strict),
        tableSize(tableSize) {}

  ~tableCompactionBuilder() override { cleanup(); }

  Error run(compactionTransactCounter& cnt) override {
    const iComparer& icmp = *s->icmp();
    const bool resumed = snapIter > 0;
    bool hasLastUkey = snapHasLastUkey;
    std::string lastUkey = snapLastUkey;  // an owned copy: iterator bytes move on
    uint64_t lastSeq = snapLastSeq;
    kerrCnt = snapKerrCnt;
    dropCnt = snapDropCnt;
    c->restore();

    struct onExit {
      tableCompactionBuilder* b;
      ~onExit() {
        b->cleanup();
        b->stat1->stopTimer();
      }
    } guard{this};
    stat1->startTimer();

    iterator::IteratorPtr it = c->newIterator();
    // A cut that shouldStopBefore asks for inside one user key's run of entries waits for the
    // next user key (C2). It must be kept until then: shouldStopBefore counts the grandparent
    // bytes from zero once it has asked, so it would not ask again for this table. Attempts
    // resume at a user-key boundary, where no request is pending.
    bool stopPending = false;
    int i = 0;
    for (bool ok = it->First(); ok; ok = it->Next(), i++) {
      cnt.incr();
      if (i < snapIter) continue;
      std::string_view key = it->Key();
      parsedIkey p = parseIkey(key);
      if (p.err) {
        if (strict) return p.err;
        kerrCnt++;
        hasLastUkey = false;
        lastUkey.clear();
        lastSeq = kMaxSequence;
      } else {
        if (!(resumed && i == snapIter) && c->shouldStopBefore(key)) stopPending = true;
        if (!hasLastUkey || icmp.uCompare(p.ukey, lastUkey) != 0) {
          // C2: a table ends only here, before the first entry of a new user key. A request
          // made while no table was open has nothing to cut: the next table starts counting
          // afresh either way.
          const bool shouldStop = stopPending;
          stopPending = false;
          if (tw && (shouldStop || needFlush())) {
            if (Error e = flush()) return e;
            c->save();
            snapHasLastUkey = hasLastUkey;
            snapLastUkey = lastUkey;
            snapLastSeq = lastSeq;
            snapIter = i;
            snapKerrCnt = kerrCnt;
            snapDropCnt = dropCnt;
          }
          hasLastUkey = true;
          lastUkey.assign(p.ukey.data(), p.ukey.size());
          lastSeq = kMaxSequence;
        }
        // C3.
        if (lastSeq <= minSeq ||
            (p.kt == kTypeDeletion && p.seq <= minSeq && c->baseLevelForKey(lastUkey))) {
          lastSeq = p.seq;
          dropCnt++;
          continue;
        }
        lastSeq = p.seq;
      }
      if (Error e = appendKV(key, it->Value())) return e;
    }
    if (Error e = it->GetError()) return e;
    if (tw && !tw->empty()) return flush();
    return Error();
  }

  Error revert() override {
    Error first;
    for (const atRecord& r : rec->addedTables) {
      cp->db_.logf("table@build revert @%llu", ull(r.num));
      Error e = s->getTableFile(r.num)->Remove();
      if (e && !first) first = e;
    }
    return first;
  }

  int kerrCnt = 0;
  int dropCnt = 0;

 private:
  Error appendKV(std::string_view key, std::string_view value) {
    if (!tw) {
      // Between two output tables: the place where a flush may pause this compaction.
      if (cp) cp->checkPauseOrClose();
      auto [w, err] = s->tops()->create();
      if (err) return err;
      tw = std::move(w);
    }
    return tw->append(key, value);
  }

  bool needFlush() const { return tw->bytesLen() >= static_cast<uint64_t>(tableSize); }

  Error flush() {
    int entries = tw->entries();
    auto [t, err] = tw->finish();
    if (err) return err;  // cleanup drops the writer
    tw.reset();
    rec->addTableFile(c->level + 1, *t);
    stat1->write += t->size;
    s->logf("table@build created L%d@%llu N·%d S·%s %s:%s", c->level + 1, ull(t->num()), entries,
            shortenb(static_cast<int64_t>(t->size)).c_str(), q(t->imin.String()).c_str(),
            q(t->imax.String()).c_str());
    return Error();
  }

  void cleanup() {
    if (tw) {
      tw->drop();
      tw.reset();
    }
  }

  compactor* cp;
  session* s;
  compaction* c;
  sessionRecord* rec;
  cStatsStaging* stat1;

  bool snapHasLastUkey = false;
  std::string snapLastUkey;
  uint64_t snapLastSeq = 0;
  int snapIter = 0;
  int snapKerrCnt = 0;
  int snapDropCnt = 0;

  uint64_t minSeq;
  bool strict;
  int tableSize;
  std::unique_ptr<tWriter> tw;
};

namespace {

// Commits a copy of rec, so that a retried commit starts from the same record.
Error commitCopy(session* s, const sessionRecord& rec) {
  sessionRecord r = rec;
  return s->commit(&r);
}

}  // namespace

// Publishes the key span of the compaction in progress for flushLevel (C4).
void compactor::setSpan(const compaction& c) {
  const iComparer& icmp = *db_.icmp();
  auto [min0, max0] = getRange(icmp, c.tables[0]);
  std::string umin(min0.ukey()), umax(max0.ukey());
  if (!c.tables[1].empty()) {
    auto [min1, max1] = getRange(icmp, c.tables[1]);
    if (icmp.uCompare(min1.ukey(), umin) < 0) umin.assign(min1.ukey());
    if (icmp.uCompare(max1.ukey(), umax) > 0) umax.assign(max1.ukey());
  }
  util::MutexLock l(spanMu_);
  spanOn_ = true;
  spanLevel_ = c.level;
  spanMin_ = std::move(umin);
  spanMax_ = std::move(umax);
}

void compactor::clearSpan() {
  util::MutexLock l(spanMu_);
  spanOn_ = false;
}

void compactor::tableCompaction(std::unique_ptr<compaction> c, bool noTrivial) {
  session* s = db_.sess();
  const int L = c->level;
  setSpan(*c);
  struct spanGuard {
    compactor* cp;
    ~spanGuard() { cp->clearSpan(); }
  } span{this};

  sessionRecord rec(s->o()->GetNumLevel());
  rec.addCompPtr(L, c->imax);

  if (!noTrivial && c->trivial()) {
    const tFilePtr& t = c->tables[0][0];
    db_.logf("table@move L%d@%llu -> L%d", L, ull(t->num()), L + 1);
    rec.delTable(L, t->num());
    rec.addTableFile(L + 1, *t);
    compactionTransactFn(
        "table@move", [&](compactionTransactCounter&) { return commitCopy(s, rec); }, nullptr,
        true);
    checkLevels();
    return;
  }

  cStatsStaging stats[2];
  for (int i = 0; i < 2; i++) {
    for (const tFilePtr& t : c->tables[i]) {
      stats[i].read += t->size;
      rec.delTable(L + i, t->num());
    }
  }
  const uint64_t sourceSize = stats[0].read + stats[1].read;
  const uint64_t minSeq = db_.snaps().minSeq();
  db_.logf("table@compaction L%d·%d -> L%d·%d S·%s Q·%llu", L,
           static_cast<int>(c->tables[0].size()), L + 1, static_cast<int>(c->tables[1].size()),
           shortenb(static_cast<int64_t>(sourceSize)).c_str(), ull(minSeq));

  tableCompactionBuilder b(this, c.get(), &rec, &stats[1], minSeq,
                           s->o()->GetStrict(opt::StrictCompaction),
                           s->o()->GetCompactionTableSize(L + 1));
  compactionTransact("table@build", b, true);

  compactionTransactFn(
      "table@commit",
      [&](compactionTransactCounter&) {
        stats[1].startTimer();
        Error e = commitCopy(s, rec);
        stats[1].stopTimer();
        return e;
      },
      nullptr, true);

  checkLevels();

  // Differences are signed: a compaction usually shrinks its data.
  int64_t dFiles =
      static_cast<int64_t>(rec.addedTables.size()) - static_cast<int64_t>(rec.deletedTables.size());
  int64_t dSize = static_cast<int64_t>(stats[1].write) - static_cast<int64_t>(sourceSize);
  db_.logf("table@compaction committed F%s S%s Ke·%d D·%d T·%s", sint(dFiles).c_str(),
           sshortenb(dSize).c_str(), b.kerrCnt, b.dropCnt,
           util::FormatDuration(stats[1].duration).c_str());

  stats_[L + 1].add(stats[0]);
  stats_[L + 1].add(stats[1]);
}

}  // namespace leveldb
