#include "leveldb/table/reader.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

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

// How much a forward scan of a table reads at once, and after how many data blocks in file
// order it starts to: a seek followed by a short walk reads no more than it needs.
constexpr size_t kReadAheadLen = 256 << 10;
constexpr int kReadAheadAfter = 2;

}  // namespace

// The bytes a forward scan of one table read ahead of its position: one large read serves the
// next data blocks, which are then checked, decompressed and cached block by block as before.
// Owned by one table iterator (one thread at a time).
struct readAhead {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  uint64_t off = 0;                 // file offset of buf[0]
  size_t len = 0;                   // bytes of buf that hold file data
  uint64_t nextOff = ~uint64_t{0};  // where the last requested data block ended
  int run = 0;                      // data blocks requested in file order in a row

  // Notes a request for the data block at bh (with its trailer).
  void note(const blockHandle& bh) {
    run = bh.offset == nextOff ? run + 1 : 0;
    nextOff = bh.offset + bh.length + kBlockTrailerLen;
  }
  const char* find(uint64_t o, size_t n) const {
    if (len > 0 && o >= off && o - off <= len && n <= len - (o - off)) return buf.get() + (o - off);
    return nullptr;
  }
};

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

  // ra (may be null): the reading iterator's read-ahead, which may serve the block's bytes.
  Result<std::unique_ptr<pooledBytes>> readRawBlock(const blockHandle& bh, bool verify,
                                                    readAhead* ra = nullptr);
  Result<std::shared_ptr<blockValue>> readBlock(const blockHandle& bh, bool verify,
                                                readAhead* ra = nullptr);
  // The bytes [o, o + n) from ra, reading ahead when its scan runs in file order; null when the
  // caller must read them itself. A failed or short read ahead is forgotten: the caller's own
  // read then reports exactly what it always did.
  const char* readAheadBytes(readAhead* ra, uint64_t o, size_t n);
  Result<std::shared_ptr<filterValue>> readFilterBlock(const blockHandle& bh);
  // The block at bh, through the block cache when there is one: either h holds the cache entry
  // or own holds the block that was read for this use alone.
  Result<const block*> lookupBlock(const blockHandle& bh, bool verify, bool fillCache,
                                   cache::Handle* h, std::shared_ptr<blockValue>* own,
                                   readAhead* ra = nullptr);
  Result<pinned> readBlockCached(const blockHandle& bh, bool verify, bool fillCache,
                                 readAhead* ra = nullptr);
  // The index block, pinned by the reader from its first successful read on. `owned`: the
  // answer keeps the block alive on its own (for iterators, which may outlive Release); else it
  // is valid while mu is held.
  Result<pinned> getIndexBlock(bool fillCache, bool owned);
  // The filter block, pinned like the index block; valid while mu is held.
  Result<const filterBlockView*> getFilterBlock(bool fillCache);
  iterator::IteratorPtr getDataIter(const blockHandle& bh, const util::Range* slice, bool verify,
                                    bool fillCache, readAhead* ra = nullptr);
  iterator::IteratorPtr getDataIterLocked(const blockHandle& bh, const util::Range* slice,
                                          bool verify, bool fillCache, readAhead* ra = nullptr);
  Error find(std::string_view key, bool filtered, const opt::ReadOptions* ro, bool noValue,
             Reader::Found* out);

  mutable std::shared_mutex mu;
  storage::FileInfo fi;
  std::unique_ptr<ReaderAt> reader;
  // The file mapped into memory (null where it cannot be). Lookups and the index, filter and
  // meta blocks take their blocks from the map instead of reading them, which saves a system
  // call and a copy per block; blocks reaching past its end (a file shorter than its size) are
  // read as always. Iterators (scans, compactions) read by position with their read ahead
  // instead: they are as fast that way, and do not leave every page of every table they walked
  // counted in the process's resident memory. Dropped by Release.
  storage::MappingPtr map;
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
  // The index and filter blocks, read at open without a block cache and pinned at their first
  // successful read with one (the cache may still hold them too), so that a lookup searches
  // the index without a cache lookup. Set once under pinMu (the pointers published after the
  // owners), reset only by Release, which holds mu exclusively.
  std::mutex pinMu;
  std::shared_ptr<blockValue> indexBlock;
  std::shared_ptr<filterValue> filterBlock;
  std::atomic<const block*> indexPin{nullptr};
  std::atomic<const filterBlockView*> filterPin{nullptr};

  // Pins b unless another thread pinned its own copy first; returns the pinned one.
  std::shared_ptr<blockValue> pinIndex(std::shared_ptr<blockValue> b) {
    std::lock_guard<std::mutex> l(pinMu);
    if (!indexBlock) {
      indexBlock = std::move(b);
      indexPin.store(&indexBlock->b, std::memory_order_release);
    }
    return indexBlock;
  }
  const filterBlockView* pinFilter(std::shared_ptr<filterValue> f) {
    std::lock_guard<std::mutex> l(pinMu);
    if (!filterBlock) {
      filterBlock = std::move(f);
      filterPin.store(&filterBlock->v, std::memory_order_release);
    }
    return &filterBlock->v;
  }
};

