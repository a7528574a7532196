#include "leveldb/table/reader.h"

#include <string_view>

#include "leveldb/table/reader_core_internal.h"

namespace leveldb::table {

namespace {

const char* const kFilterPrefix = "filter.";

}  // namespace

iterator::IteratorPtr readerCore::getDataIterLocked(const blockHandle& bh, const util::Range* slice,
                                                    bool verify, bool fillCache, readAhead* ra,
                                                    producedBlock* pre) {
  if (auto e = getErr()) return iterator::NewEmptyIterator(e);
  auto [p, err] = readBlockCached(bh, verify, fillCache, ra, pre);
  if (err) return iterator::NewEmptyIterator(err);
  return std::make_unique<blockIter>(shared_from_this(), p.b, std::move(p.rel), slice, false);
}

iterator::IteratorPtr readerCore::getDataIter(const blockHandle& bh, const util::Range* slice,
                                              bool verify, bool fillCache, readAhead* ra,
                                              producedBlock* pre) {
  std::shared_lock<std::shared_mutex> l(mu);
  return getDataIterLocked(bh, slice, verify, fillCache, ra, pre);
}

namespace {

// The index side of a table iterator: each index entry opens the data block it points at.
// A forward scan that has walked into its second data block in file order gets a worker that
// makes the next blocks meanwhile (scanWorker); every other move drops the worker first, so
// only a walk by Next uses what it made.
class indexIter final : public iterator::IteratorIndexer {
 public:
  indexIter(std::unique_ptr<blockIter> index, const block* indexBlock,
            std::shared_ptr<readerCore> tr, std::optional<util::Range> slice, bool fillCache,
            bool scanAhead)
      : index_(std::move(index)),
        indexBlock_(indexBlock),
        tr_(std::move(tr)),
        slice_(std::move(slice)),
        fillCache_(fillCache),
        scanAhead_(scanAhead) {}
  ~indexIter() override { Release(); }

  bool First() override {
    worker_.reset();
    return index_->First();
  }
  bool Last() override {
    worker_.reset();
    return index_->Last();
  }
  bool Seek(std::string_view key) override {
    worker_.reset();
    return index_->Seek(key);
  }
  bool Next() override { return index_->Next(); }
  bool Prev() override {
    worker_.reset();
    return index_->Prev();
  }
  bool Valid() const override { return index_->Valid(); }
  Error GetError() const override { return index_->GetError(); }
  void Release() override {
    // The worker walks the index block that index_ pins: it goes first.
    worker_.reset();
    index_->Release();
    tr_.reset();
    ra_.reset();
  }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override {
    index_->SetReleaser(std::move(r));
  }

  iterator::IteratorPtr Get() override {
    if (!index_->Valid() || !tr_) return nullptr;
    auto [bh, n] = decodeBlockHandle(index_->Value());
    if (n == 0) {
      return iterator::NewEmptyIterator(
          tr_->newErrCorruptedBH(tr_->indexBH, "bad data block handle"));
    }
    // Only the first and the last data block of a range need cutting.
    const util::Range* slice = nullptr;
    if (slice_ && (index_->isFirst() || index_->isLast())) slice = &*slice_;
    if (!ra_) ra_ = std::make_unique<readAhead>();
    ra_->note(bh);
    if (worker_) {
      producedBlock pre;
      switch (worker_->Take(&pre)) {
        case scanWorker::took::made:
          if (pre.bh.offset == bh.offset && pre.bh.length == bh.length) {
            return tr_->getDataIter(bh, slice, tr_->verifyChecksum, fillCache_, nullptr, &pre);
          }
          worker_.reset();  // never so while both walk the same index
          break;
        case scanWorker::took::yours:
          // The worker is behind: this block is read here, and the worker goes on after it.
          break;
        case scanWorker::took::ended:
          // This block and the next are read here.
          worker_.reset();
          break;
      }
    } else if (scanAhead_ && ra_->run >= kScanWorkerAfter) {
      worker_ = scanWorker::Start(tr_, indexBlock_, slice_, index_->Key(), tr_->verifyChecksum,
                                  fillCache_);
    }
    return tr_->getDataIter(bh, slice, tr_->verifyChecksum, fillCache_, ra_.get());
  }

