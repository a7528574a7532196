#include "leveldb/table/reader.h"

#include <climits>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/filter/filter.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/table/block.h"
#include "leveldb/table/filter_block.h"
#include "leveldb/util/buffer.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace leveldb::table {

namespace {

const char* const kFilterPrefix = "filter.";

// Bytes of a block taken from the buffer pool, given back on release.
class pooledBytes final : public blockStorage {
 public:
  pooledBytes(util::BufferPool* pool, util::ByteArray b) : pool_(pool), b_(std::move(b)) {}
  ~pooledBytes() override { Release(); }
  void Release() override {
    if (b_.capacity() > 0) util::BufferPoolPut(pool_, std::move(b_));
  }
  util::ByteArray& bytes() { return b_; }

 private:
  util::BufferPool* pool_;
  util::ByteArray b_;
};

bool isEOF(const Error& e) { return e == storage::ErrEOF() || e == util::ErrEOF(); }

// Everything the block cache of a table holds derives from this, so that a lookup can tell a
// data or index block from a filter block.
struct cachedBlock {
  virtual ~cachedBlock() = default;
};

struct blockValue final : cachedBlock {
  block b;
};

struct filterValue final : cachedBlock {
  block raw;  // the bytes (its layout fields are unused)
  filterBlockView v;
};

template <class T>
cache::Value cacheValue(const std::shared_ptr<T>& p) {
  // No logical release: the bytes go back to the pool when the last holder lets go, so a block
  // still walked by an iterator is never handed out again by the pool.
  return cache::Value(std::shared_ptr<void>(std::static_pointer_cast<cachedBlock>(p)), nullptr);
}

// Pins a block that is not in the cache: the last holder gives its bytes back.
template <class T>
std::unique_ptr<util::Releaser> ownerReleaser(std::shared_ptr<T> p) {
  return util::MakeReleaser([p = std::move(p)]() mutable { p.reset(); });
}

}  // namespace

// The state of a reader, shared with the iterators made from it.
class readerCore final : public blockContext, public std::enable_shared_from_this<readerCore> {
 public:
  // A block pinned for the duration of a use.
  struct pinned {
    const block* b = nullptr;
    std::unique_ptr<util::Releaser> rel;
    void release() {
      if (rel) rel->Release();
      rel.reset();
      b = nullptr;
    }
  };
  struct pinnedFilter {
    const filterBlockView* v = nullptr;
    std::unique_ptr<util::Releaser> rel;
    void release() {
      if (rel) rel->Release();
      rel.reset();
      v = nullptr;
    }
  };

  readerCore(std::unique_ptr<ReaderAt> f, int64_t size, storage::FileInfo fi,
             std::optional<cache::CacheGetter> c, util::BufferPool* pool, const opt::Options* o)
      : fi(fi),
        reader(std::move(f)),
        cache(c),
        bpool(pool),
        o(opt::Or(o)),
        cmp_(this->o.GetComparer()),
        size(size) {
    verifyChecksum = o == nullptr || o->Strict == 0 || (o->Strict & opt::StrictBlockChecksum);
  }

  // blockContext
  const comparer::BasicComparer& cmp() const override { return *cmp_; }
  Error newErrCorruptedBH(const blockHandle& bh, std::string reason) const override {
    return newErrCorrupted(static_cast<int64_t>(bh.offset), static_cast<int64_t>(bh.length),
                           blockKind(bh), std::move(reason));
  }

  Error newErrCorrupted(int64_t pos, int64_t sz, std::string kind, std::string reason) const {
    return errors::NewErrCorrupted(
        fi, Error::Make<ErrCorrupted>(pos, sz, std::move(kind), std::move(reason)));
  }

  std::string blockKind(const blockHandle& bh) const {
    if (bh.offset == metaBH.offset) return "meta-block";
    if (bh.offset == indexBH.offset) return "index-block";
    if (filterBH.length > 0 && bh.offset == filterBH.offset) return "filter-block";
    return "data-block";
  }

  Error getErr() const {
    std::lock_guard<std::mutex> l(errMu);
    return err;
  }
  void setErr(const Error& e) {
    std::lock_guard<std::mutex> l(errMu);
    err = e;
  }

  Result<std::unique_ptr<pooledBytes>> readRawBlock(const blockHandle& bh, bool verify);
  Result<std::shared_ptr<blockValue>> readBlock(const blockHandle& bh, bool verify);
  Result<std::shared_ptr<filterValue>> readFilterBlock(const blockHandle& bh);
  Result<pinned> readBlockCached(const blockHandle& bh, bool verify, bool fillCache);
  Result<pinned> getIndexBlock(bool fillCache);
  Result<pinnedFilter> getFilterBlock(bool fillCache);
  iterator::IteratorPtr getDataIter(const blockHandle& bh, const util::Range* slice, bool verify,
                                    bool fillCache);
  iterator::IteratorPtr getDataIterLocked(const blockHandle& bh, const util::Range* slice,
                                          bool verify, bool fillCache);
  Error find(std::string_view key, bool filtered, const opt::ReadOptions* ro, bool noValue,
             Reader::Found* out);