const char* readerCore::readAheadBytes(readAhead* ra, uint64_t o, size_t n) {
  if (ra == nullptr) return nullptr;
  if (const char* p = ra->find(o, n)) return p;
  if (ra->run < kReadAheadAfter) return nullptr;
  // The caller checked that [o, o + n) ends before the footer; so does the read ahead.
  const uint64_t end = static_cast<uint64_t>(size) - kFooterLen;
  size_t want = std::max(kReadAheadLen, n);
  if (want > end - o) want = static_cast<size_t>(end - o);
  if (ra->cap < want) {
    ra->buf.reset(new char[want]);
    ra->cap = want;
  }
  ra->len = 0;
  auto [got, err] = reader->ReadAt(ra->buf.get(), want, o);
  if ((err && !isEOF(err)) || got < n) return nullptr;
  ra->off = o;
  ra->len = got;
  return ra->buf.get();
}

Result<std::unique_ptr<pooledBytes>> readerCore::readRawBlock(const blockHandle& bh, bool verify,
                                                              readAhead* ra) {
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
  std::unique_ptr<pooledBytes> raw;
  const char* p = nullptr;
  if (map && ra == nullptr && bh.offset + n + kBlockTrailerLen <= map->Bytes().size()) {
    p = map->Bytes().data() + bh.offset;
  } else {
    p = readAheadBytes(ra, bh.offset, n + kBlockTrailerLen);
  }
  if (p == nullptr) {
    raw = std::make_unique<pooledBytes>(
        bpool, util::BufferPoolGet(bpool, static_cast<int>(n + kBlockTrailerLen)));
    auto [got, rerr] = reader->ReadAt(raw->bytes().data(), n + kBlockTrailerLen, bh.offset);
    if (rerr && !isEOF(rerr)) return {nullptr, rerr};
    if (got < n + kBlockTrailerLen) {
      // Never hand on what an earlier user left in a pooled buffer.
      return {nullptr, newErrCorruptedBH(bh, "truncated block read")};
    }
    p = raw->bytes().data();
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
      if (!raw) {
        // Mapped or read ahead: the block gets its own bytes, for the cache and the iterators.
        raw = std::make_unique<pooledBytes>(bpool, util::BufferPoolGet(bpool, static_cast<int>(n)));
        std::memcpy(raw->bytes().data(), p, n);
      }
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

Result<std::shared_ptr<blockValue>> readerCore::readBlock(const blockHandle& bh, bool verify,
                                                          readAhead* ra) {
  auto [bytes, err] = readRawBlock(bh, verify, ra);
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

Result<const block*> readerCore::lookupBlock(const blockHandle& bh, bool verify, bool fillCache,
                                             cache::Handle* h, std::shared_ptr<blockValue>* own,
                                             readAhead* ra) {
  if (cache) {
    Error ferr;
    if (fillCache) {
      *h = cache->Get(bh.offset, [&]() -> std::pair<int, cache::Value> {
        auto [b, e] = readBlock(bh, verify, ra);
        if (e) {
          ferr = e;
          return {0, cache::Value()};
        }
        return {static_cast<int>(b->b.capacity), cacheValue(b)};
      });
    } else {
      *h = cache->Get(bh.offset);
    }
    if (*h) {
      auto* v = dynamic_cast<blockValue*>(static_cast<cachedBlock*>(h->Value()));
      if (v == nullptr) {
        h->Release();
        return {nullptr, newErrCorruptedBH(bh, "inconsistent block type")};
      }
      return {&v->b, {}};
    }
    if (ferr) return {nullptr, ferr};
  }
  auto [b, e] = readBlock(bh, verify, ra);
  if (e) return {nullptr, e};
  *own = std::move(b);
  return {&(*own)->b, {}};
}

Result<readerCore::pinned> readerCore::readBlockCached(const blockHandle& bh, bool verify,
                                                       bool fillCache, readAhead* ra) {
  cache::Handle h;
  std::shared_ptr<blockValue> own;
  auto [b, err] = lookupBlock(bh, verify, fillCache, &h, &own, ra);
  if (err) return {{}, err};
  pinned p;
  p.b = b;
  if (h) {
    p.rel = std::make_unique<cache::Handle>(std::move(h));
  } else {
    p.rel = ownerReleaser(std::move(own));
  }
  return {std::move(p), {}};
}

Result<readerCore::pinned> readerCore::getIndexBlock(bool fillCache, bool owned) {
  pinned p;
  if (const block* b = indexPin.load(std::memory_order_acquire)) {
    p.b = b;
    if (owned) {
      std::lock_guard<std::mutex> l(pinMu);
      p.rel = ownerReleaser(indexBlock);
    }
    return {std::move(p), {}};
  }
  cache::Handle h;
  std::shared_ptr<blockValue> own;
  if (Error err = lookupBlock(indexBH, true, fillCache, &h, &own).err) return {{}, err};
  if (h) {
    // A share of the cached value that outlives the handle: the bytes stay until the last
    // holder lets go, whatever the cache does with its entry (lookupBlock checked the type).
    own = std::shared_ptr<blockValue>(
        h.SharedValue(), static_cast<blockValue*>(static_cast<cachedBlock*>(h.Value())));
  }
  own = pinIndex(std::move(own));
  p.b = &own->b;
  if (owned) p.rel = ownerReleaser(std::move(own));
  return {std::move(p), {}};
}

Result<const filterBlockView*> readerCore::getFilterBlock(bool fillCache) {
  if (const filterBlockView* v = filterPin.load(std::memory_order_acquire)) return {v, {}};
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
        return {nullptr, newErrCorruptedBH(filterBH, "inconsistent block type")};
      }
      return {pinFilter(std::shared_ptr<filterValue>(h.SharedValue(), v)), {}};
    }
    if (ferr) return {nullptr, ferr};
  }
  auto [f, e] = readFilterBlock(filterBH);
  if (e) return {nullptr, e};
  return {pinFilter(std::move(f)), {}};
}

