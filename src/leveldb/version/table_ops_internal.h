// Table files as the versions see them, and every operation that touches one.
//
// A `tFile` describes one sorted table file: its number, size, key bounds and the seek budget
// that feeds seek-triggered compaction. It is shared by every version that lists it
// (`tFilePtr`) and never changes after creation except `seekLeft`.
//
// `tOps` (one per session) creates table files through a `tWriter`, opens them for reading
// through the open-files cache (one `table::Reader` per table, shared by all threads, at most
// the cache's capacity open beyond those in use), serves lookups, offsets and iterators, and
// deletes a table once the last version holding it is gone *and* its last reader is released:
// `remove` hands the deletion to the open-files cache as the entry's delete action.
//
//   auto [w, err] = s->tops()->create();
//   w->append(ikey, value) ...;
//   auto [t, ferr] = w->finish();        // synced and closed; a tFile for the version
//   // on failure: w->drop()             // file deleted, number given back
//
// Thread safety: `tOps` has no lock of its own; its caches and buffer pool carry theirs, and
// every operation may be called from any thread. No cache action or value release here takes
// the session's version lock. A `tWriter` belongs to one thread.
//
// Lifetimes: an iterator from `newIterator` holds the open-files cache handle of its table, so
// the reader stays open (and the file on disk) until the iterator is released. The session owns
// `tOps` and must outlive every iterator made by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "leveldb/cache/cache.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/file_info.h"
#include "leveldb/table/reader.h"
#include "leveldb/util/range.h"

namespace leveldb {

namespace opt {
struct ReadOptions;
}  // namespace opt
namespace storage {
class File;
class Writer;
}  // namespace storage
namespace table {
class Writer;
class Reader;
}  // namespace table
namespace util {
class BufferPool;
}  // namespace util

class session;

// A user key bound that may be absent (unbounded).
using optKey = std::optional<std::string_view>;

// One table file.
struct tFile {
  tFile(uint64_t num, uint64_t size, iKey imin, iKey imax);

  // Number of the table file (type table).
  uint64_t num() const { return fd.num; }

  // The key is present and above the user key of imax.
  bool after(const iComparer& icmp, optKey ukey) const;
  // The key is present and below the user key of imin.
  bool before(const iComparer& icmp, optKey ukey) const;
  // The table's user-key span meets the closed range [umin, umax].
  bool overlaps(const iComparer& icmp, optKey umin, optKey umax) const;
  // Atomically takes one seek off the budget; the new value.
  int32_t consumeSeek() { return seekLeft.fetch_sub(1, std::memory_order_relaxed) - 1; }

  storage::FileInfo fd;           // type table, the file number
  std::atomic<int32_t> seekLeft;  // seeks left before this table asks for a compaction
  uint64_t size;                  // file size in bytes
  iKey imin;                      // smallest internal key in the table
  iKey imax;                      // largest internal key in the table
};

using tFilePtr = std::shared_ptr<tFile>;

// A new tFile with the seek budget size / 16 KiB, at least 100.
tFilePtr newTableFile(uint64_t num, uint64_t size, iKey imin, iKey imax);
// The seek budget of a new table of that size.
int32_t tableSeekBudget(uint64_t size);

// Byte counts and signed counts for log lines: shortenb(2097152) = "2MiB", sshortenb(-3072) =
// "-3KiB", sshortenb(0) = "~", sint(5) = "+5", sint(0) = "~".
std::string shortenb(int64_t n);
std::string sshortenb(int64_t n);
std::string sint(int64_t n);

class tOps;

// One table file being written. Created by `tOps::create`; ends in `finish` or `drop`.
class tWriter {
 public:
  ~tWriter();
  tWriter(const tWriter&) = delete;
  tWriter& operator=(const tWriter&) = delete;

  // Appends one entry (keys in ascending internal-key order). The table writer's error.
  [[nodiscard]] Error append(std::string_view key, std::string_view value);
  // Nothing appended yet.
  bool empty() const { return !first_.has_value(); }
  // Entries appended.
  int entries() const;
  // Bytes the table writer has produced so far.
  uint64_t bytesLen() const;
  // Whether bytesLen() >= n. Unlike bytesLen, a table writer that compresses blocks on
  // workers waits for the blocks in flight only while they could decide the answer.
  bool bytesLenAtLeast(uint64_t n) const;
  // Closes the file writer (its error ignored); idempotent.
  void close();
  // Writes index, filter and footer, syncs the file and closes it; the new table's tFile.
  // Always closes. On error the caller drops the writer.
  [[nodiscard]] Result<tFilePtr> finish();
  // Closes, deletes the file (error ignored) and gives its number back to the session.
  void drop();