  mutable std::shared_mutex mu;
  storage::FileInfo fi;
  std::unique_ptr<ReaderAt> reader;
  std::optional<cache::CacheGetter> cache;
  mutable std::mutex errMu;
  Error err;  // guarded by errMu
  util::BufferPool* bpool;
  opt::Options o;
  const comparer::Comparer* cmp_;
  const filter::Filter* filter = nullptr;
  bool verifyChecksum = true;
  int64_t size;
  int64_t dataEnd = 0;
  blockHandle metaBH, indexBH, filterBH;
  std::shared_ptr<blockValue> indexBlock;    // only without a block cache
  std::shared_ptr<filterValue> filterBlock;  // only without a block cache
};

Result<std::unique_ptr<pooledBytes>> readerCore::readRawBlock(const blockHandle& bh, bool verify) {
  // File bytes never decide an allocation or a read past the blocks: a block and its trailer
  // must end at or before the footer. Computed so that nothing overflows.
  uint64_t end = static_cast<uint64_t>(size) - kFooterLen;  // size >= 48 here
  if (bh.length > end || bh.offset > end - bh.length ||
      end - bh.length - bh.offset < kBlockTrailerLen) {
    return {nullptr, newErrCorruptedBH(bh, "block handle out of range")};
  }
  if (bh.length + kBlockTrailerLen > static_cast<uint64_t>(INT_MAX)) {
    return {nullptr, newErrCorruptedBH(bh, "block too large")};
  }
  const size_t n = static_cast<size_t>(bh.length);
  auto raw = std::make_unique<pooledBytes>(
      bpool, util::BufferPoolGet(bpool, static_cast<int>(n + kBlockTrailerLen)));
  char* p = raw->bytes().data();
  auto [got, rerr] = reader->ReadAt(p, n + kBlockTrailerLen, bh.offset);
  if (rerr && !isEOF(rerr)) return {nullptr, rerr};
  if (got < n + kBlockTrailerLen) {
    // Never hand on what an earlier user left in a pooled buffer.
    return {nullptr, newErrCorruptedBH(bh, "truncated block read")};
  }
  if (verify) {
    uint32_t want = getUint32LE(p + n + 1);
    uint32_t got_crc = util::NewCRC(std::string_view(p, n + 1)).Value();
    if (want != got_crc) {
      return {nullptr, newErrCorruptedBH(bh, util::Sprintf("checksum mismatch, want=%#x got=%#x",
                                                           want, got_crc))};
    }
  }
  switch (static_cast<uint8_t>(p[n])) {
    case kBlockTypeNoCompression:
      raw->bytes().resize(n);
      return {std::move(raw), {}};
    case kBlockTypeSnappyCompression: {
      std::string_view src(p, n);
      auto dlen = snappyDecodedLen(src);
      if (!dlen) return {nullptr, newErrCorruptedBH(bh, "snappy: corrupt input")};
      // A valid stream never expands more than this; a larger claim must not size a buffer.
      if (*dlen > 0xffffffffull || *dlen > kSnappyMaxExpansion * n || *dlen > INT_MAX) {
        return {nullptr, newErrCorruptedBH(bh, "snappy: decoded length too large")};
      }
      auto dec =
          std::make_unique<pooledBytes>(bpool, util::BufferPoolGet(bpool, static_cast<int>(*dlen)));
      if (!snappyDecompress(src, dec->bytes().data())) {
        return {nullptr, newErrCorruptedBH(bh, "snappy: corrupt input")};
      }
      return {std::move(dec), {}};
    }
    default:
      return {nullptr, newErrCorruptedBH(bh, util::Sprintf("unknown compression type %#x",
                                                           static_cast<uint8_t>(p[n])))};
  }
}

Result<std::shared_ptr<blockValue>> readerCore::readBlock(const blockHandle& bh, bool verify) {
  auto [bytes, err] = readRawBlock(bh, verify);
  if (err) return {nullptr, err};
  auto v = std::make_shared<blockValue>();
  v->b.bh = bh;
  v->b.data = bytes->bytes().view();
  v->b.capacity = bytes->bytes().capacity();
  v->b.storage = std::move(bytes);
  if (auto reason = initBlock(v->b)) return {nullptr, newErrCorruptedBH(bh, *reason)};
  return {v, {}};
}

