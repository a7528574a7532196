// One table compaction: the build of its output tables (resumable after a failed attempt), the
// key spans published for flushes (C4), and the commit.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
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

// The key sub-range that one builder of a split compaction merges: the entries after `after`
// and up to `upTo` (internal keys; absent: unbounded). Each bound is the last internal key its
// user key can have, so a sub-range always holds whole user keys (C2 across sub-ranges).
struct subRange {
  std::optional<std::string> after, upTo;
};

// The last internal key of ukey: every entry of ukey sorts at or before it.
std::string lastIkeyOf(std::string_view ukey) {
  std::string k;
  appendIkey(&k, ukey, 0, kTypeDeletion);
  return k;
}

// Stops the builders of a split compaction before their next output table once the attempt is
// given up (the close came, or the attempt is over). The pause of the table compactions for a
// flush is not this gate's: every builder asks the compactor's own (tablePause) as well.
class subGate {
 public:
  bool pass() const { return !stopped_.load(std::memory_order_acquire); }
  void stop() { stopped_.store(true, std::memory_order_release); }
  // Not stopped, for the next attempt.
  void reset() { stopped_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> stopped_{false};
};

}  // namespace

// Runs one table compaction's build (or the build of one key sub-range of it) as a
// transaction, resuming after the last finished output table on a retry.
class tableCompactionBuilder final : public compactionTransactInterface {
 public:
  tableCompactionBuilder(compactor* cp, compaction* c, sessionRecord* rec, cStatsStaging* stat1,
                         uint64_t minSeq, bool strict, int tableSize, subRange range = {},
                         subGate* gate = nullptr)
      : cp(cp),
        s(c->s),
        c(c),
        rec(rec),
        stat1(stat1),
        range(std::move(range)),
        gate(gate),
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
    bool ok = range.after ? it->Seek(*range.after) : it->First();
    if (ok && range.after && icmp.Compare(it->Key(), *range.after) == 0) ok = it->Next();
    for (; ok; ok = it->Next(), i++) {
      std::string_view key = it->Key();
      if (range.upTo && icmp.Compare(key, *range.upTo) > 0) break;
      cnt.incr();
      if (i < snapIter) continue;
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
      // Between two output tables: the place where a flush pauses this compaction. A builder
      // of one sub-range runs on a thread without a transaction of its own, so it gives up
      // with an error that its coordinator turns into the exit signal.
      if (gate) {
        if (!gate->pass() || !cp->tpause_.pass()) return errCompactionTransactExiting();
      } else if (cp) {
        cp->passPauseOrClose();
      }
      auto [w, err] = s->tops()->create();
      if (err) return err;
      tw = std::move(w);
    }
    return tw->append(key, value);
  }

  // Asked at every new user key: the size check that need not wait for a table writer's
  // blocks in flight.
  bool needFlush() const { return tw->bytesLenAtLeast(static_cast<uint64_t>(tableSize)); }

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
  subRange range;
  subGate* gate;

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

// The build of a compaction split into key sub-ranges, one builder per sub-range, each on a
// thread of its own with its own copy of the plan (cursors, grandparent count) and its own
// output tables; one transaction over all of them. An attempt fails when any sub-range
// fails; a retry resumes every builder after its last finished table (C1), and the revert
// removes the tables of all of them. While the builders run, this compaction's thread waits
// for them; a flush's pause stops each before its next output table until the flush is
// committed (C4 holds as for one builder: the compaction's span is published for the whole
// build).
class splitCompactionBuild final : public compactionTransactInterface {
 public:
  splitCompactionBuild(compactor* cp, compaction* c, const std::vector<std::string>& cuts,
                       uint64_t minSeq, bool strict, int tableSize)
      : cp(cp) {
    const int levels = c->s->o()->GetNumLevel();
    for (size_t i = 0; i <= cuts.size(); i++) {
      subRange r;
      if (i > 0) r.after = lastIkeyOf(cuts[i - 1]);
      if (i < cuts.size()) r.upTo = lastIkeyOf(cuts[i]);
      auto p = std::make_unique<part>(levels);
      p->c = c->subCompaction();
      p->b = std::make_unique<tableCompactionBuilder>(cp, p->c.get(), &p->rec, &p->stat, minSeq,
                                                      strict, tableSize, std::move(r), &gate);
      parts.push_back(std::move(p));
    }
  }

