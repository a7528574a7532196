// Snapshots (snapshots_internal.h) and the handle's read operations.
#include <iterator>
#include <mutex>
#include <shared_mutex>

#include "leveldb/db/core_internal.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/util/format.h"

namespace leveldb {

// Equal numbers share one element: two calls at 7 leave a single element with ref 2, and a call at
// 9 then appends a second. Each call needs its own release.
snapshotElement* snapshots::acquire() {
  util::MutexLock l(mu_);
  uint64_t sq = current();
  if (!list_.empty()) {
    snapshotElement& last = list_.back();
    if (last.seq == sq) {
      last.ref++;
      return &last;
    }
    // The list ascends, so comparing with the last element is enough. Appending a smaller number
    // would break minSeq, which takes the front as the oldest.
    if (last.seq > sq) util::Fatal("leveldb: sequence number is not increasing");
  }
  list_.emplace_back();
  auto it = std::prev(list_.end());
  it->seq = sq;
  it->ref = 1;
  // The element keeps its own iterator so that release can erase it without a search; a std::list
  // iterator stays valid while other elements come and go.
  it->e = it;
  return &*it;
}

void snapshots::release(snapshotElement* e) {
  util::MutexLock l(mu_);
  e->ref--;
  if (e->ref == 0) {
    // This destroys *e, so nothing may touch it afterwards.
    list_.erase(e->e);
  } else if (e->ref < 0) {
    util::Fatal("leveldb: Snapshot: negative element reference");
  }
}

uint64_t snapshots::minSeq() {
  util::MutexLock l(mu_);
  if (list_.empty()) return current();
  return list_.front().seq;
}

// The handle takes over the pin. The alive count goes by handles, not elements: two snapshots at
// one number count as 2.
SnapshotPtr dbCore::newSnapshot() {
  snapshotElement* e = snaps_.acquire();
  snaps_.addAlive(1);
  return SnapshotPtr(new Snapshot(shared_from_this(), e));
}

// ---- Snapshot ----

Snapshot::Snapshot(std::shared_ptr<dbCore> db, snapshotElement* elem)
    : db_(std::move(db)), elem_(elem), seq_(elem->seq) {}

Snapshot::~Snapshot() { Release(); }

// The shared lock is held through the lookup, so a concurrent Release waits and cannot drop db_ or
// the pin midway.
Result<std::string> Snapshot::Get(std::string_view key, const opt::ReadOptions* ro) {
  util::ReaderLock l(mu_);
  if (released_) return {std::string(), ErrSnapshotReleased()};
  if (Error e = db_->ok()) return {std::string(), e};
  return db_->reads().get(key, seq_, ro);
}

Result<bool> Snapshot::Has(std::string_view key, const opt::ReadOptions* ro) {
  util::ReaderLock l(mu_);
  if (released_) return {false, ErrSnapshotReleased()};
  if (Error e = db_->ok()) return {false, e};
  return db_->reads().has(key, seq_, ro);
}

iterator::IteratorPtr Snapshot::NewIterator(const util::Range* slice, const opt::ReadOptions* ro) {
  util::WriterLock l(mu_);
  if (released_) return iterator::NewEmptyIterator(ErrSnapshotReleased());
  if (Error e = db_->ok()) return iterator::NewEmptyIterator(e);
  return db_->reads().newIterator(seq_, slice, ro);
}

// Repeated calls do nothing, so the destructor may follow an explicit Release. The pin and the
// count are given back through db_, hence its reset comes last: it may drop the last reference to
// the core.
void Snapshot::Release() {
  util::WriterLock l(mu_);
  if (released_) return;
  released_ = true;
  db_->snaps().release(elem_);
  db_->snaps().addAlive(-1);
  elem_ = nullptr;
  db_.reset();
}

// Uses the copy in seq_, so it works after Release has cleared elem_.
std::string Snapshot::String() const {
  return util::Sprintf("leveldb.Snapshot{%llu}", static_cast<unsigned long long>(seq_));
}

// ---- The handle's reads ----

Result<std::string> DB::Get(std::string_view key, const opt::ReadOptions* ro) {
  if (Error e = core_->ok()) return {std::string(), e};
  snapshotElement* e = core_->snaps().acquire();
  auto r = core_->reads().get(key, e->seq, ro);
  core_->snaps().release(e);
  return r;
}

Result<bool> DB::Has(std::string_view key, const opt::ReadOptions* ro) {
  if (Error e = core_->ok()) return {false, e};
  snapshotElement* e = core_->snaps().acquire();
  auto r = core_->reads().has(key, e->seq, ro);
  core_->snaps().release(e);
  return r;
}

iterator::IteratorPtr DB::NewIterator(const util::Range* slice, const opt::ReadOptions* ro) {
  if (Error e = core_->ok()) return iterator::NewEmptyIterator(e);
  snapshotElement* e = core_->snaps().acquire();
  auto it = core_->reads().newIterator(e->seq, slice, ro);
  // The pin covers only the building of the iterator, which afterwards relies on the references it
  // holds itself.
  core_->snaps().release(e);
  return it;
}

Result<SnapshotPtr> DB::GetSnapshot() {
  if (Error e = core_->ok()) return {nullptr, e};
  return {core_->newSnapshot(), Error()};
}

// No ok() check here, unlike the reads above: getProperty makes it first, as do sizeOf and
// splitKeys.
Result<std::string> DB::GetProperty(std::string_view name) {
  return core_->reads().getProperty(name);
}

Result<Sizes> DB::SizeOf(const std::vector<util::Range>& ranges) {
  return core_->reads().sizeOf(ranges);
}

Result<std::vector<std::string>> DB::SplitKeys(const util::Range* slice, int parts) {
  return core_->reads().splitKeys(slice, parts);
}

}  // namespace leveldb