Result<std::shared_ptr<filterValue>> readerCore::readFilterBlock(const blockHandle& bh) {
  auto [bytes, err] = readRawBlock(bh, true);
  if (err) return {nullptr, err};
  auto v = std::make_shared<filterValue>();
  v->raw.bh = bh;
  v->raw.data = bytes->bytes().view();
  v->raw.capacity = bytes->bytes().capacity();
  v->raw.storage = std::move(bytes);
  if (const char* reason = initFilterBlock(v->raw.data, &v->v)) {
    return {nullptr, newErrCorruptedBH(bh, reason)};
  }
  return {v, {}};
}

Result<readerCore::pinned> readerCore::readBlockCached(const blockHandle& bh, bool verify,
                                                       bool fillCache) {
  if (cache) {
    Error ferr;
    cache::Handle h;
    if (fillCache) {
      h = cache->Get(bh.offset, [&]() -> std::pair<int, cache::Value> {
        auto [b, e] = readBlock(bh, verify);
        if (e) {
          ferr = e;
          return {0, cache::Value()};
        }
        return {static_cast<int>(b->b.capacity), cacheValue(b)};
      });
    } else {
      h = cache->Get(bh.offset);
    }
    if (h) {
      auto* v = dynamic_cast<blockValue*>(static_cast<cachedBlock*>(h.Value()));
      if (v == nullptr) {
        h.Release();
        return {{}, newErrCorruptedBH(bh, "inconsistent block type")};
      }
      pinned p;
      p.b = &v->b;
      p.rel = std::make_unique<cache::Handle>(std::move(h));
      return {std::move(p), {}};
    }
    if (ferr) return {{}, ferr};
  }
  auto [b, e] = readBlock(bh, verify);
  if (e) return {{}, e};
  pinned p;
  p.b = &b->b;
  p.rel = ownerReleaser(std::move(b));
  return {std::move(p), {}};
}

Result<readerCore::pinned> readerCore::getIndexBlock(bool fillCache) {
  if (indexBlock) {
    pinned p;
    p.b = &indexBlock->b;
    p.rel = ownerReleaser(indexBlock);
    return {std::move(p), {}};
  }
  return readBlockCached(indexBH, true, fillCache);
}

Result<readerCore::pinnedFilter> readerCore::getFilterBlock(bool fillCache) {
  if (filterBlock) {
    pinnedFilter p;
    p.v = &filterBlock->v;
    p.rel = ownerReleaser(filterBlock);
    return {std::move(p), {}};
  }
  if (cache) {
    Error ferr;
    cache::Handle h;
    if (fillCache) {
      h = cache->Get(filterBH.offset, [&]() -> std::pair<int, cache::Value> {
        auto [f, e] = readFilterBlock(filterBH);
        if (e) {
          ferr = e;
          return {0, cache::Value()};
        }
        return {static_cast<int>(f->raw.capacity), cacheValue(f)};
      });
    } else {
      h = cache->Get(filterBH.offset);
    }
    if (h) {
      auto* v = dynamic_cast<filterValue*>(static_cast<cachedBlock*>(h.Value()));
      if (v == nullptr) {
        h.Release();
        return {{}, newErrCorruptedBH(filterBH, "inconsistent block type")};
      }
      pinnedFilter p;
      p.v = &v->v;
      p.rel = std::make_unique<cache::Handle>(std::move(h));
      return {std::move(p), {}};
    }
    if (ferr) return {{}, ferr};
  }
  auto [f, e] = readFilterBlock(filterBH);
  if (e) return {{}, e};
  pinnedFilter p;
  p.v = &f->v;
  p.rel = ownerReleaser(std::move(f));
  return {std::move(p), {}};
}

iterator::IteratorPtr readerCore::getDataIterLocked(const blockHandle& bh, const util::Range* slice,
                                                    bool verify, bool fillCache) {
  if (auto e = getErr()) return iterator::NewEmptyIterator(e);
  auto [p, err] = readBlockCached(bh, verify, fillCache);
  if (err) return iterator::NewEmptyIterator(err);
  return std::make_unique<blockIter>(shared_from_this(), p.b, std::move(p.rel), slice, false);
}

iterator::IteratorPtr readerCore::getDataIter(const blockHandle& bh, const util::Range* slice,
                                              bool verify, bool fillCache) {
  std::shared_lock<std::shared_mutex> l(mu);
  return getDataIterLocked(bh, slice, verify, fillCache);
}

namespace {

// The index side of a table iterator: each index entry opens the data block it points at.
class indexIter final : public iterator::IteratorIndexer {
 public:
  indexIter(std::unique_ptr<blockIter> index, std::shared_ptr<readerCore> tr,
            std::optional<util::Range> slice, bool fillCache)
      : index_(std::move(index)),
        tr_(std::move(tr)),
        slice_(std::move(slice)),
        fillCache_(fillCache) {}
  ~indexIter() override { Release(); }