  uint64_t num() const;

 private:
  friend class tOps;
  tWriter(tOps* t, std::shared_ptr<storage::File> file, std::unique_ptr<storage::Writer> w);

  tOps* t_;
  std::shared_ptr<storage::File> file_;
  std::unique_ptr<storage::Writer> w_;
  std::unique_ptr<table::Writer> tw_;
  std::optional<std::string> first_;
  std::string last_;
};

// The result of a point lookup in one table.
struct tFindResult {
  std::string key;    // the found internal key
  std::string value;  // its value (empty for findKey)
  Error err;          // ErrNotFound when the table holds no key >= the searched one
};

class tOps {
 public:
  // newTableOps: the open-files cache (LRU of the open-files capacity, none at 0), the block
  // cache (unless disabled; LRU of the block-cache capacity, none at 0) and the buffer pool
  // (baseline block size + 5).
  explicit tOps(session* s);
  ~tOps();
  tOps(const tOps&) = delete;
  tOps& operator=(const tOps&) = delete;

  // A new table file under a freshly allocated number. A creation error is returned and the
  // number stays used.
  [[nodiscard]] Result<std::unique_ptr<tWriter>> create();

  // The result of createFrom.
  struct createResult {
    tFilePtr t;
    int n = 0;  // entries written
    Error err;
  };
  // Writes every entry of src (walked with Next) into a new table. On any failure the partial
  // file is deleted and its number given back. An empty src still makes an empty table.
  [[nodiscard]] createResult createFrom(iterator::Iterator* src);

  // The open-files cache handle of f's reader (opened on a miss). Failed opens are not cached;
  // a damaged table is (its reader reports the corruption). ErrClosed on a closed cache.
  [[nodiscard]] Result<cache::Handle> open(const tFile& f);

  // Point lookups through the table's reader, with the filter.
  [[nodiscard]] tFindResult find(const tFile& f, std::string_view key, const opt::ReadOptions* ro);
  [[nodiscard]] tFindResult findKey(const tFile& f, std::string_view key,
                                    const opt::ReadOptions* ro);
  // The point lookup of `find` without its copies: the found entry goes to
  // visit(key, value) while its block is pinned (views valid only during the call). No visit
  // when the table holds no key >= the searched one (ErrNotFound) or on an error.
  template <class F>
  [[nodiscard]] Error findEntry(const tFile& f, std::string_view key, const opt::ReadOptions* ro,
                                F&& visit) {
    auto [h, err] = open(f);
    if (err) return err;
    return closedOr(h.Get<table::Reader>()->FindEntry(key, true, ro, std::forward<F>(visit)));
  }
  // The approximate offset of key in f.
  [[nodiscard]] Result<uint64_t> offsetOf(const tFile& f, std::string_view key);
  // An iterator over f restricted to slice (internal keys; null: all). It holds the cache
  // handle, so the reader stays open until the iterator is released. Errors come through an
  // empty iterator.
  iterator::IteratorPtr newIterator(const tFile& f, const util::Range* slice,
                                    const opt::ReadOptions* ro);

  // Deletes f's file once no reader holds it (at once when it is not open). A failed deletion
  // is only logged. Does nothing once closed.
  void remove(const tFile& f);

  // Closes the buffer pool, the open-files cache and the block cache. Idempotent.
  void close();

  cache::Cache* openFilesCache() const { return cache_.get(); }
  cache::Cache* blockCache() const { return bcache_.get(); }
  util::BufferPool* bufferPool() const { return bpool_.get(); }

 private:
  friend class tWriter;
  tFindResult find(const tFile& f, std::string_view key, const opt::ReadOptions* ro, bool noValue);
  // ErrClosed() for a reader that Close released under the caller; err otherwise.
  Error closedOr(Error err) const;

  session* s_;
  std::shared_ptr<cache::Cache> cache_;
  std::shared_ptr<cache::Cache> bcache_;
  std::shared_ptr<util::BufferPool> bpool_;
  std::atomic<bool> closed_{false};
};

}  // namespace leveldb
