// The shared state of a table reader and its block fetching, for the files of the reader.
//
// `readerCore` is what a `Reader` and every iterator made from it hold: the file (and its
// mapping), the block handles read at open, the pinned index and filter blocks, the sticky
// error and the block cache of the table. reader.cc opens tables, answers lookups and builds
// iterators over it; reader_blocks.cc reads, checks, decompresses and caches its blocks,
// including the read ahead of forward scans and the worker that produces a scan's next blocks.
// Locks: `mu` (shared for uses, exclusive for Release) guards the file, the map and the pinned
// blocks' lifetime; `errMu` guards the sticky error; `pinMu` guards the pinning of the index and
// filter blocks. A `readAhead` belongs to one iterator and is used by one thread at a time; a
// `scanWorker`'s ring is guarded by its own `mu`.
// Views: a `pinned` block stays valid until its releaser runs; blocks got without an owner are
// valid while `mu` is held.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "leveldb/cache/cache.h"
#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/filter/filter.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/table/block.h"
#include "leveldb/table/filter_block.h"
#include "leveldb/table/reader.h"
#include "leveldb/util/buffer.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/mutex.h"

namespace leveldb::table {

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

inline bool isEOF(const Error& e) { return e == storage::ErrEOF() || e == util::ErrEOF(); }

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
inline constexpr size_t kReadAheadLen = 256 << 10;
inline constexpr int kReadAheadAfter = 2;

// Once the block cache is full, one point-lookup miss in this many puts its block in.
inline constexpr unsigned kFillEvery = 32;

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

// A data block made ahead of its use by a scan's worker, as a use of it through the block cache
// gives it: the cache's entry for it (found there, or put there by the worker when the scan
// fills the cache), else the block read for this use alone, or the error that reading, checking
// or decompressing it gave.
struct producedBlock {
  blockHandle bh;
  cache::Handle h;
  std::shared_ptr<blockValue> b;
  Error err;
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