 private:
  std::unique_ptr<blockIter> index_;
  const block* indexBlock_;  // the block index_ walks, pinned by it
  std::shared_ptr<readerCore> tr_;
  std::optional<util::Range> slice_;
  bool fillCache_;
  bool scanAhead_;                 // a forward scan may start a worker
  std::unique_ptr<readAhead> ra_;  // made at the first data block
  std::unique_ptr<scanWorker> worker_;
};

}  // namespace

Error readerCore::find(std::string_view key, bool filtered, const opt::ReadOptions* ro,
                       Reader::EntryVisitor visit, void* visitCtx) {
  std::shared_lock<std::shared_mutex> l(mu);
  if (auto e = getErr()) return e;
  // The blocks of a lookup live on this stack and hold the core without counting: the caller's
  // reader keeps it, and mu keeps Release from dropping the pinned blocks meanwhile.
  std::shared_ptr<const blockContext> ctx(std::shared_ptr<void>(), this);
  auto [ip, ierr] = getIndexBlock(true, false);
  if (ierr) return ierr;
  blockIter index(ctx, ip.b, nullptr, nullptr, false);
  if (!index.Seek(key)) {
    Error e = index.GetError();
    return e ? e : ErrNotFound();
  }
  auto [bh, n] = decodeBlockHandle(index.Value());
  if (n == 0) {
    Error e = newErrCorruptedBH(indexBH, "bad data block handle");
    setErr(e);
    return e;
  }
  if (filtered && filter) {
    auto [fv, ferr] = getFilterBlock(true);
    if (!ferr) {
      if (!fv->contains(*filter, bh.offset, key)) return ErrNotFound();
    } else if (!errors::IsCorrupted(ferr)) {
      return ferr;
    }
  }
  if (cache) {
    // A cached block is searched where it lies, without taking a handle on it: hits then
    // share nothing they write with other threads' hits on the same blocks.
    bool searched = false;
    Error serr;
    cache->Visit(bh.offset, [&](void* v) {
      auto* bv = dynamic_cast<blockValue*>(static_cast<cachedBlock*>(v));
      if (bv == nullptr) return;  // the lookup below reports the inconsistent type
      searched = true;
      blockIter data(ctx, &bv->b, nullptr, nullptr, false);
      if (!data.Seek(key)) {
        Error e = data.GetError();
        serr = e ? e : ErrNotFound();
        return;
      }
      visit(visitCtx, data.Key(), data.Value());
    });
    if (searched) return serr;
  }
  bool fill = !opt::Or(ro).GetDontFillCache();
  if (fill && cache) fill = fillOnMiss();
  cache::Handle h;
  std::shared_ptr<blockValue> own;
  const block* b = nullptr;
  if (!fill) {
    // A block found in the cache is searched there; one that is not, and is not going to be,
    // is decompressed only as far as the entry looked for.
    auto [cb, cerr] = lookupBlock(bh, verifyChecksum, false, &h, &own, nullptr, nullptr, false);
    if (cerr) return cerr;
    if (!cb && seekUncached(bh, key, visit, visitCtx)) return {};
    b = cb;
  }
  if (!b) {
    auto [rb, rerr] = lookupBlock(bh, verifyChecksum, fill, &h, &own);
    if (rerr) return rerr;
    b = rb;
  }
  blockIter data(ctx, b, nullptr, nullptr, false);
  if (!data.Seek(key)) {
    Error e = data.GetError();
    return e ? e : ErrNotFound();
  }
  visit(visitCtx, data.Key(), data.Value());
  return {};
}

// ---- Reader ----

Reader::~Reader() { Release(); }

Error Reader::Err() const { return core_->getErr(); }

iterator::IteratorPtr Reader::NewIterator(const util::Range* slice, const opt::ReadOptions* ro) {
  readerCore& c = *core_;
  std::shared_lock<std::shared_mutex> l(c.mu);
  if (auto e = c.getErr()) return iterator::NewEmptyIterator(e);
  const bool fill = !opt::Or(ro).GetDontFillCache();
  auto [ip, err] = c.getIndexBlock(fill, true);
  if (err) return iterator::NewEmptyIterator(err);
  const block* indexBlock = ip.b;
  auto index = std::make_unique<blockIter>(core_, indexBlock, std::move(ip.rel), slice, true);
  std::optional<util::Range> s;
  if (slice) s = *slice;
  auto ii = std::make_unique<indexIter>(std::move(index), indexBlock, core_, std::move(s), fill,
                                        !opt::Or(ro).GetDontScanAhead());
  return iterator::NewIndexedIterator(std::move(ii), opt::GetStrict(&c.o, ro, opt::StrictReader));
}

Result<Reader::Found> Reader::Find(std::string_view key, bool filtered,
                                   const opt::ReadOptions* ro) {
  Found f;
  Error e = FindEntry(key, filtered, ro, [&f](std::string_view k, std::string_view v) {
    f.key.assign(k);
    f.value.assign(v);
  });
  if (e) return {{}, e};
  return {std::move(f), {}};
}

Result<std::string> Reader::FindKey(std::string_view key, bool filtered,
                                    const opt::ReadOptions* ro) {
  std::string found;
  Error e = FindEntry(key, filtered, ro,
                      [&found](std::string_view k, std::string_view) { found.assign(k); });
  if (e) return {{}, e};
  return {std::move(found), {}};
}

Result<std::string> Reader::Get(std::string_view key, const opt::ReadOptions* ro) {
  std::string value;
  bool equal = false;
  Error e = FindEntry(key, false, ro, [&](std::string_view k, std::string_view v) {
    equal = core_->cmp_->Compare(k, key) == 0;
    if (equal) value.assign(v);
  });
  if (e) return {{}, e};
  if (!equal) return {{}, ErrNotFound()};
  return {std::move(value), {}};
}

Error Reader::FindEntry(std::string_view key, bool filtered, const opt::ReadOptions* ro,
                        EntryVisitor visit, void* ctx) {
  return core_->find(key, filtered, ro, visit, ctx);
}

Result<int64_t> Reader::OffsetOf(std::string_view key) {
  readerCore& c = *core_;
  std::shared_lock<std::shared_mutex> l(c.mu);
  if (auto e = c.getErr()) return {0, e};
  auto [ip, err] = c.getIndexBlock(true, false);
  if (err) return {0, err};
  blockIter index(std::shared_ptr<const blockContext>(std::shared_ptr<void>(), &c), ip.b, nullptr,
                  nullptr, false);
  if (index.Seek(key)) {
    auto [bh, n] = decodeBlockHandle(index.Value());
    if (n == 0) {
      Error e = c.newErrCorruptedBH(c.indexBH, "bad data block handle");
      c.setErr(e);
      return {0, e};
    }
    return {static_cast<int64_t>(bh.offset), {}};
  }
  if (auto e = index.GetError()) return {0, e};
  return {c.dataEnd, {}};
}

void Reader::Release() {
  readerCore& c = *core_;
  std::unique_lock<std::shared_mutex> l(c.mu);
  if (c.getErr() == ErrReaderReleased()) return;
  c.map.reset();
  if (c.reader) {
    (void)c.reader->Close();
    c.reader.reset();
  }
  // Iterators that still walk the reader's own blocks keep them alive on their own.
  {
    std::lock_guard<std::mutex> pl(c.pinMu);
    c.indexPin.store(nullptr, std::memory_order_relaxed);
    c.filterPin.store(nullptr, std::memory_order_relaxed);
    c.indexBlock.reset();
    c.filterBlock.reset();
  }
  c.cache.reset();
  c.setErr(ErrReaderReleased());
}

Result<std::shared_ptr<Reader>> NewReader(std::unique_ptr<ReaderAt> f, int64_t size,
                                          storage::FileInfo fi,
                                          std::optional<cache::CacheGetter> cache,
                                          util::BufferPool* bpool, const opt::Options* o) {
  if (!f) return {nullptr, errors::New("leveldb/table: nil file")};
  auto core = std::make_shared<readerCore>(std::move(f), size, fi, cache, bpool, o);
  std::shared_ptr<Reader> r(new Reader(core));
  readerCore& c = *core;
  if (size < static_cast<int64_t>(kFooterLen)) {
    c.setErr(c.newErrCorrupted(0, size, "table", "too small"));
    return {r, {}};
  }
  const int64_t footerPos = size - static_cast<int64_t>(kFooterLen);
  char footer[kFooterLen] = {};
  auto [got, rerr] = c.reader->ReadAt(footer, kFooterLen, static_cast<uint64_t>(footerPos));
  if (rerr && !isEOF(rerr)) return {nullptr, rerr};
  if (getUint64LE(footer + kMagicOffset) != kMagic) {
    c.setErr(c.newErrCorrupted(footerPos, kFooterLen, "table-footer", "bad magic number"));
    return {r, {}};
  }
  std::string_view fv(footer, kMagicOffset);
  auto [metaBH, n1] = decodeBlockHandle(fv);
  if (n1 == 0) {
    c.setErr(
        c.newErrCorrupted(footerPos, kFooterLen, "table-footer", "bad metaindex block handle"));
    return {r, {}};
  }
  auto [indexBH, n2] = decodeBlockHandle(fv.substr(n1));
  if (n2 == 0) {
    c.setErr(c.newErrCorrupted(footerPos, kFooterLen, "table-footer", "bad index block handle"));
    return {r, {}};
  }
  c.metaBH = metaBH;
  c.indexBH = indexBH;
  if (c.cache) c.cacheCap = c.cache->Cache->Capacity();
  c.map = c.reader->Map(static_cast<uint64_t>(size));

  auto [meta, merr] = c.readBlock(c.metaBH, true);
  if (merr) {
    if (!errors::IsCorrupted(merr)) return {nullptr, merr};
    c.setErr(merr);
    return {r, {}};
  }
  c.dataEnd = static_cast<int64_t>(c.metaBH.offset);
  {
    blockIter it(core, &meta->b, nullptr, nullptr, false);
    for (bool ok = it.First(); ok; ok = it.Next()) {
      std::string_view k = it.Key();
      if (k.substr(0, 7) != kFilterPrefix) continue;
      std::string_view name = k.substr(7);
      const filter::Filter* chosen = nullptr;
      if (const filter::Filter* f = c.o.GetFilter(); f && f->Name() == name) {
        chosen = f;
      } else {
        for (const filter::Filter* alt : c.o.GetAltFilters()) {
          if (alt && alt->Name() == name) {
            chosen = alt;
            break;
          }
        }
      }
      if (!chosen) continue;
      auto [fbh, n] = decodeBlockHandle(it.Value());
      // An entry whose handle does not decode does not choose its filter: the reader would
      // otherwise look for the filter block at offset 0, where the first data block is.
      if (n == 0) continue;
      c.filter = chosen;
      c.filterBH = fbh;
      c.dataEnd = static_cast<int64_t>(fbh.offset);
      break;
    }
    it.Release();
  }
  meta.reset();

  if (!c.cache) {
    auto [ib, ierr] = c.readBlock(c.indexBH, true);
    if (ierr) {
      if (!errors::IsCorrupted(ierr)) return {nullptr, ierr};
      c.setErr(ierr);
      return {r, {}};
    }
    c.pinIndex(std::move(ib));
    if (c.filter) {
      auto [fb, ferr] = c.readFilterBlock(c.filterBH);
      if (ferr) {
        if (!errors::IsCorrupted(ferr)) return {nullptr, ferr};
        c.filter = nullptr;
      } else {
        c.pinFilter(std::move(fb));
      }
    }
  }
  return {r, {}};
}

// ---- storage adapter ----

namespace {

class storageReaderAt final : public ReaderAt {
 public:
  explicit storageReaderAt(storage::ReaderPtr r) : r_(std::move(r)) {}
  Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
    return r_->ReadAt(dst, n, off);
  }
  Error Close() override { return r_->Close(); }
  storage::MappingPtr Map(uint64_t size) override { return r_->Map(size); }

 private:
  storage::ReaderPtr r_;
};

}  // namespace

std::unique_ptr<ReaderAt> NewStorageReaderAt(storage::ReaderPtr r) {
  return std::make_unique<storageReaderAt>(std::move(r));
}

}  // namespace leveldb::table