iterator::IteratorPtr readerCore::getDataIterLocked(const blockHandle& bh, const util::Range* slice,
                                                    bool verify, bool fillCache, readAhead* ra) {
  if (auto e = getErr()) return iterator::NewEmptyIterator(e);
  auto [p, err] = readBlockCached(bh, verify, fillCache, ra);
  if (err) return iterator::NewEmptyIterator(err);
  return std::make_unique<blockIter>(shared_from_this(), p.b, std::move(p.rel), slice, false);
}

iterator::IteratorPtr readerCore::getDataIter(const blockHandle& bh, const util::Range* slice,
                                              bool verify, bool fillCache, readAhead* ra) {
  std::shared_lock<std::shared_mutex> l(mu);
  return getDataIterLocked(bh, slice, verify, fillCache, ra);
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
    return tr_->getDataIter(bh, slice, tr_->verifyChecksum, fillCache_, ra_.get());
  }

 private:
  std::unique_ptr<blockIter> index_;
  std::shared_ptr<readerCore> tr_;
  std::optional<util::Range> slice_;
  bool fillCache_;
  std::unique_ptr<readAhead> ra_;  // made at the first data block
};

}  // namespace

Error readerCore::find(std::string_view key, bool filtered, const opt::ReadOptions* ro,
                       bool noValue, Reader::Found* out) {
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
  const bool fill = !opt::Or(ro).GetDontFillCache();
  cache::Handle h;
  std::shared_ptr<blockValue> own;
  auto [b, berr] = lookupBlock(bh, verifyChecksum, fill, &h, &own);
  if (berr) return berr;
  blockIter data(ctx, b, nullptr, nullptr, false);
  if (!data.Seek(key)) {
    Error e = data.GetError();
    return e ? e : ErrNotFound();
  }
  out->key.assign(data.Key());
  if (!noValue) out->value.assign(data.Value());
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
