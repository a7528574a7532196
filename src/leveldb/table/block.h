// A decoded block and the iterator over its entries.
//
// A `block` is the contents of one table block without its trailer, decompressed, together
// with the position of its restart array. Its bytes come from a buffer pool and go back to it
// on `Release`. Blocks are read-only once made, so one block may be shared by many iterators
// (through the block cache).
//
// A `blockIter` rebuilds each key from its shared prefix, jumps into the block by binary search
// over the restart points, walks backwards by decoding one restart interval and caching the
// entries before the current one, and can be limited to a key range inside the block.
//
// Damaged blocks never make the iterator read outside the block: the restart count is checked
// when the block is made (`newBlock`), restart indexes are clamped to the restart range, and
// each entry's lengths are checked against the bytes left before they are used.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/table/format.h"
#include "leveldb/util/range.h"
#include "leveldb/util/releaser.h"

namespace leveldb::table {

// Where a block's bytes live and go back to.
class blockStorage {
 public:
  virtual ~blockStorage() = default;
  // Gives the bytes back (to the buffer pool); the block's data is invalid afterwards.
  virtual void Release() = 0;
};

struct block {
  blockHandle bh;
  std::string_view data;                  // contents without the trailer, decompressed
  int restartsLen = 0;                    // the restart count from the last 4 bytes of data
  int restartsOffset = 0;                 // where the restart array starts and the entries end
  std::unique_ptr<blockStorage> storage;  // owner of data's bytes; absent for borrowed bytes
  size_t capacity = 0;                    // bytes held, charged to the block cache

  block() = default;
  block(const block&) = delete;
  block& operator=(const block&) = delete;
  ~block() { Release(); }

  // Gives the bytes back and forgets them. Idempotent.
  void Release();

  // Restart offset of restart point i, clamped: every index at or past restartsLen answers
  // restartsOffset (the end of the entries), every negative one 0.
  int restartOffset(int i) const;
};

// Checks the restart count and array of data and fills the block's layout fields. On failure
// returns the reason ("block too small", "bad restart count", "restart offset out of range").
// The block's own bytes stay in place either way.
[[nodiscard]] std::optional<std::string> initBlock(block& b);

// What a block iterator needs from the table it belongs to.
class blockContext {
 public:
  virtual ~blockContext() = default;
  virtual const comparer::BasicComparer& cmp() const = 0;
  // A corruption of the block at bh, wrapped with the table's file: its kind is found from bh.
  virtual Error newErrCorruptedBH(const blockHandle& bh, std::string reason) const = 0;
};

// The bytes of a block iterator's rebuilt key: room for common keys inside the iterator (so
// that the two block iterators of a point lookup allocate nothing), a heap array beyond.
class keyBuffer {
 public:
  keyBuffer() = default;
  keyBuffer(const keyBuffer&) = delete;
  keyBuffer& operator=(const keyBuffer&) = delete;

  const char* data() const { return heap_ ? heap_.get() : inline_; }
  // Room for n bytes, the first `keep` of which stay as they were.
  char* reserve(size_t n, size_t keep) {
    if (n > cap_) {
      size_t ncap = std::max(n, 2 * cap_);
      auto h = std::make_unique_for_overwrite<char[]>(ncap);
      std::memcpy(h.get(), data(), std::min(keep, cap_));
      heap_ = std::move(h);
      cap_ = ncap;
    }
    return heap_ ? heap_.get() : inline_;
  }
  // Frees the heap array.
  void reset() {
    heap_.reset();
    cap_ = sizeof inline_;
  }

 private:
  char inline_[64];
  std::unique_ptr<char[]> heap_;
  size_t cap_ = sizeof inline_;
};

class blockIter final : public iterator::Iterator {
 public:
  // An iterator positioned before the first entry of its range. `blk` must stay valid until the
  // iterator is released; `blockReleaser` (may be null) pins it and is released with the
  // iterator. With `includeLimit`, the first entry at or after the range's limit stays in range
  // (the index block uses this so that the block holding the limit is visited).
  blockIter(std::shared_ptr<const blockContext> ctx, const block* blk,
            std::unique_ptr<util::Releaser> blockReleaser, const util::Range* slice,
            bool includeLimit);
  ~blockIter() override { Release(); }

  bool First() override;
  bool Last() override;
  bool Seek(std::string_view key) override;
  bool Next() override;
  bool Prev() override;
  bool Valid() const override;
  std::string_view Key() const override;
  std::string_view Value() const override;
  Error GetError() const override { return err_; }
  void Release() override;
  void SetReleaser(std::unique_ptr<util::Releaser> r) override;

  // Standing on the first entry of the range; on the last entry of the range.
  bool isFirst() const;
  bool isLast() const;

 private:
  struct entry {
    std::string_view suffix;
    std::string_view value;
    size_t shared = 0;
    int n = 0;  // total length; 0 at the end of the entries
  };

  bool released() const { return dir_ == kDirReleased; }
  bool begin();  // the common start of every move: false when the iterator cannot move
  void setErr(Error err);
  void setCorrupted(const char* reason);
  // Decodes the entry at offset o. False with the error stored on damage; n = 0 at the end.
  bool decodeEntry(int o, entry* e);
  // Rebuilds key_ from the entry: the first `shared` bytes of key_ and the suffix (no copy for
  // an entry with nothing shared).
  bool applyKey(const entry& e);
  // Binary search over [rstart, rlimit) for the restart point at or before key.
  bool seekRestart(int rstart, int rlimit, std::string_view key, int* ri, int* roff);
  // The restart point whose interval holds offset o, searched in [rstart, rlimit).
  int restartIndexOf(int rstart, int rlimit, int o) const;
  bool rebuildCache(int ri);
  void clearCache();

  enum : int { kDirReleased = -1, kDirStart = 0, kDirEnd = 1, kDirBackward = 2, kDirForward = 3 };

  std::shared_ptr<const blockContext> ctx_;
  comparer::InlineComparer cmp_;  // ctx_'s comparer; used only while ctx_ is held
  const block* blk_;
  std::unique_ptr<util::Releaser> blockReleaser_;
  util::BasicReleaser releaser_;
  // The current key: a view into the block for an entry that stores its whole key, else into
  // keyBuf_, where the key is rebuilt from the previous one's prefix and the entry's suffix.
  std::string_view key_;
  keyBuffer keyBuf_;
  std::string_view value_;
  bool hasValue_ = false;
  int offset_ = 0;
  int prevOffset_ = 0;
  std::vector<int> prevNode_;
  std::string prevKeys_;
  int restartIndex_ = 0;
  int dir_ = kDirStart;
  int riStart_ = 0;
  int riLimit_ = 0;
  int offsetStart_ = 0;
  int offsetRealStart_ = 0;
  int offsetLimit_ = 0;
  Error err_;
};

}  // namespace leveldb::table