  Error run(compactionTransactCounter& cnt) override {
    const size_t n = parts.size();
    gate.reset();
    util::Chan<size_t> doneC(static_cast<int>(n));
    std::vector<Error> errs(n);
    std::vector<compactionTransactCounter> cnts(n);
    // Stops and joins the builders on every way out, the exit signal included, before what
    // they use goes away.
    struct joiner {
      subGate& gate;
      std::vector<std::thread> threads;
      ~joiner() {
        gate.stop();
        for (std::thread& t : threads) t.join();
      }
    } j{gate, {}};
    size_t left = 0;
    for (size_t i = 0; i < n; i++) {
      // A sub-range finished by an earlier attempt keeps its tables and is not built again;
      // its progress still counts, so that the retry logic sees the attempt get as far.
      if (parts[i]->finished) {
        cnts[i] = parts[i]->finishedCnt;
        continue;
      }
      left++;
      j.threads.emplace_back([&, i] {
        errs[i] = parts[i]->b->run(cnts[i]);
        doneC.Send(i);
      });
    }
    while (left > 0) {
      // The close comes first: once it has begun (its flag is set before its broadcast), the
      // builders still running are stopped, also when others finished meanwhile and their
      // ends are ready beside the broadcast (a Select picks among ready cases at random).
      if (cp->db_.isClosed()) compactionExitTransact();
      bool done = false;
      bool closing = false;
      // Two outcomes: a builder ends, or the database closes. A flush's pause reaches the
      // builders through the compactor's pause, which the table task's coordinator takes.
      util::Select()
          .Recv(doneC,
                [&](std::optional<size_t> i) {
                  done = true;
                  if (!errs[*i]) {
                    parts[*i]->finished = true;
                    parts[*i]->finishedCnt = cnts[*i];
                  }
                })
          .Recv(cp->db_.closing(), [&] { closing = true; })
          .Wait();
      if (done) {
        left--;
      } else if (closing) {
        compactionExitTransact();
      }
    }
    for (const compactionTransactCounter& c : cnts) cnt.n += c.n;
    for (const Error& e : errs) {
      if (e) return e;
    }
    return Error();
  }

  Error revert() override {
    Error first;
    for (const std::unique_ptr<part>& p : parts) {
      Error e = p->b->revert();
      if (e && !first) first = e;
    }
    return first;
  }

  // After a successful build: the output tables of every sub-range, in key order, into rec;
  // their bytes into stat; the builders' counts.
  void collect(sessionRecord& rec, cStatsStaging& stat, int& kerrCnt, int& dropCnt) const {
    for (const std::unique_ptr<part>& p : parts) {
      for (const atRecord& r : p->rec.addedTables)
        rec.addTable(r.level, r.num, r.size, r.imin, r.imax);
      stat.write += p->stat.write;
      kerrCnt += p->b->kerrCnt;
      dropCnt += p->b->dropCnt;
    }
  }

 private:
  struct part {
    explicit part(int levels) : rec(levels) {}
    std::unique_ptr<compaction> c;
    sessionRecord rec;
    cStatsStaging stat;
    std::unique_ptr<tableCompactionBuilder> b;
    bool finished = false;  // an attempt built the whole sub-range
    compactionTransactCounter finishedCnt;
  };

  compactor* cp;
  subGate gate;
  std::vector<std::unique_ptr<part>> parts;
};

namespace {

// The user keys after which a build over the inputs of c is cut into sub-ranges for up to
// `workers` threads: the largest user keys of tables of level L+1, chosen so that the
// sub-ranges get about equal shares of that level's bytes (the level-L inputs spread over the
// same keys). None when the compaction is not worth splitting: a single worker, or fewer than
// two tables of level L+1 to cut between.
std::vector<std::string> subRangeCuts(const compaction& c, int workers) {
  std::vector<std::string> cuts;
  const tFiles& t1 = c.tables[1];
  const size_t parts = std::min(static_cast<size_t>(std::max(workers, 1)), t1.size());
  if (parts < 2) return cuts;
  const uint64_t total = tFilesSize(t1);
  uint64_t acc = 0;
  for (size_t j = 0; j + 1 < t1.size() && cuts.size() + 1 < parts; j++) {
    acc += t1[j]->size;
    if (acc * parts >= total * (cuts.size() + 1)) cuts.emplace_back(t1[j]->imax.ukey());
  }
  return cuts;
}

}  // namespace

