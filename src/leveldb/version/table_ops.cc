/*
 * Writes, opens, searches and deletes table files for a session, and formats byte counts and
 * signed numbers for display. A table is born through a writer that takes its number from the
 * session, appends entries, and either finishes into a file description or is dropped along with
 * its file. Lookups, offset queries and iterators all go through one open-files cache keyed by
 * file number, whose handles keep a reader alive while it is in use. Decoded blocks may share a
 * second cache, with one namespace per file. Closing shuts the pool and both caches, after which
 * lookups report a closed error.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "leveldb/cache/lru.h"
#include "leveldb/errors/errors.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/storage.h"
#include "leveldb/table/errors.h"
#include "leveldb/table/reader.h"
#include "leveldb/table/writer.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"

namespace leveldb {

// ---- tFile ----

int32_t tableSeekBudget(uint64_t size) {
  // One seek per 16 KiB of file, at least 100.
  uint64_t n = size / 16384;
  // Files under 1,638,400 bytes get the floor of 100, while a 16 MiB file gets 1024. The upper
  // clamp keeps the cast to int32_t from overflowing for huge sizes.
  if (n < 100) n = 100;
  if (n > INT32_MAX) n = INT32_MAX;
  return static_cast<int32_t>(n);
}

tFile::tFile(uint64_t num, uint64_t size, iKey imin, iKey imax)
    : fd{storage::FileType::kTable, num},
      seekLeft(tableSeekBudget(size)),
      size(size),
      imin(std::move(imin)),
      imax(std::move(imax)) {}

tFilePtr newTableFile(uint64_t num, uint64_t size, iKey imin, iKey imax) {
  return std::make_shared<tFile>(num, size, std::move(imin), std::move(imax));
}

// An absent key stands for an unbounded end, so it is neither after nor before a file. That lets
// overlaps() treat a missing umin or umax as matching everything on that side.
bool tFile::after(const iComparer& icmp, optKey ukey) const {
  return ukey && icmp.uCompare(*ukey, imax.ukey()) > 0;
}

bool tFile::before(const iComparer& icmp, optKey ukey) const {
  return ukey && icmp.uCompare(*ukey, imin.ukey()) < 0;
}

// Both ends are inclusive. For a file spanning d to m, the range m to z overlaps, n to z does not
// because its start is after the file, and an open start with end c does not because its end is
// before it.
bool tFile::overlaps(const iComparer& icmp, optKey umin, optKey umax) const {
  return !after(icmp, umin) && !before(icmp, umax);
}

// ---- Byte counts ----

namespace {

std::string shortenu(uint64_t n) {
  static const char* const bunits[] = {"", "Ki", "Mi", "Gi"};
  int i = 0;
  // The comparison is strict and the division truncates: 1024 prints as 1024B, 1536 as 1KiB and
  // 3000000 as 2MiB. Gi is the last unit, so larger values just grow in front of it.
  for (; n > 1024 && i < 3; i++) n /= 1024;
  return util::Sprintf("%llu%sB", static_cast<unsigned long long>(n), bunits[i]);
}

// The magnitude of n, also for the most negative value.
uint64_t magnitude(int64_t n) {
  // Negating after the cast to unsigned avoids signed overflow: the most negative value yields
  // 2^63, where a plain -n would be undefined.
  return n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
}

}  // namespace

std::string shortenb(int64_t n) {
  if (n < 0) return "-" + shortenu(magnitude(n));
  return shortenu(static_cast<uint64_t>(n));
}

std::string sshortenb(int64_t n) {
  if (n == 0) return "~";
  return (n < 0 ? "-" : "+") + shortenu(magnitude(n));
}

std::string sint(int64_t n) {
  if (n == 0) return "~";
  return util::Sprintf("%s%llu", n < 0 ? "-" : "+", static_cast<unsigned long long>(magnitude(n)));
}

// ---- tWriter ----

tWriter::tWriter(tOps* t, storage::FilePtr file, storage::WriterPtr w)
    : t_(t), file_(std::move(file)), w_(std::move(w)) {
  tw_ = std::make_unique<table::Writer>(w_.get(), t_->s_->o().get());
}

tWriter::~tWriter() { close(); }

uint64_t tWriter::num() const { return file_ ? file_->Num() : 0; }

int tWriter::entries() const { return tw_ ? tw_->EntriesLen() : 0; }

uint64_t tWriter::bytesLen() const { return tw_ ? static_cast<uint64_t>(tw_->BytesLen()) : 0; }

// After drop() there is no table writer, and the length counts as zero. The clamp keeps a huge n
// from turning negative in the signed parameter.
bool tWriter::bytesLenAtLeast(uint64_t n) const {
  if (!tw_) return n == 0;
  return tw_->BytesLenAtLeast(static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX)));
}

// The first and last keys appended become the table's imin and imax in finish(), so entries must
// arrive in key order for those bounds to be right.
Error tWriter::append(std::string_view key, std::string_view value) {
  if (!first_) first_.emplace(key);
  last_.assign(key.data(), key.size());
  return tw_->Append(key, value);
}

void tWriter::close() {
  if (w_) {
    (void)w_->Close();
    w_.reset();
  }
}

// The table writer is closed first because that can still write to the file; the sync then covers
// those bytes, and only after it is the file closed. On an error the file stays on disk and the
// caller is expected to call drop(), as createFrom() does. A table without entries gets
// default-constructed bounds.
Result<tFilePtr> tWriter::finish() {
  Error err = tw_->Close();
  if (!err) err = w_->Sync();
  close();
  if (err) return {nullptr, err};
  iKey imin = first_ ? iKey(*first_) : iKey();
  iKey imax = first_ ? iKey(last_) : iKey();
  return {newTableFile(file_->Num(), static_cast<uint64_t>(tw_->BytesLen()), std::move(imin),
                       std::move(imax)),
          Error()};
}

// Closes the file before removing it, then offers its number back to the session. Resetting the
// members makes the accessors report zero afterwards and turns a second call, or the destructor's
// close(), into a no-op.
void tWriter::drop() {
  close();
  if (file_) {
    (void)file_->Remove();
    t_->s_->reuseFileNum(file_->Num());
  }
  file_.reset();
  tw_.reset();
  first_.reset();
  last_.clear();
}

// ---- tOps ----

tOps::tOps(session* s) : s_(s) {
  const cachedOptions& o = *s->o();
  bpool_ = std::make_shared<util::BufferPool>(o.GetBlockSize() + 5);
  if (!o.DisableBlockCache) {
    int bcap = o.GetBlockCacheCapacity();
    // Every block read of every thread promotes its block: the sharded LRU lets those hits
    // scale with threads, and blocks are far smaller than a shard's part of the capacity.
    bcache_ = std::make_shared<cache::Cache>(bcap > 0 ? cache::NewShardedLRU(bcap) : nullptr);
  }
  int cap = o.GetOpenFilesCacheCapacity();
  cache_ = std::make_shared<cache::Cache>(cap > 0 ? cache::NewLRU(cap) : nullptr);
}

tOps::~tOps() {
  close();
  // The readers in the open-files cache use the block cache and the pool: they go first.
  cache_.reset();
  bcache_.reset();
  bpool_.reset();
}

void tOps::close() {
  // The exchange lets one caller do the shutdown and makes repeats harmless. The flag is set
  // before the caches close, so closedOr() can recognise a reader released by this shutdown.
  if (closed_.exchange(true)) return;
  bpool_->Close();
  (void)cache_->Close();
  if (bcache_) (void)bcache_->Close();
}

Result<std::unique_ptr<tWriter>> tOps::create() {
  uint64_t num = s_->allocFileNum();
  storage::FilePtr file = s_->getTableFile(num);
  auto [w, err] = file->Create();
  if (err) return {nullptr, err};
  return {std::unique_ptr<tWriter>(new tWriter(this, std::move(file), std::move(w))), Error()};
}

tOps::createResult tOps::createFrom(iterator::Iterator* src) {
  createResult res;
  auto [w, err] = create();
  if (err) {
    res.err = err;
    return res;
  }
  while (src->Next()) {
    if (Error e = w->append(src->Key(), src->Value())) {
      w->drop();
      res.err = e;
      return res;
    }
  }
  // Next() returns false both at the end and on a failure, so the source's error must be checked
  // before finishing; otherwise a truncated table would pass as complete.
  if (Error e = src->GetError()) {
    w->drop();
    res.err = e;
    return res;
  }
  res.n = w->entries();
  auto [t, ferr] = w->finish();
  if (ferr) {
    w->drop();
    res.err = ferr;
    return res;
  }
  res.t = std::move(t);
  return res;
}

Result<cache::Handle> tOps::open(const tFile& f) {
  Error ferr;
  // The callback runs when the file is not cached yet. It hands its error out through ferr, so an
  // empty handle with no ferr means the cache itself refused, which is reported as closed.
  cache::Handle h = cache_->Get(0, f.num(), [&]() -> std::pair<int, cache::Value> {
    storage::FilePtr file = s_->getTableFile(f.num());
    auto [r, oerr] = file->Open();
    if (oerr) {
      ferr = oerr;
      return {0, cache::Value()};
    }
    std::optional<cache::CacheGetter> getter;
    // Each table's blocks live in a namespace of their own: its file number.
    if (bcache_) getter = cache::CacheGetter(bcache_.get(), f.num());
    auto [tr, rerr] =
        table::NewReader(table::NewStorageReaderAt(std::move(r)), static_cast<int64_t>(f.size),
                         f.fd, getter, bpool_.get(), s_->o().get());
    if (rerr) {
      // Not cached: the next open tries again. (A damaged table gives a reader carrying the
      // corruption, which is cached.)
      ferr = rerr;
      return {0, cache::Value()};
    }
    // Each reader is charged 1, so the cache capacity counts open files rather than bytes.
    return {1, cache::Value(std::move(tr))};
  });
  if (!h) {
    if (ferr) return {cache::Handle(), ferr};
    return {cache::Handle(), ErrClosed()};
  }
  return {std::move(h), Error()};
}

Error tOps::closedOr(Error err) const {
  // Close releases the cached readers, also one a lookup is using at that moment.
  if (err == table::ErrReaderReleased() && closed_.load(std::memory_order_acquire)) {
    return ErrClosed();
  }
  return err;
}

tFindResult tOps::find(const tFile& f, std::string_view key, const opt::ReadOptions* ro,
                       bool noValue) {
  tFindResult res;
  auto [h, err] = open(f);
  if (err) {
    res.err = err;
    return res;
  }
  // The reader is borrowed from the handle, so h has to stay in scope until the lookup is done.
  table::Reader* r = h.Get<table::Reader>();
  if (noValue) {
    auto [k, ferr] = r->FindKey(key, true, ro);
    res.key = std::move(k);
    res.err = closedOr(ferr);
  } else {
    auto [kv, ferr] = r->Find(key, true, ro);
    res.key = std::move(kv.key);
    res.value = std::move(kv.value);
    res.err = closedOr(ferr);
  }
  return res;
}

tFindResult tOps::find(const tFile& f, std::string_view key, const opt::ReadOptions* ro) {
  return find(f, key, ro, false);
}

tFindResult tOps::findKey(const tFile& f, std::string_view key, const opt::ReadOptions* ro) {
  return find(f, key, ro, true);
}

Result<uint64_t> tOps::offsetOf(const tFile& f, std::string_view key) {
  auto [h, err] = open(f);
  if (err) return {0, err};
  auto [off, oerr] = h.Get<table::Reader>()->OffsetOf(key);
  if (oerr) return {0, closedOr(oerr)};
  return {static_cast<uint64_t>(off), Error()};
}

iterator::IteratorPtr tOps::newIterator(const tFile& f, const util::Range* slice,
                                        const opt::ReadOptions* ro) {
  auto [h, err] = open(f);
  if (err) return iterator::NewEmptyIterator(err);
  iterator::IteratorPtr it = h.Get<table::Reader>()->NewIterator(slice, ro);
  // The handle keeps the reader open (and the file on disk) until the iterator is released.
  it->SetReleaser(std::make_unique<cache::Handle>(std::move(h)));
  return it;
}

void tOps::remove(const tFile& f) {
  uint64_t num = f.num();
  // The callback may run long after this call returns, so it captures the session and its own
  // reference to the block cache instead of this object.
  session* s = s_;
  std::shared_ptr<cache::Cache> bcache = bcache_;
  // Runs once the entry has no handle left (at once when the table is not open); never after
  // the cache is closed. It takes no lock of the session.
  cache_->Delete(0, num, [s, num, bcache] {
    Error err = s->getTableFile(num)->Remove();
    if (err) {
      s->logf("table@remove removing @%llu %s", static_cast<unsigned long long>(num),
              util::Quote(err.Text()).c_str());
    } else {
      s->logf("table@remove removed @%llu", static_cast<unsigned long long>(num));
    }
    // Eviction follows even when the removal failed, as the table's cached blocks are of no
    // further use.
    if (bcache) bcache->EvictNS(num);
  });
}

}  // namespace leveldb