  bool First() override { return index_->First(); }
  bool Last() override { return index_->Last(); }
  bool Seek(std::string_view key) override { return index_->Seek(key); }
  bool Next() override { return index_->Next(); }
  bool Prev() override { return index_->Prev(); }
  bool Valid() const override { return index_->Valid(); }
  Error GetError() const override { return index_->GetError(); }
  void Release() override {
    index_->Release();
    tr_.reset();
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
    return tr_->getDataIter(bh, slice, tr_->verifyChecksum, fillCache_);
  }

 private:
  std::unique_ptr<blockIter> index_;
  std::shared_ptr<readerCore> tr_;
  std::optional<util::Range> slice_;
  bool fillCache_;
};

}  // namespace

Error readerCore::find(std::string_view key, bool filtered, const opt::ReadOptions* ro,
                       bool noValue, Reader::Found* out) {
  std::shared_lock<std::shared_mutex> l(mu);
  if (auto e = getErr()) return e;
  auto [ip, ierr] = getIndexBlock(true);
  if (ierr) return ierr;
  blockIter index(shared_from_this(), ip.b, std::move(ip.rel), nullptr, false);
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
    auto [fp, ferr] = getFilterBlock(true);
    if (!ferr) {
      bool may = fp.v->contains(*filter, bh.offset, key);
      fp.release();
      if (!may) return ErrNotFound();
    } else if (!errors::IsCorrupted(ferr)) {
      return ferr;
    }
  }
  const bool fill = !opt::Or(ro).GetDontFillCache();
  iterator::IteratorPtr data = getDataIterLocked(bh, nullptr, verifyChecksum, fill);
  if (!data->Seek(key)) {
    Error e = data->GetError();
    return e ? e : ErrNotFound();
  }
  out->key.assign(data->Key());
  if (!noValue) out->value.assign(data->Value());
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
  auto [ip, err] = c.getIndexBlock(fill);
  if (err) return iterator::NewEmptyIterator(err);
  auto index = std::make_unique<blockIter>(core_, ip.b, std::move(ip.rel), slice, true);
  std::optional<util::Range> s;
  if (slice) s = *slice;
  auto ii = std::make_unique<indexIter>(std::move(index), core_, std::move(s), fill);
  return iterator::NewIndexedIterator(std::move(ii), opt::GetStrict(&c.o, ro, opt::StrictReader));
}

Result<Reader::Found> Reader::Find(std::string_view key, bool filtered,
                                   const opt::ReadOptions* ro) {
  Found f;
  if (auto e = core_->find(key, filtered, ro, false, &f)) return {{}, e};
  return {std::move(f), {}};
}

Result<std::string> Reader::FindKey(std::string_view key, bool filtered,
                                    const opt::ReadOptions* ro) {
  Found f;
  if (auto e = core_->find(key, filtered, ro, true, &f)) return {{}, e};
  return {std::move(f.key), {}};
}

Result<std::string> Reader::Get(std::string_view key, const opt::ReadOptions* ro) {
  Found f;
  if (auto e = core_->find(key, false, ro, false, &f)) return {{}, e};
  if (core_->cmp_->Compare(f.key, key) != 0) return {{}, ErrNotFound()};
  return {std::move(f.value), {}};
}

Result<int64_t> Reader::OffsetOf(std::string_view key) {
  readerCore& c = *core_;
  std::shared_lock<std::shared_mutex> l(c.mu);
  if (auto e = c.getErr()) return {0, e};
  auto [ip, err] = c.getIndexBlock(true);
  if (err) return {0, err};
  blockIter index(core_, ip.b, std::move(ip.rel), nullptr, false);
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
  if (c.reader) {
    (void)c.reader->Close();
    c.reader.reset();
  }
  // Iterators that still walk the reader's own blocks keep them alive on their own.
  c.indexBlock.reset();
  c.filterBlock.reset();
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
    c.indexBlock = std::move(ib);
    if (c.filter) {
      auto [fb, ferr] = c.readFilterBlock(c.filterBH);
      if (ferr) {
        if (!errors::IsCorrupted(ferr)) return {nullptr, ferr};
        c.filter = nullptr;
      } else {
        c.filterBlock = std::move(fb);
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

 private:
  storage::ReaderPtr r_;
};

}  // namespace

std::unique_ptr<ReaderAt> NewStorageReaderAt(storage::ReaderPtr r) {
  return std::make_unique<storageReaderAt>(std::move(r));
}

}  // namespace leveldb::table
