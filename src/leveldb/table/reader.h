// Reading a table file.
//
// A `Reader` is opened once per table and shared by every thread. It answers point lookups
// (`Find`, `FindKey`, `Get`), position estimates (`OffsetOf`) and range iteration
// (`NewIterator`), reading blocks through the block cache (when given) and the buffer pool
// (when given). Damage is reported as corruption errors naming the file, the block kind and the
// block position:
//
//   leveldb/table: corruption on data-block (pos=4135): checksum mismatch, want=0x... got=0x...
//   [file=000012.ldb]
//
//   auto [r, err] = table::NewReader(std::move(file), size, fi, &getter, pool, &options);
//   if (err) return err;            // only I/O failures; a damaged table gives a reader whose
//                                   // every operation reports the damage
//   auto [kv, ferr] = r->Find(key, /*filtered=*/true, nullptr);
//   iterator::IteratorPtr it = r->NewIterator(nullptr, nullptr);
//   r->Release();                   // closes the file; later calls: ErrReaderReleased()
//
// Lifetimes. Readers are held by `std::shared_ptr` (the open-files cache keeps one). Iterators
// keep the reader's state alive on their own, so they stay memory-safe after `Release` (their
// next data block then reports `ErrReaderReleased()`). The block cache, the buffer pool and the
// comparer and filters of the options must outlive the reader and every block it put in the
// cache. `Find`, `FindKey` and `Get` return owned copies: the block they read may be evicted as
// soon as the lookup ends; `FindEntry` hands out views valid during its visitor's call only.
//
// Point lookups. A cached data block is searched where it lies in the block cache. A block that
// is not cached, and that the lookup is not going to put in the cache (`DontFillCache`, no
// block cache, or a full cache passing the block over), has its checksum checked and is then
// decompressed only as far as the entry looked for; anything unusual sends the lookup to the
// search of the whole block, which reports damage exactly as before.
//
// Concurrency. Every operation may run on many threads at once. Lookups, `OffsetOf`,
// `NewIterator` and the opening of each data block during iteration hold `mu` shared;
// `Release` holds it exclusively. The sticky error has its own small mutex, since lookups that
// hold `mu` only shared may set it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "leveldb/cache/cache.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/file_info.h"
#include "leveldb/storage/storage.h"
#include "leveldb/table/errors.h"
#include "leveldb/table/format.h"
#include "leveldb/util/range.h"

namespace leveldb::util {
class BufferPool;
}

namespace leveldb::table {

// The file a reader reads, by position.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off into dst. Fewer than n bytes come back only when the file ends
  // first, then with `storage::ErrEOF()` or no error; any other error is an I/O failure.
  [[nodiscard]] virtual Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) = 0;
  // Closes the file; `Release` of the reader calls it once.
  [[nodiscard]] virtual Error Close() = 0;
  // The first size bytes of the file mapped into memory (possibly fewer, when the file is
  // shorter), or null: the reader then reads every block by position.
  virtual storage::MappingPtr Map(uint64_t size) {
    (void)size;
    return nullptr;
  }
};

// A `ReaderAt` over an open storage reader (which it owns and closes).
std::unique_ptr<ReaderAt> NewStorageReaderAt(storage::ReaderPtr r);

class readerCore;

class Reader {
 public:
  // What `Find` returns: owned copies of the found key and its value.
  struct Found {
    std::string key;
    std::string value;
  };

  // Releases the reader if nobody did.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The entries of the table within `slice` (null: all), start inclusive, limit exclusive. A
  // range whose limit lies before its start is empty. Errors come from the iterator.
  iterator::IteratorPtr NewIterator(const util::Range* slice, const opt::ReadOptions* ro);

  // Looks only in the data block of the first index entry whose separator is >= key, and
  // returns that block's first entry whose key is >= key. With `filtered`, the table's filter
  // may rule the key out first. `ErrNotFound()` when nothing qualifies.
  [[nodiscard]] Result<Found> Find(std::string_view key, bool filtered, const opt::ReadOptions* ro);
  // The same, without the value.
  [[nodiscard]] Result<std::string> FindKey(std::string_view key, bool filtered,
                                            const opt::ReadOptions* ro);
  // What `FindEntry` hands its visitor: views into the block, valid only during the call.
  using EntryVisitor = void (*)(void* ctx, std::string_view key, std::string_view value);

  // `Find` without its copies: the entry `Find` would return is handed to visit(ctx, key,
  // value) once, while its block is pinned, and the caller copies what it keeps. On an error
  // (the same as `Find`'s) visit does not run.
  [[nodiscard]] Error FindEntry(std::string_view key, bool filtered, const opt::ReadOptions* ro,
                                EntryVisitor visit, void* ctx);
  template <class F>
  [[nodiscard]] Error FindEntry(std::string_view key, bool filtered, const opt::ReadOptions* ro,
                                F&& visit) {
    using Fn = std::remove_reference_t<F>;
    return FindEntry(
        key, filtered, ro,
        [](void* c, std::string_view k, std::string_view v) { (*static_cast<Fn*>(c))(k, v); },
        static_cast<void*>(&visit));
  }

  // The value of exactly key (no filter); `ErrNotFound()` when the found key differs.
  [[nodiscard]] Result<std::string> Get(std::string_view key, const opt::ReadOptions* ro);

  // The approximate file offset at which key would be stored: the offset of the data block
  // that would hold it, or the end of the data blocks for a key past the last one.
  [[nodiscard]] Result<int64_t> OffsetOf(std::string_view key);

  // Closes the file and frees the reader's own blocks; afterwards every operation returns
  // `ErrReaderReleased()`. Idempotent.
  void Release();

  // The sticky error (none for a sound, open reader). For diagnostics and tools.
  Error Err() const;

 private:
  friend Result<std::shared_ptr<Reader>> NewReader(std::unique_ptr<ReaderAt>, int64_t,
                                                   storage::FileInfo,
                                                   std::optional<cache::CacheGetter>,
                                                   util::BufferPool*, const opt::Options*);
  explicit Reader(std::shared_ptr<readerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<readerCore> core_;
};

// Opens a table of `size` bytes. `cache` is the block cache restricted to this table's
// namespace (absent: no block cache); `bpool` may be null; `o` is copied (null: defaults).
// The error is set only for an absent file ("leveldb/table: nil file") and for read failures
// other than end of file; a damaged table gives a reader whose sticky error is the corruption.
[[nodiscard]] Result<std::shared_ptr<Reader>> NewReader(std::unique_ptr<ReaderAt> f, int64_t size,
                                                        storage::FileInfo fi,
                                                        std::optional<cache::CacheGetter> cache,
                                                        util::BufferPool* bpool,
                                                        const opt::Options* o);

}  // namespace leveldb::table
