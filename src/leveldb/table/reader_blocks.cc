#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "leveldb/table/reader_core_internal.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace leveldb::table {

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
                                             readAhead* ra, producedBlock* pre, bool readOnMiss) {
  Error ferr;
  if (pre) {
    // The worker asked the cache (and filled it) as this use would have: its answer stands.
    if (pre->h) {
      *h = std::move(pre->h);
    } else if (pre->err) {
      return {nullptr, std::move(pre->err)};
    } else {
      *own = std::move(pre->b);
      return {&(*own)->b, {}};
    }
  } else if (cache) {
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
  if (!readOnMiss) return {nullptr, {}};
  auto [b, e] = readBlock(bh, verify, ra);
  if (e) return {nullptr, e};
  *own = std::move(b);
  return {&(*own)->b, {}};
}

bool readerCore::fillOnMiss() const {
  if (cache->Cache->Size() < cacheCap - cacheCap / 16) return true;
  // Which misses sample the cache needs no coordination between threads.
  thread_local unsigned misses = 0;
  return ++misses % kFillEvery == 0;
}

namespace {

// The bytes of one thread's uncached lookups: reused, so that such a lookup allocates nothing.
struct scratch {
  std::unique_ptr<char[]> p;
  size_t cap = 0;
  char* get(size_t n) {
    if (n > cap) {
      p = std::make_unique_for_overwrite<char[]>(n);
      cap = n;
    }
    return p.get();
  }
};
thread_local scratch rawScratch, blockScratch;

// A varint of at most 32 bits from [p, end); 0 when it does not fit there.
size_t getVarint32(const char* p, const char* end, uint32_t* v) {
  uint32_t r = 0;
  for (size_t i = 0; i < 5 && p + i < end; i++) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (i == 4 && b > 0x0f) return 0;
    r |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *v = r;
      return i + 1;
    }
  }
  return 0;
}

}  // namespace

bool readerCore::seekUncached(const blockHandle& bh, std::string_view key,
                              Reader::EntryVisitor visit, void* visitCtx) {
  // Only a block whose checksum is checked: its bytes are then exactly what the writer made,
  // whose entries are sorted, so the first entry >= key from the start of the block is the one
  // the restart search of the ordinary path finds.
  if (!verifyChecksum) return false;
  const uint64_t end = static_cast<uint64_t>(size) - kFooterLen;
  if (bh.length > end || bh.offset > end - bh.length ||
      end - bh.length - bh.offset < kBlockTrailerLen ||
      bh.length + kBlockTrailerLen > static_cast<uint64_t>(INT_MAX)) {
    return false;
  }
  const size_t n = static_cast<size_t>(bh.length);
  const char* p;
  if (map && bh.offset + n + kBlockTrailerLen <= map->Bytes().size()) {
    p = map->Bytes().data() + bh.offset;
  } else {
    char* buf = rawScratch.get(n + kBlockTrailerLen);
    auto [got, rerr] = reader->ReadAt(buf, n + kBlockTrailerLen, bh.offset);
    if ((rerr && !isEOF(rerr)) || got < n + kBlockTrailerLen) return false;
    p = buf;
  }
  if (getUint32LE(p + n + 1) != util::NewCRC(std::string_view(p, n + 1)).Value()) return false;

  comparer::InlineComparer cmp(&this->cmp());
  if (static_cast<uint8_t>(p[n]) == kBlockTypeNoCompression) {
    // Nothing to decompress: the ordinary search over the stored bytes, which the map (or
    // the scratch buffer) keeps valid for the duration of the call.
    block b;
    b.bh = bh;
    b.data = std::string_view(p, n);
    if (initBlock(b)) return false;
    blockIter it(std::shared_ptr<const blockContext>(std::shared_ptr<void>(), this), &b, nullptr,
                 nullptr, false);
    if (!it.Seek(key)) return false;
    visit(visitCtx, it.Key(), it.Value());
    return true;
  }
  if (static_cast<uint8_t>(p[n]) != kBlockTypeSnappyCompression) return false;
  const std::string_view src(p, n);
  auto dlen = snappyDecodedLen(src);
  if (!dlen || *dlen > kSnappyMaxExpansion * n || *dlen > INT_MAX || *dlen < 8) return false;
  // The restart array (its count and at least one offset) takes the last 8 bytes or more.
  const size_t entriesMax = *dlen - 8;
  char* out = blockScratch.get(*dlen);
  snappyStream dec(src, out, *dlen);
  keyBuffer kb;
  size_t klen = 0;
  for (size_t o = 0;;) {
    if (o >= entriesMax || !dec.fill(std::min(o + 15, *dlen))) return false;
    const char* e = out + o;
    const char* lim = out + dec.produced();
    uint32_t shared, unshared, vlen;
    size_t h1 = getVarint32(e, lim, &shared);
    size_t h2 = h1 ? getVarint32(e + h1, lim, &unshared) : 0;
    size_t h3 = h2 ? getVarint32(e + h1 + h2, lim, &vlen) : 0;
    if (h3 == 0) return false;
    // Keys in a block strictly increase, so only the first one can be empty: an empty key
    // further on is the start of the restart array (whose first offset is 0), and this walk
    // has run past the last entry without finding key.
    if (shared > klen || (o == 0 && shared != 0) || (o > 0 && shared + unshared == 0)) {
      return false;
    }
    const size_t hdr = h1 + h2 + h3;
    if (hdr > entriesMax - o || static_cast<uint64_t>(unshared) + vlen > entriesMax - o - hdr) {
      return false;
    }
    const size_t next = o + hdr + unshared + vlen;
    if (!dec.fill(next)) return false;
    char* kp = kb.reserve(shared + unshared, shared);
    std::memcpy(kp + shared, e + hdr, unshared);
    klen = shared + unshared;
    std::string_view k(kp, klen);
    if (cmp.Compare(k, key) >= 0) {
      visit(visitCtx, k, std::string_view(e + hdr + unshared, vlen));
      return true;
    }
    o = next;
  }
}

