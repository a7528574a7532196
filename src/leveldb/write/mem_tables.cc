// The memory-table slot (mem_tables_internal.h) and its pool.
#include <algorithm>
#include <chrono>
#include <optional>

#include "leveldb/util/clock.h"
#include "leveldb/util/format.h"
#include "leveldb/write/mem_tables_internal.h"

namespace leveldb {

// Holds the live and frozen memory tables with their journals, and recycles table buffers through
// a one-slot pool. The slot owns one reference per table and the getters add one for their caller,
// so a table replaced by install or clearFrozen survives until its last reader calls decref. That
// last decref resets a standard-size table and offers it to the pool, where mpoolGet finds it for
// the next rotation.
void memDB::decref() {
  int32_t r = ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (r > 0) return;
  if (r < 0) util::Fatal("negative memdb ref");
  if (static_cast<int64_t>(mdb->Capacity()) == owner->writeBuffer()) {
    mdb->Reset();
    owner->mpoolPut(std::move(mdb));
  }
  delete this;
}

void memTables::dropAll() {
  memDB *m, *f;
  {
    util::WriterLock l(mu_);
    m = mem_;
    f = frozen_;
    // Nulling both pointers under the lock makes a second call, such as the destructor's, find
    // nothing to release.
    mem_ = frozen_ = nullptr;
  }
  if (m) m->decref();
  if (f) f->decref();
  // Drained after the decrefs, because either of them may have just put its table into the pool.
  while (pool_.TryRecv()) {
  }
}

std::pair<memDB*, memDB*> memTables::getMems() {
  util::ReaderLock l(mu_);
  if (!mem_) util::Fatal("nil effective mem");
  // Taken while the read lock keeps install and clearFrozen out, so the slot's own reference still
  // holds the count above zero.
  mem_->incref();
  if (frozen_) frozen_->incref();
  return {mem_, frozen_};
}

memDB* memTables::getEffectiveMem() {
  util::ReaderLock l(mu_);
  if (!mem_) util::Fatal("nil effective mem");
  mem_->incref();
  return mem_;
}

memDB* memTables::getFrozenMem() {
  util::ReaderLock l(mu_);
  if (frozen_) frozen_->incref();
  return frozen_;
}

bool memTables::hasFrozenMem() {
  util::ReaderLock l(mu_);
  return frozen_ != nullptr;
}

uint64_t memTables::journalNum() {
  util::ReaderLock l(mu_);
  return journalFile_ ? journalFile_->Num() : 0;  // none in a read-only open
}

// Needs an installed journal, since journalFile_ is dereferenced unchecked.
std::pair<uint64_t, uint64_t> memTables::flushPoint() {
  util::ReaderLock l(mu_);
  return {journalFile_->Num(), frozenSeq_};
}

uint64_t memTables::frozenJournalNum() {
  util::ReaderLock l(mu_);
  return frozenJournalFile_ ? frozenJournalFile_->Num() : 0;
}

uint64_t memTables::oldestJournalNum() {
  util::ReaderLock l(mu_);
  if (frozenJournalFile_) return frozenJournalFile_->Num();
  return journalFile_ ? journalFile_->Num() : 0;  // none in a read-only open
}

uint64_t memTables::frozenSeq() {
  util::ReaderLock l(mu_);
  return frozenSeq_;
}

memDB* memTables::install(std::unique_ptr<memdb::DB> m, storage::FilePtr journal, uint64_t seq,
                          bool unsynced) {
  util::WriterLock l(mu_);
  if (frozen_) util::Fatal("still has frozen mem");
  if (journalFile_) {
    // The old journal's file stays until its memory table is in a table.
    frozenJournalFile_ = journalFile_;
    frozenUnsynced_.store(unsynced, std::memory_order_release);
  }
  journalFile_ = std::move(journal);
  // The slot's reference moves along with the pointer, so no count changes; on the first install
  // this is null.
  frozen_ = mem_;
  mem_ = new memDB(this, std::move(m));  // two references: the slot's and the caller's
  frozenSeq_ = seq;
  return mem_;
}

storage::FilePtr memTables::clearFrozen() {
  util::WriterLock l(mu_);
  storage::FilePtr f = std::move(frozenJournalFile_);
  frozenJournalFile_.reset();
  if (frozen_) {
    frozen_->decref();
    frozen_ = nullptr;
  }
  frozenUnsynced_.store(false, std::memory_order_release);  // its records are in a table now
  return f;
}

void memTables::forgetFrozenJournal() {
  util::WriterLock l(mu_);
  frozenJournalFile_.reset();
}

std::unique_ptr<memdb::DB> memTables::mpoolGet(int64_t n) {
  std::optional<std::unique_ptr<memdb::DB>> m = pool_.TryRecv();
  // A pooled table that is too small is dropped, not put back: with a 4 MiB write buffer and n of
  // 6 MiB, a new 6 MiB table is made.
  if (m && *m && static_cast<int64_t>((*m)->Capacity()) >= n) return std::move(*m);
  return std::make_unique<memdb::DB>(icmp_, static_cast<size_t>(std::max(writeBuffer_, n)));
}

void memTables::mpoolPut(std::unique_ptr<memdb::DB> m) { (void)pool_.TrySend(std::move(m)); }

void memTables::mpoolDrain(util::Chan<util::Token>& closeC) {
  std::unique_ptr<util::Ticker> t = util::RealClock().NewTicker(std::chrono::seconds(30));
  for (;;) {
    bool closing = false;
    // A ticker, not a waitOr: no error ends this task, only the close.
    util::Select().Recv(t->C()).Recv(closeC, [&] { closing = true; }).Wait();
    if (closing) break;
    (void)pool_.TryRecv();
  }
  // Closed before the final drain, so that a late decref cannot leave a table behind in the pool.
  pool_.Close();
  while (pool_.TryRecv()) {
  }
}

}  // namespace leveldb
