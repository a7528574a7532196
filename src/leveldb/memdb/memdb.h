// The memory table: an in-memory sorted key/value table, the first home of every write.
//
// A skip list whose nodes are runs of 64-bit slots in one array (`nodeData`) and whose keys and
// values live in an append-only byte arena, so that an insertion allocates nothing of its own.
// The table treats keys as opaque bytes ordered by a `comparer::BasicComparer` (the engine
// passes its internal-key comparer).
//
// Searches mostly compare keys without reading them from the arena: every node caches the first
// 16 bytes of its key's bytewise-ordered part, and a search compares those first. That part is
// the whole key under the bytewise comparer, and the user key (all bytes but the 8-byte trailer;
// all bytes of a key shorter than 8) under an internal-key comparer over the bytewise comparer.
// Under any other comparer the cached bytes are zero, so every comparison goes to the comparer.
//
// The arena is a list of chunks that never move: an entry that does not fit in the rest of the
// current chunk goes to a new chunk (the abandoned tail counts as used), and an entry larger
// than a quarter of the chunk size gets a chunk of its own. So every key and value handed out
// (by Get, Find and the iterator's Key/Value) stays valid and unchanged until `Reset` or the
// destruction of the table, also while other threads insert and the table grows.
//
// Locking: `mu` (a std::shared_mutex) guards every field below it. Put and Delete take it
// exclusively; lookups, size queries and each iterator step take it shared, and no operation
// takes it twice on one thread. `Reset` takes no lock: it is only called on a table nobody
// else uses.
//
//   memdb::DB db(&icmp, 4 << 20);
//   (void)db.Put(k, v);
//   auto it = db.NewIterator(std::nullopt);
//   for (it->First(); it->Valid(); it->Next()) use(it->Key(), it->Value());
//   it->Release();
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/util/range.h"

namespace leveldb::memdb {

inline constexpr int kMaxHeight = 12;
inline constexpr int kBranching = 4;

// The engine's not-found error (the same value as errors::ErrNotFound()).
const Error& ErrNotFound();
// "leveldb/memdb: iterator released".
const Error& ErrIterReleased();

// The result of Find: the first entry whose key is not less than the given key.
struct FindResult {
  std::string_view key;  // view into the arena, valid until Reset
  std::string_view value;
  Error err;  // ErrNotFound() when there is no such entry
};

class DB {
 public:
  // cmp is not owned and must outlive the table. capacity: arena bytes reserved up front.
  DB(const comparer::BasicComparer* cmp, size_t capacity);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Inserts, or overwrites the value of an equal key. Errors only for a key or value longer
  // than UINT32_MAX bytes.
  Error Put(std::string_view key, std::string_view value);
  // Unlinks the equal entry; ErrNotFound() if there is none.
  Error Delete(std::string_view key);

  bool Contains(std::string_view key) const;
  // The value of the equal entry (a view valid until Reset), or ErrNotFound().
  Result<std::string_view> Get(std::string_view key) const;
  FindResult Find(std::string_view key) const;

  // A new iterator over this table, limited to [Start, Limit) when a range is given. The table
  // must outlive the iterator.
  iterator::IteratorPtr NewIterator(std::optional<util::Range> slice) const;

  // Bytes the arena holds without growing (the sum of its chunks).
  size_t Capacity() const;
  // Bytes of the live entries' keys and values.
  size_t Size() const;
  // Capacity minus arena bytes used (overwritten and deleted entries and abandoned chunk tails
  // count as used).
  size_t Free() const;
  // Number of live entries.
  size_t Len() const;

  // Empties the table for reuse, keeping its node array and the arena's largest chunk, and
  // reseeds the height generator so the same insertions give the same heights. No lock: the
  // caller guarantees nobody else uses the table. Invalidates every view handed out.
  void Reset();

  // The heights of the live nodes in key order (for tests of the seeded generator).
  std::vector<int> heightsForTest() const;

 private:
  friend class dbIter;

  // Node slots. A node is a run of nNext + height slots:
  //   nHeight  number of levels the node is linked on (kMaxHeight for the head)
  //   nKV      address of the entry in the arena: the key bytes, then the value bytes
  //   nKey     key length
  //   nVal     value length
  //   nPrefix  two slots: bytes 0-7 and 8-15 of the key's bytewise-ordered part, big-endian and
  //            zero-padded, so that comparing them as numbers orders the nodes the way the
  //            comparer does whenever they differ (zero in the head, and in every node when
  //            prefixMode is kNoPrefix)
  //   nNext    one slot per level: the index of the next node on that level, 0 for none
  // The slots a search reads (nPrefix, nNext) and those an iterator step reads (nKV to nNext)
  // are kept close together, so that a visit mostly touches one cache line.
  enum : size_t { nHeight = 0, nKV = 1, nKey = 2, nVal = 3, nPrefix = 4, nNext = 6 };

  // Which bytes of a key the nPrefix slots cache, chosen once from the comparer.
  enum PrefixMode { kNoPrefix, kWholeKey, kUserKey };

  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  // Unlocked helpers: the caller holds mu (shared or exclusive as noted).
  size_t findGE(std::string_view key, bool prev, bool* exact) const;  // prev needs exclusive
  size_t findLT(std::string_view key) const;
  size_t findLast() const;
  // The comparer's sign for node's key against key, whose prefix slots are kp.
  int compareNode(size_t node, std::string_view key, const uint64_t kp[2]) const;
  void keyPrefix(std::string_view key, uint64_t kp[2]) const;
  std::string_view nodeKey(size_t node) const;
  std::string_view nodeValue(size_t node) const;
  size_t next(size_t node, int level) const { return nodeData[node + nNext + level]; }
  int randHeight();
  char* arenaAlloc(size_t n);  // exclusive
  void initHead();

  const comparer::BasicComparer* cmp;
  PrefixMode prefixMode;

  mutable std::shared_mutex mu;
  uint64_t rnd;                    // height generator state
  std::vector<Chunk> chunks;       // the arena; chunks never move
  size_t cur = 0;                  // index of the chunk being filled (when chunks is not empty)
  size_t curUsed = 0;              // bytes used in chunks[cur]
  size_t chunkSize;                // size of the next regular chunk
  size_t arenaCap = 0;             // sum of chunk sizes
  size_t arenaUsed = 0;            // bytes used, abandoned tails included
  std::vector<uint64_t> nodeData;  // the nodes; index 0 is the head
  size_t prevNode[kMaxHeight] = {};
  // The last node, when the last insert made it so and nothing searched since: prevNode then
  // holds the last node of every level, the predecessors of any greater key. 0 otherwise.
  size_t tail = 0;
  int maxHeight = 1;
  size_t n = 0;
  size_t kvSize = 0;
};

}  // namespace leveldb::memdb