// Commits a copy of rec, so that a retried commit starts from the same record; one attempt,
// never while the table compactions are paused for a flush (C4).
Error compactor::commitTable(const sessionRecord& rec) {
  tpause_.enterCommit();
  struct leave {
    tablePause& p;
    ~leave() { p.leaveCommit(); }
  } left{tpause_};
  sessionRecord r = rec;
  return db_.sess()->commit(&r);
}

// Publishes the key span of a compaction about to start for flushLevel (C4); the id removes it.
uint64_t compactor::addSpan(const compaction& c) {
  const iComparer& icmp = *db_.icmp();
  auto [min0, max0] = getRange(icmp, c.tables[0]);
  std::string umin(min0.ukey()), umax(max0.ukey());
  if (!c.tables[1].empty()) {
    auto [min1, max1] = getRange(icmp, c.tables[1]);
    if (icmp.uCompare(min1.ukey(), umin) < 0) umin.assign(min1.ukey());
    if (icmp.uCompare(max1.ukey(), umax) > 0) umax.assign(max1.ukey());
  }
  util::MutexLock l(spanMu_);
  uint64_t id = nextSpanId_++;
  spans_.push_back(tableSpan{id, c.level, std::move(umin), std::move(umax)});
  return id;
}

void compactor::removeSpan(uint64_t id) {
  util::MutexLock l(spanMu_);
  for (auto it = spans_.begin(); it != spans_.end(); ++it) {
    if (it->id == id) {
      spans_.erase(it);
      return;
    }
  }
}

void compactor::tableCompaction(std::unique_ptr<compaction> c, bool noTrivial, int workers) {
  session* s = db_.sess();
  const int L = c->level;

  sessionRecord rec(s->o()->GetNumLevel());
  rec.addCompPtr(L, c->imax);

  if (!noTrivial && c->trivial()) {
    const tFilePtr& t = c->tables[0][0];
    db_.logf("table@move L%d@%llu -> L%d", L, ull(t->num()), L + 1);
    rec.delTable(L, t->num());
    rec.addTableFile(L + 1, *t);
    compactionTransactFn(
        "table@move", [&](compactionTransactCounter&) { return commitTable(rec); }, nullptr);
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

  const bool strict = s->o()->GetStrict(opt::StrictCompaction);
  const int tableSize = s->o()->GetCompactionTableSize(L + 1);
  int kerrCnt = 0, dropCnt = 0;
  if (std::vector<std::string> cuts = subRangeCuts(*c, workers); !cuts.empty()) {
    db_.logf("table@compaction split S·%d", static_cast<int>(cuts.size() + 1));
    splitCompactionBuild b(this, c.get(), cuts, minSeq, strict, tableSize);
    stats[1].startTimer();
    compactionTransact("table@build", b);
    stats[1].stopTimer();
    b.collect(rec, stats[1], kerrCnt, dropCnt);
  } else {
    tableCompactionBuilder b(this, c.get(), &rec, &stats[1], minSeq, strict, tableSize);
    compactionTransact("table@build", b);
    kerrCnt = b.kerrCnt;
    dropCnt = b.dropCnt;
  }

  compactionTransactFn(
      "table@commit",
      [&](compactionTransactCounter&) {
        stats[1].startTimer();
        Error e = commitTable(rec);
        stats[1].stopTimer();
        return e;
      },
      nullptr);

  checkLevels();

  // Differences are signed: a compaction usually shrinks its data.
  int64_t dFiles =
      static_cast<int64_t>(rec.addedTables.size()) - static_cast<int64_t>(rec.deletedTables.size());
  int64_t dSize = static_cast<int64_t>(stats[1].write) - static_cast<int64_t>(sourceSize);
  db_.logf("table@compaction committed F%s S%s Ke·%d D·%d T·%s", sint(dFiles).c_str(),
           sshortenb(dSize).c_str(), kerrCnt, dropCnt,
           util::FormatDuration(stats[1].duration).c_str());

  stats_[L + 1].add(stats[0]);
  stats_[L + 1].add(stats[1]);
}

}  // namespace leveldb