Result<readerCore::pinned> readerCore::readBlockCached(const blockHandle& bh, bool verify,
                                                       bool fillCache, readAhead* ra,
                                                       producedBlock* pre) {
  cache::Handle h;
  std::shared_ptr<blockValue> own;
  auto [b, err] = lookupBlock(bh, verify, fillCache, &h, &own, ra, pre);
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

// ---- scanWorker ----

std::unique_ptr<scanWorker> scanWorker::Start(std::shared_ptr<readerCore> tr, const block* index,
                                              const std::optional<util::Range>& slice,
                                              std::string_view from, bool verify, bool fillCache) {
  std::unique_ptr<scanWorker> w(
      new scanWorker(std::move(tr), index, slice, from, verify, fillCache));
  try {
    w->thread_ = std::thread([p = w.get()] { p->run(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process at its limit): the scan reads its own blocks, as it
    // always could.
    return nullptr;
  }
  return w;
}

scanWorker::~scanWorker() {
  {
    util::MutexLock l(mu_);
    stop_ = true;
  }
  workCv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

scanWorker::took scanWorker::Take(producedBlock* out) {
  // A block the worker is making is done in a few microseconds: waited for awake, since falling
  // asleep and being woken costs the scan more than that.
  const auto until = std::chrono::steady_clock::now() + kScanSpin;
  for (int i = 1;; i++) {
    {
      util::MutexLock l(mu_);
      if (nextReady()) break;
    }
    if (i % 16 == 0 && std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
  }
  bool wake = false;
  took t;
  {
    util::MutexLock l(mu_);
    while (!nextReady()) {
      scanWaits_ = true;
      takeCv_.Wait(mu_);
    }
    scanWaits_ = false;
    const int slot = static_cast<int>(taken_ % kScanAheadBlocks);
    if (taken_ < claimed_ && made_[slot]) {
      *out = std::move(ring_[slot]);
      ring_[slot] = producedBlock();
      made_[slot] = false;
      taken_++;
      bytes_ -= out->b ? out->b->b.capacity : 0;
      wake = workerWaits_ && claimed_ - taken_ <= kScanAheadBlocks / 2 &&
             bytes_ <= kScanAheadBytes / 2;
      if (wake) workerWaits_ = false;
      t = took::made;
    } else if (taken_ < claimed_ || endAt_ != INT64_MAX) {
      // Claimed by a worker that quit before making it, or nothing more from the worker.
      t = took::ended;
    } else {
      claimed_++;
      taken_++;
      t = took::yours;
    }
  }
  if (wake) workCv_.NotifyOne();
  return t;
}

int64_t scanWorker::claim() {
  util::MutexLock l(mu_);
  while (!stop_ && (claimed_ - taken_ >= kScanAheadBlocks ||
                    (claimed_ > taken_ && bytes_ >= kScanAheadBytes))) {
    workerWaits_ = true;
    workCv_.Wait(mu_);
  }
  if (stop_) return -1;
  return claimed_++;
}

void scanWorker::put(int64_t seq, producedBlock p) {
  bool wake = false;
  {
    util::MutexLock l(mu_);
    const int slot = static_cast<int>(seq % kScanAheadBlocks);
    bytes_ += p.b ? p.b->b.capacity : 0;
    ring_[slot] = std::move(p);
    made_[slot] = true;
    wake = scanWaits_;
  }
  if (wake) takeCv_.NotifyOne();
}

void scanWorker::end(int64_t seq) {
  bool wake = false;
  {
    util::MutexLock l(mu_);
    endAt_ = seq;
    wake = scanWaits_;
  }
  if (wake) takeCv_.NotifyOne();
}

void scanWorker::run() {
  int64_t unmade = -1;  // a block the worker claimed and did not make
  {
    // The worker's own walk over the index: the scan's range with its limit entry included, as
    // the scan's index iterator has it, so that it never makes a block the scan cannot reach.
    // The blocks are read ahead in large pieces from the start.
    blockIter idx(tr_, index_, nullptr, slice_ ? &*slice_ : nullptr, true);
    readAhead ra;
    ra.run = kReadAheadAfter;
    bool ok = idx.Seek(from_);
    int64_t at = -1;  // the block of the entry idx stands on (-1: the entry at from_)
    while (ok) {
      const int64_t seq = claim();
      if (seq < 0) break;
      unmade = seq;
      // Blocks the scan claimed and read itself are passed over.
      while (ok && at < seq) {
        ok = idx.Next();
        at++;
      }
      if (!ok) break;
      const auto decoded = decodeBlockHandle(idx.Value());
      // The scan reports a handle that does not decode when it reaches it.
      if (decoded.second == 0) break;
      const blockHandle bh = decoded.first;
      producedBlock p;
      p.bh = bh;
      {
        std::shared_lock<std::shared_mutex> l(tr_->mu);
        // A reader with an error (released) reads nothing more; the scan asks it itself.
        if (tr_->getErr()) break;
        // The block cache is asked, and filled, here as the scan would ask and fill it when it
        // reached the block, so that the scan's own thread does neither: a scan over cached
        // blocks reads nothing, and one that fills the cache leaves it as it always did.
        auto read = [&] {
          auto [b, err] = tr_->readBlock(bh, verify_, &ra);
          p.b = std::move(b);
          p.err = std::move(err);
        };
        if (!tr_->cache) {
          read();
        } else if (fillCache_) {
          p.h = tr_->cache->Get(bh.offset, [&]() -> std::pair<int, cache::Value> {
            read();
            if (p.err) return {0, cache::Value()};
            return {static_cast<int>(p.b->b.capacity), cacheValue(p.b)};
          });
          if (p.h) p.b.reset();  // the cache's entry stands for it
        } else {
          p.h = tr_->cache->Get(bh.offset);
          if (!p.h) read();
        }
      }
      put(seq, std::move(p));
      unmade = -1;
    }
  }
  int64_t endAt;
  {
    util::MutexLock l(mu_);
    endAt = unmade >= 0 ? unmade : claimed_;
  }
  end(endAt);
}

}  // namespace leveldb::table