  // Every lookup and every data block of a scan asks: a sound reader answers from the flag
  // alone, without the mutex.
  Error getErr() const {
    if (!hasErr.load(std::memory_order_acquire)) return Error();
    std::lock_guard<std::mutex> l(errMu);
    return err;
  }
  void setErr(const Error& e) {
    std::lock_guard<std::mutex> l(errMu);
    err = e;
    hasErr.store(static_cast<bool>(err), std::memory_order_release);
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
  // or own holds the block that was read for this use alone. With pre (the block at bh made
  // ahead by a scan's worker, which asked and filled the cache as this use would), pre's cache
  // entry, block or error is the answer: neither the cache nor the file is asked again.
  // With readOnMiss off, a block that is not cached is not read either: no block, no error.
  Result<const block*> lookupBlock(const blockHandle& bh, bool verify, bool fillCache,
                                   cache::Handle* h, std::shared_ptr<blockValue>* own,
                                   readAhead* ra = nullptr, producedBlock* pre = nullptr,
                                   bool readOnMiss = true);
  // Whether a point lookup that misses the block cache puts the block in: always while the
  // cache has room, and once it is full only one miss in kFillEvery. A point read of data far
  // larger than the cache would otherwise replace a cached block on nearly every lookup, each
  // time for a block that is evicted long before it is asked for again; the blocks it samples
  // keep the cache full, and a block asked for often still gets in after a few lookups.
  bool fillOnMiss() const;
  // A point lookup in the data block at bh that is neither cached nor going to be: the stored
  // bytes are checked in full (the checksum), then decompressed only as far as the first entry
  // whose key is >= key, which goes to visit. True when it did so; false when the caller must
  // take the ordinary path, which then reads the whole block and reports whatever is wrong with
  // it exactly as always: any doubt (a checksum or stream that does not check out, entries
  // that do not decode, the end of the entries reached first) gives false.
  bool seekUncached(const blockHandle& bh, std::string_view key, Reader::EntryVisitor visit,
                    void* visitCtx);
  Result<pinned> readBlockCached(const blockHandle& bh, bool verify, bool fillCache,
                                 readAhead* ra = nullptr, producedBlock* pre = nullptr);
  // The index block, pinned by the reader from its first successful read on. `owned`: the
  // answer keeps the block alive on its own (for iterators, which may outlive Release); else it
  // is valid while mu is held.
  Result<pinned> getIndexBlock(bool fillCache, bool owned);
  // The filter block, pinned like the index block; valid while mu is held.
  Result<const filterBlockView*> getFilterBlock(bool fillCache);
  iterator::IteratorPtr getDataIter(const blockHandle& bh, const util::Range* slice, bool verify,
                                    bool fillCache, readAhead* ra = nullptr,
                                    producedBlock* pre = nullptr);
  iterator::IteratorPtr getDataIterLocked(const blockHandle& bh, const util::Range* slice,
                                          bool verify, bool fillCache, readAhead* ra = nullptr,
                                          producedBlock* pre = nullptr);
  // The lookup of Find: the found entry goes to visit (views valid during the call).
  Error find(std::string_view key, bool filtered, const opt::ReadOptions* ro,
             Reader::EntryVisitor visit, void* visitCtx);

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
  Error err;                        // guarded by errMu
  std::atomic<bool> hasErr{false};  // err is set; written under errMu
  util::BufferPool* bpool;
  opt::Options o;
  const comparer::Comparer* cmp_;
  const filter::Filter* filter = nullptr;
  bool verifyChecksum = true;
  int64_t size;
  int64_t dataEnd = 0;
  int64_t cacheCap = 0;  // the block cache's capacity when the reader was opened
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

// How many data blocks a scan's worker makes ahead of the scan (and how many of their bytes it
// holds at most, beyond a single block), and after how many data blocks requested in file order
// in a row a table iterator starts one: a seek followed by a walk inside one block starts no
// thread.
inline constexpr int kScanAheadBlocks = 32;
inline constexpr size_t kScanAheadBytes = 512 << 10;
inline constexpr int kScanWorkerAfter = 1;
// How long a scan that finds no block made waits for the worker without sleeping.
inline constexpr std::chrono::microseconds kScanSpin{50};

// The thread that reads, checks and decompresses the next data blocks of one forward table scan
// while the scan walks the current one. Blocks are numbered in index order from the entry after
// the one the scan stood on when the worker started; each is claimed once, by the worker or by
// the scan. The worker walks its own iterator over the table's index within the scan's range,
// claims the next unclaimed block, makes it as the scan's use of it would (producedBlock:
// through the block cache, filling it when the scan fills it) and puts it into its slot of a
// ring of kScanAheadBlocks. The scan takes the blocks in order; when it reaches a block nobody
// has claimed (the worker is behind: a scan over one source does less per block than the
// worker), it claims and reads that one itself, so that a scan is never slower than reading
// alone. Errors are only carried: the scan meets each where a walk that reads its blocks itself
// meets it, and never sees what the worker made after the point it stops. The worker reads
// under the reader's lock, shared, one block at a time, and ends by itself when the reader
// reports an error (a released reader) or the index ends. Destroying it stops and joins the
// thread; what it made and nobody took is dropped. A scan that stops early has at most the
// ring's blocks past its end read and, when it fills the cache, cached.
//
// Sleeping and waking: the worker sleeps while the ring is full (kScanAheadBlocks blocks or
// kScanAheadBytes of them) and is woken once the scan has taken half of it; the scan waits only
// for a block the worker is making, awake for up to kScanSpin, then asleep until it is put.
class scanWorker {
 public:
  // Starts a worker after the index entry at key `from` (an entry of `index`, which must stay
  // valid until the worker is destroyed), or returns null when no thread can be started (the
  // scan then reads its blocks itself).
  static std::unique_ptr<scanWorker> Start(std::shared_ptr<readerCore> tr, const block* index,
                                           const std::optional<util::Range>& slice,
                                           std::string_view from, bool verify, bool fillCache);
  ~scanWorker();
  scanWorker(const scanWorker&) = delete;
  scanWorker& operator=(const scanWorker&) = delete;

  // What Take found for the scan's next block.
  enum class took {
    made,   // the worker made it: out holds it (the caller checks that it is the block it wants)
    yours,  // nobody had claimed it: the scan reads it itself, the worker goes on after it
    ended,  // the worker makes no more blocks: the scan reads this one and drops the worker
  };
  took Take(producedBlock* out);

 private:
  scanWorker(std::shared_ptr<readerCore> tr, const block* index,
             const std::optional<util::Range>& slice, std::string_view from, bool verify,
             bool fillCache)
      : tr_(std::move(tr)),
        index_(index),
        slice_(slice),
        from_(from),
        verify_(verify),
        fillCache_(fillCache) {}
  void run();
  // Claims the next block for the worker, waiting for room in the ring; -1 once told to stop.
  int64_t claim();
  // Puts the block numbered seq, which the worker claimed, into its slot.
  void put(int64_t seq, producedBlock p);
  // The worker makes no block numbered from seq on.
  void end(int64_t seq);
  // Whether Take would find the scan's next block made, unclaimed, or the worker ended.
  bool nextReady() const REQUIRES(mu_) {
    return taken_ == claimed_ || made_[taken_ % kScanAheadBlocks] || taken_ >= endAt_;
  }

  // Set before the thread starts and read only by it.
  const std::shared_ptr<readerCore> tr_;
  const block* const index_;
  const std::optional<util::Range> slice_;
  const std::string from_;
  const bool verify_;
  const bool fillCache_;

  util::Mutex mu_;
  util::CondVar workCv_;                                  // the worker waits here for room or stop_
  util::CondVar takeCv_;                                  // the scan waits here for its next block
  producedBlock ring_[kScanAheadBlocks] GUARDED_BY(mu_);  // block seq in slot seq % size
  bool made_[kScanAheadBlocks] GUARDED_BY(mu_) = {};
  int64_t taken_ GUARDED_BY(mu_) = 0;          // blocks the scan took or read itself
  int64_t claimed_ GUARDED_BY(mu_) = 0;        // blocks claimed; those from taken_ on by the worker
  int64_t endAt_ GUARDED_BY(mu_) = INT64_MAX;  // the worker makes no block from here on
  size_t bytes_ GUARDED_BY(mu_) = 0;           // bytes of the blocks read that wait in the ring
  bool stop_ GUARDED_BY(mu_) = false;
  bool workerWaits_ GUARDED_BY(mu_) = false;
  bool scanWaits_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace leveldb::table
