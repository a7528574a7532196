// The write path: group commit, flow control, memory-table rotation and the journal.
//
// A writer first tries to hand its batch to the writer that holds the write lock (possible
// only while that holder is collecting batches) or to take the lock itself. The holder:
//   1. applies level-0 flow control and makes room in the memory table (`flush`);
//   2. copies its batch into its own batch `wbatch_` and merges waiting writers' batches into it
//      while the merged size stays within the merge limit (a caller's batch is never changed);
//   3. writes the merged batch to the journal as one record, inserts it into the memory table
//      and only then advances `seq`;
//   4. passes the lock to a writer whose batch did not fit, or releases it, and then sends
//      every merged writer the result. Each handed-over batch carries its writer's own reply
//      queue (capacity 1), so a result always reaches the writers of that very write, even
//      while the next holder is already writing, and answering never waits for a merged
//      writer to wake up.
// Large batches (128 KiB and more) are written by the journal-writer task while the holder
// inserts them into the memory table; a failed journal write reverts the insertion.
// A failed journal write or sync retires the journal (its memory table is frozen and flushed,
// a fresh journal takes the next batch), and a journal switch syncs the old journal, so that a
// synced write in the new one also covers the writes acknowledged before it.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/clock.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

namespace {

constexpr int64_t kMergeSmall = 128 << 10;  // batches below this are merged generously
constexpr int64_t kMergeLarge = 1 << 20;    // the merge limit above a large batch

}  // namespace

// ---- Memory-table rotation ----

Result<memDB*> writer::newMem(int64_t n) {
  uint64_t num = core_.sess()->allocFileNum();
  storage::FilePtr file = core_.sess()->getJournalFile(num);
  auto [w, err] = file->Create();
  if (err) {
    core_.sess()->reuseFileNum(num);
    return {nullptr, err};
  }
  std::unique_ptr<memdb::DB> mdb = mems_.mpoolGet(n);

  // A later synced write into the new journal must make the old journal's records durable
  // too, so they are synced now (outside the slot's mutex: readers need not wait for the disk). A
  // journal that failed is not trusted even when this sync passes: its records become durable in
  // the table its memory table is flushed into, and synced writes wait for that.
  bool unsynced = false;
  if (journal_) {
    unsynced = journalFailed_ || (journalDirty_ && journalWriter_->Sync());
  }

  // A frozen table still there is a bug: checked before the journal switch, as install would.
  if (mems_.hasFrozenMem()) util::Fatal("still has frozen mem");
  if (!journal_) {
    journal_ = std::make_unique<journal::Writer>(w.get());
  } else {
    // Finishes the old journal; its file stays until its memory table is in a table.
    (void)journal_->Reset(w.get());
    (void)journalWriter_->Close();
  }
  journalDirty_ = false;
  journalFailed_ = false;
  journalWriter_ = std::move(w);
#ifndef NDEBUG
  // The frozen table's sequence number only grows; the new journal's number was handed out by
  // the session, so the next file number is above it.
  if (lastSeq() < mems_.frozenSeq()) {
    util::Fatalf("BUG: sequence number %llu below the previous frozen one %llu",
                 static_cast<unsigned long long>(lastSeq()),
                 static_cast<unsigned long long>(mems_.frozenSeq()));
  }
  if (num >= core_.sess()->nextFileNum()) {
    util::Fatalf("BUG: journal @%llu not below the next file number %llu",
                 static_cast<unsigned long long>(num),
                 static_cast<unsigned long long>(core_.sess()->nextFileNum()));
  }
#endif
  return {mems_.install(std::move(mdb), file, lastSeq(), unsynced), Error()};
}

Result<memDB*> writer::rotateMem(int64_t n) {
  // Any frozen table must be written and dropped before a new one can freeze.
  if (Error e = core_.compactions().waitFlushed()) return {nullptr, e};
  // The idle answer may come from a task that stopped for the close: freeze nothing then.
  if (Error e = core_.ok()) return {nullptr, e};
  auto r = newMem(n);
  if (r.err) return r;
  core_.compactions().kickFlush();
  return r;
}

writer::flushResult writer::flush(int64_t n) {
  // The clock is read only once a delay begins: the common pass through here takes no time.
  std::chrono::steady_clock::time_point start;
  bool delayed = false;
  auto delay = [&] {
    if (!delayed) start = std::chrono::steady_clock::now();
    delayed = true;
  };
  bool waited = false;
  flushResult res;
  for (;;) {
    version* v = core_.sess()->version();
    int l0 = v->tLen(0);
    v->release();
    memDB* m = mems_.getEffectiveMem();
    int64_t free = static_cast<int64_t>(m->mdb->Free());
    if (l0 >= slowdownTrigger_ && !delayed) {
      delay();
      m->decref();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (free >= n) {
      res = {m, free, Error()};
      break;
    }
    // Wait once for the table compaction; a second pass goes on to rotate, so a pause trigger
    // that the compaction does not work down cannot hold the write lock forever.
    if (l0 >= pauseTrigger_ && !waited) {
      delay();
      waited = true;
      m->decref();
      if (Error e = core_.compactions().waitTableIdle()) {
        res.err = e;
        break;
      }
      continue;
    }
    if (m->mdb->Len() == 0) {
      // An empty table may grow past its arena.
      res = {m, n, Error()};
      break;
    }
    m->decref();
    auto r = rotateMem(n);
    if (r.err) {
      res.err = r.err;
      break;
    }
    res = {r.value, static_cast<int64_t>(r.value->mdb->Free()), Error()};
    break;
  }
  if (delayed) {
    auto took = std::chrono::steady_clock::now() - start;
    delay_ += took;
    delayN_++;
    delayTotalNs_.fetch_add(std::chrono::nanoseconds(took).count(), std::memory_order_relaxed);
    delayTotalN_.fetch_add(1, std::memory_order_relaxed);
  } else if (delayN_ > 0) {
    core_.logf("db@write was delayed N·%d T·%s", delayN_, util::FormatDuration(delay_).c_str());
    delay_ = std::chrono::nanoseconds(0);
    delayN_ = 0;
  }
  return res;
}

// ---- Journal ----

Error writer::writeJournal(std::string_view data, bool sync) {
  journalDirty_ = true;
  // The lambda runs here, on the holder's behalf (the analysis does not follow it in).
  Error err = [&]() REQUIRES(lock_) {
    auto [w, nerr] = journal_->Next();
    if (nerr) return nerr;
    if (auto r = w.Write(data); r.err) return r.err;
    if (Error e = journal_->Flush()) return e;
    if (sync) return journalWriter_->Sync();
    return Error();
  }();
  if (err) {
    journalFailed_ = true;
  } else if (sync) {
    journalDirty_ = false;
  }
  return err;
}

void writer::retireJournal() {
  auto r = rotateMem(0);
  if (!r.err) r.value->decref();
}

void writer::jWriter() {
  for (;;) {
    std::optional<journalReq> req;
    waitResult r = waitOr(nullptr, core_.closing(), [&](util::Select& sel) {
      sel.Recv(journalC_, [&](std::optional<journalReq> q) { req = q; });
    });
    if (r.closed) return;
    if (!req) continue;
    // The holder waits for this answer whatever happens, so it is always sent. It keeps the
    // write lock while it waits: this write is done on its behalf.
    lock_.AssertHeld();
    journalAckC_.Send(writeJournal(req->data, req->sync));
  }
}

// ---- Writes ----

Error writer::writeLocked(const Batch* b, bool sync, std::optional<writeReq>* unmerged,
                          std::vector<writeReq>* merged) {
  if (journalFailed_) {
    // The retirement after the failure did not get through: switch journals before writing.
    auto r = rotateMem(0);
    if (r.err) return r.err;
    r.value->decref();
  }
  flushResult fr = flush(b->size());
  if (fr.err) return fr.err;
  struct unref {
    memDB* m;
    ~unref() { m->decref(); }
  } u{fr.mem};

  int64_t m = b->size() > kMergeSmall ? kMergeLarge : b->size() + kMergeSmall;
  m = std::min(m, fr.free);

  Batch& wb = wbatch_;
  // The merge buffer does not keep the memory of a huge batch once it is written (on every
  // way out): the memory table holds its records, and their flush needs room of its own.
  struct shrink {
    Batch& b;
    void now() {
      // A swap, not an assignment: a moved-in empty string would keep the old buffer.
      Batch empty;
      if (b.size() > 2 * kMergeLarge) std::swap(b, empty);
    }
    ~shrink() { now(); }
  } shrinkAfter{wb};
  wb.Reset();
  wb.append(*b);
  bool wsync = sync || b->sync;
  while (!wsync && wb.size() < m) {
    std::optional<writeReq> nb = writeC_.TryRecv();
    if (!nb) break;
    if (wb.size() + nb->b->size() > m) {
      *unmerged = nb;
      break;
    }
    wb.append(*nb->b);
    wsync = wsync || nb->sync || nb->b->sync;
    merged->push_back(*nb);
  }
  wb.sync = wsync;
  uint64_t n = static_cast<uint64_t>(wb.Len());
  // The records take seq + 1 .. seq + n; none may pass the largest number a key can carry.
  // Checked before the journal, so nothing of such a write is stored.
  if (n > kMaxSequence - lastSeq()) return ErrSeqExhausted();
  if (wsync && mems_.frozenUnsynced()) {
    // The frozen journal's records may not be durable: this write may be acknowledged only
    // once they are, in the table the memory-table compaction writes.
    if (Error e = core_.compactions().waitFlushed()) return e;
    if (Error e = core_.ok()) return e;
  }
  wb.seq = lastSeq() + 1;
  std::string_view data = wb.encode();

  if (wb.size() < kMergeSmall) {
    if (Error e = writeJournal(data, wsync)) {
      // The record may have reached the file in part: its numbers are used up.
      addSeq(n);
      retireJournal();
      return e;
    }
    if (Error e = wb.memReplay(fr.mem->mdb.get())) {
      util::Fatalf("leveldb: memReplay of an own batch: %s", e.Text().c_str());
    }
  } else {
    waitResult hr =
        waitOr(&core_.compactions().persistentErr(), core_.closing(), [&](util::Select& sel) {
          sel.Send(journalC_, journalReq{data, wsync});
        });
    if (!hr.done()) return hr.err;
    if (Error e = wb.memReplay(fr.mem->mdb.get())) {
      util::Fatalf("leveldb: memReplay of an own batch: %s", e.Text().c_str());
    }
    // The task answers every batch it took, also while the database closes.
    std::optional<Error> je = journalAckC_.Recv();
    if (je && *je) {
      if (Error e = wb.revertMemReplay(fr.mem->mdb.get())) {
        util::Fatalf("leveldb: revertMemReplay of an own batch: %s", e.Text().c_str());
      }
      addSeq(n);
      retireJournal();
      return *je;
    }
  }
  addSeq(n);

  const int64_t written = wb.size();
  shrinkAfter.now();  // before the rotation starts the flush of the memory table
  if (written >= fr.free) {
    auto r = rotateMem(0);
    if (!r.err) r.value->decref();
  }
  return Error();
}

Error writer::write(const Batch* b, const opt::WriteOptions* wo) {
  if (Error e = core_.ok()) return e;
  if (!b || b->Len() == 0) return Error();
  bool sync = opt::Or(wo).GetSync();

  // A lone writer finds the lock free: it takes it at once, without the select and without a
  // reply queue, which only a writer that may hand its batch over needs. The lock cannot be
  // free while a persistent error holds it, and a close that comes after the check above finds
  // this write as it would find one that won the lock in the select.
  if (!lock_.queue().TrySend(util::Token{})) {
    util::Chan<writeReply> reply(1);
    waitResult wr =
        waitOr(&core_.compactions().persistentErr(), core_.closing(), [&](util::Select& sel) {
          sel.Send(writeC_, writeReq{b, sync, &reply}).Send(lock_.queue(), util::Token{});
        });
    if (!wr.done()) return wr.err;
    if (wr.fired == 0) {
      // The holder that took the batch always answers, whatever happens meanwhile.
      std::optional<writeReply> r = reply.Recv();
      if (r->merged) return r->err;
      // Not merged: the lock was passed to this writer.
    }
  }

  // This writer holds the lock: it took it in the wait, or the holder passed it on.
  lock_.AssertHeld();
  std::optional<writeReq> unmerged;
  std::vector<writeReq> merged;
  Error werr = writeLocked(b, sync, &unmerged, &merged);
  // The lock moves on first, so that the next holder starts while this one wakes the merged
  // writers; each of them gets the result of this very write on its own reply queue.
  if (unmerged) {
    lock_.PassOn();
    unmerged->reply->Send(writeReply{false, Error()});  // that writer holds the lock now
  } else {
    lock_.Release();
  }
  for (const writeReq& r : merged) r.reply->Send(writeReply{true, werr});
  return werr;
}

bool isMemOverlaps(const iComparer& icmp, const memdb::DB& m, std::optional<std::string_view> min,
                   std::optional<std::string_view> max) {
  iterator::IteratorPtr it = m.NewIterator(std::nullopt);
  bool ok = true;
  if (max) ok = it->First() && icmp.uCompare(*max, iKey::ukeyOf(it->Key())) >= 0;
  if (ok && min) ok = it->Last() && icmp.uCompare(*min, iKey::ukeyOf(it->Key())) <= 0;
  it->Release();
  return ok;
}

Error writer::syncJournal() {
  waitResult lr = waitOr(&core_.compactions().persistentErr(), core_.closing(),
                         [&](util::Select& sel) { sel.Send(lock_.queue(), util::Token{}); });
  if (!lr.done()) return lr.err;
  lock_.AssertHeld();
  Error e;
  if (journalFailed_) {
    retireJournal();
  } else if (journalDirty_) {
    e = journalWriter_->Sync();
    if (e) {
      journalFailed_ = true;
      retireJournal();
    } else {
      journalDirty_ = false;
    }
  }
  lock_.Release();
  return e;
}

Result<bool> writer::freezeIfOverlaps(const util::Range& r) {
  std::optional<std::string_view> umin, umax;
  if (r.Start) umin = *r.Start;
  if (r.Limit) umax = *r.Limit;
  return freezeWhen(
      [&](const memdb::DB& m) { return isMemOverlaps(*core_.icmp(), m, umin, umax); });
}

Result<bool> writer::freezeIfNotEmpty() {
  return freezeWhen([](const memdb::DB& m) { return m.Len() > 0; });
}

Result<bool> writer::freezeWhen(const std::function<bool(const memdb::DB&)>& want) {
  waitResult lr = waitOr(&core_.compactions().persistentErr(), core_.closing(),
                         [&](util::Select& sel) { sel.Send(lock_.queue(), util::Token{}); });
  if (!lr.done()) return {false, lr.err};
  lock_.AssertHeld();
  memDB* mem = mems_.getEffectiveMem();
  Result<bool> res{false, Error()};
  if (want(*mem->mdb)) {
    auto [nm, rerr] = rotateMem(0);
    if (rerr) {
      res.err = rerr;
    } else {
      nm->decref();
      res.value = true;
    }
  }
  mem->decref();
  lock_.Release();
  return res;
}

Error writer::addOutside(uint64_t n, const std::function<Error(uint64_t first)>& add) {
  waitResult lr = waitOr(&core_.compactions().persistentErr(), core_.closing(),
                         [&](util::Select& sel) { sel.Send(lock_.queue(), util::Token{}); });
  if (!lr.done()) return lr.err;
  lock_.AssertHeld();
  const Error err = addOutsideLocked(n, add);
  lock_.Release();
  return err;
}

Error writer::addOutsideLocked(uint64_t n, const std::function<Error(uint64_t first)>& add) {
  memDB* mem = mems_.getEffectiveMem();
  const bool holds = mem->mdb->Len() > 0;
  mem->decref();
  if (holds || journalFailed_) {
    auto r = rotateMem(0);
    if (r.err) return r.err;
    r.value->decref();
  }
  // A memory table frozen before (by this rotation or an earlier one) must be in a table first.
  if (mems_.hasFrozenMem()) {
    if (Error e = core_.compactions().waitFlushed()) return e;
    if (Error e = core_.ok()) return e;
  }
  if (n == 0 || n > kMaxSequence - lastSeq()) return ErrSeqExhausted();
  const Error err = add(lastSeq() + 1);
  addSeq(n);
  return err;
}

// ---- Open and close ----

Error writer::startJournal() {
  // Nothing else runs yet; the lock is taken because newMem and the journal belong to its
  // holder.
  writeLockScope wl(lock_);
  auto [m, merr] = newMem(0);
  if (merr) return merr;
  m->decref();
  return Error();
}

void writer::abandonJournal() {
  writeLockScope wl(lock_);
  if (journal_) {
    (void)journal_->Close();
    (void)journalWriter_->Close();
  }
}

Error writer::closeJournal() {
  // Wait for a writer still inside its critical section, and keep the lock for good.
  lock_.Acquire();
  Error err;
  if (journal_) {
    (void)journal_->Close();
    // What the memory table holds stays only in this journal: make it durable.
    if (journalDirty_) err = journalWriter_->Sync();
    (void)journalWriter_->Close();
  }
  if (delayN_ > 0) {
    core_.logf("db@write was delayed N·%d T·%s", delayN_, util::FormatDuration(delay_).c_str());
  }
  lock_.Keep();
  return err;
}

void writer::dropJournal() {
  // Every task was joined and the handle is gone: no thread can hold the lock any more.
  lock_.AssertHeld();
  journal_.reset();
  journalWriter_.reset();
}

// ---- The handle's write operations ----

Error DB::Write(const Batch* b, const opt::WriteOptions* wo) {
  if (core_->readOnly()) return core_->refuseWrite();
  return core_->writes().write(b, wo);
}

Error DB::Put(std::string_view key, std::string_view value, const opt::WriteOptions* wo) {
  if (core_->readOnly()) return core_->refuseWrite();
  if (Error e = core_->ok()) return e;
  Batch b;
  if (Error e = b.Put(key, value)) return e;
  return core_->writes().write(&b, wo);
}

Error DB::Delete(std::string_view key, const opt::WriteOptions* wo) {
  if (core_->readOnly()) return core_->refuseWrite();
  if (Error e = core_->ok()) return e;
  Batch b;
  if (Error e = b.Delete(key)) return e;
  return core_->writes().write(&b, wo);
}

}  // namespace leveldb
