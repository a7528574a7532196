#include "leveldb/memdb/memdb.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "leveldb/errors/errors.h"
#include "leveldb/keys/key.h"
#include "leveldb/util/format.h"

namespace leveldb::memdb {

const Error& ErrNotFound() { return errors::ErrNotFound(); }

const Error& ErrIterReleased() {
  static const Error e = errors::New("leveldb/memdb: iterator released");
  return e;
}

namespace {

constexpr uint64_t kSeed = 0xdeadbeef;
constexpr size_t kMinChunk = 4096;
constexpr size_t kMaxChunk = size_t{64} << 20;

uint64_t loadBE64(const unsigned char* b) {
  uint64_t x = 0;
  for (int i = 0; i < 8; i++) x = (x << 8) | b[i];
  return x;
}

}  // namespace

DB::DB(const comparer::BasicComparer* cmp, size_t capacity)
    : cmp(cmp), rnd(kSeed), chunkSize(std::max(capacity, kMinChunk)) {
  // Only the process-wide bytewise comparer is known to order keys bytewise; a comparer of
  // another identity, even one under the same name, gets no cached bytes.
  const comparer::Comparer* bytewise = comparer::DefaultComparer();
  const auto* icmp = dynamic_cast<const iComparer*>(cmp);
  if (cmp == bytewise) {
    prefixMode = kWholeKey;
  } else if (icmp != nullptr && icmp->ucmp == bytewise) {
    prefixMode = kUserKey;
  } else {
    prefixMode = kNoPrefix;
  }
  if (capacity > 0) {
    chunks.push_back(Chunk{std::make_unique_for_overwrite<char[]>(capacity), capacity});
    arenaCap = capacity;
  }
  nodeData.reserve(nNext + kMaxHeight);
  initHead();
}

DB::~DB() = default;

void DB::initHead() {
  nodeData.assign(nNext + kMaxHeight, 0);
  nodeData[nHeight] = kMaxHeight;
}

// A 64-bit xorshift generator; heights only need to repeat for the same insertions.
int DB::randHeight() {
  int h = 1;
  while (h < kMaxHeight) {
    rnd ^= rnd << 13;
    rnd ^= rnd >> 7;
    rnd ^= rnd << 17;
    if ((rnd >> 1) % kBranching != 0) break;
    h++;
  }
  return h;
}

// Appends n bytes to the arena. Chunks never move, so views into earlier entries stay valid.
char* DB::arenaAlloc(size_t n) {
  if (!chunks.empty() && n <= chunks[cur].size - curUsed) {
    char* p = chunks[cur].data.get() + curUsed;
    curUsed += n;
    arenaUsed += n;
    return p;
  }
  if (!chunks.empty() && n > chunkSize / 4) {
    // An oversized entry gets a chunk of its own; the current chunk keeps filling. It is put
    // before the current chunk so that `cur` stays the last regular chunk.
    chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(cur),
                  Chunk{std::make_unique_for_overwrite<char[]>(std::max<size_t>(n, 1)), n});
    cur++;
    arenaCap += n;
    arenaUsed += n;
    return chunks[cur - 1].data.get();
  }
  // Start a new regular chunk; the tail of the current one is abandoned and counts as used.
  if (!chunks.empty()) {
    arenaUsed += chunks[cur].size - curUsed;
    chunkSize = std::min(std::max(chunkSize, chunks[cur].size * 2), kMaxChunk);
  }
  size_t sz = std::max(chunkSize, n);
  chunks.push_back(Chunk{std::make_unique_for_overwrite<char[]>(sz), sz});
  cur = chunks.size() - 1;
  curUsed = n;
  arenaCap += sz;
  arenaUsed += n;
  return chunks[cur].data.get();
}

// The first 16 bytes of the key's bytewise-ordered part, zero-padded. Where two such padded
// prefixes first differ, either both keys have a byte there, which orders them, or the shorter
// key ends before it and is a proper prefix of the other (a zero against a non-zero byte): both
// are bytewise order. Equal prefixes decide nothing.
void DB::keyPrefix(std::string_view key, uint64_t kp[2]) const {
  kp[0] = kp[1] = 0;
  if (prefixMode == kNoPrefix) return;
  // Like the internal-key comparer: a key shorter than the trailer is all user key.
  if (prefixMode == kUserKey && key.size() >= kIkeyTrailerLen) key.remove_suffix(kIkeyTrailerLen);
  unsigned char b[16] = {};
  if (!key.empty()) std::memcpy(b, key.data(), std::min(key.size(), sizeof b));
  kp[0] = loadBE64(b);
  kp[1] = loadBE64(b + 8);
}

inline int DB::compareNode(size_t node, std::string_view key, const uint64_t kp[2]) const {
  const uint64_t* np = &nodeData[node + nPrefix];
  if (np[0] != kp[0]) return np[0] < kp[0] ? -1 : 1;
  if (np[1] != kp[1]) return np[1] < kp[1] ? -1 : 1;
  return cmp->Compare(nodeKey(node), key);
}

std::string_view DB::nodeKey(size_t node) const {
  const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(nodeData[node + nKV]));
  return {p, static_cast<size_t>(nodeData[node + nKey])};
}

std::string_view DB::nodeValue(size_t node) const {
  const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(nodeData[node + nKV]));
  return {p + nodeData[node + nKey], static_cast<size_t>(nodeData[node + nVal])};
}

size_t DB::findGE(std::string_view key, bool prev, bool* exact) const {
  uint64_t kp[2];
  keyPrefix(key, kp);
  size_t node = 0;
  int h = maxHeight - 1;
  // On descending, the next node of the lower level is often the one just found greater: its
  // comparison is reused instead of repeated.
  size_t known = 0;
  int knownC = 1;
  for (;;) {
    size_t nx = next(node, h);
    // The node to descend to when nx is not less: its load overlaps the wait for nx.
    if (h > 0) __builtin_prefetch(&nodeData[next(node, h - 1) + nPrefix]);
    int c = 1;
    if (nx != 0) {
      if (nx != known) {
        knownC = compareNode(nx, key, kp);
        known = nx;
      }
      c = knownC;
    }
    if (c < 0) {
      node = nx;
      continue;
    }
    if (prev) {
      const_cast<DB*>(this)->prevNode[h] = node;
    } else if (c == 0) {
      *exact = true;
      return nx;
    }
    if (h == 0) {
      *exact = c == 0;
      return nx;
    }
    h--;
  }
}

size_t DB::findLT(std::string_view key) const {
  uint64_t kp[2];
  keyPrefix(key, kp);
  size_t node = 0;
  int h = maxHeight - 1;
  size_t known = 0;
  for (;;) {
    size_t nx = next(node, h);
    if (nx != 0 && nx != known && compareNode(nx, key, kp) < 0) {
      node = nx;
      continue;
    }
    known = nx;  // not less: no need to compare it again on the level below
    if (h == 0) return node;
    h--;
  }
}

size_t DB::findLast() const {
  size_t node = 0;
  int h = maxHeight - 1;
  for (;;) {
    size_t nx = next(node, h);
    if (nx != 0) {
      node = nx;
      continue;
    }
    if (h == 0) return node;
    h--;
  }
}

Error DB::Put(std::string_view key, std::string_view value) {
  if (key.size() > UINT32_MAX || value.size() > UINT32_MAX) {
    return errors::New("leveldb/memdb: key or value too large");
  }
  std::unique_lock lock(mu);
  uint64_t kp[2];
  keyPrefix(key, kp);
  bool exact = false;
  size_t node = 0;
  // Keys that come in ascending order (a sequential fill) go after the last node, whose
  // predecessors at every level the previous insert left in prevNode: one comparison instead
  // of a search.
  if (tail == 0 || compareNode(tail, key, kp) >= 0) {
    node = findGE(key, true, &exact);
    tail = 0;  // prevNode now holds this key's predecessors
  }
  char* p = arenaAlloc(key.size() + value.size());
  if (!key.empty()) std::memcpy(p, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + key.size(), value.data(), value.size());
  if (exact) {
    // Overwrite: the node points at the fresh copy. The key length is updated too, because a
    // comparer may call keys of different lengths equal.
    kvSize += value.size();
    kvSize -= nodeData[node + nVal];
    nodeData[node + nKV] = reinterpret_cast<uintptr_t>(p);
    nodeData[node + nKey] = key.size();
    nodeData[node + nVal] = value.size();
    nodeData[node + nPrefix] = kp[0];
    nodeData[node + nPrefix + 1] = kp[1];
    return Error();
  }
  int h = randHeight();
  if (h > maxHeight) {
    for (int i = maxHeight; i < h; i++) prevNode[i] = 0;
    maxHeight = h;
  }
  size_t nn = nodeData.size();
  nodeData.resize(nn + nNext + static_cast<size_t>(h));
  nodeData[nn + nHeight] = static_cast<uint64_t>(h);
  nodeData[nn + nKV] = reinterpret_cast<uintptr_t>(p);
  nodeData[nn + nKey] = key.size();
  nodeData[nn + nVal] = value.size();
  nodeData[nn + nPrefix] = kp[0];
  nodeData[nn + nPrefix + 1] = kp[1];
  for (int i = 0; i < h; i++) {
    size_t m = prevNode[i] + nNext + i;
    nodeData[nn + nNext + i] = nodeData[m];
    nodeData[m] = nn;
  }
  if (next(nn, 0) == 0) {
    // The new node is the last: it is the last one of each of its levels, and the predecessors
    // kept for the levels above it are the last of theirs.
    for (int i = 0; i < h; i++) prevNode[i] = nn;
    tail = nn;
  }
  kvSize += key.size() + value.size();
  n++;
  return Error();
}

Error DB::Delete(std::string_view key) {
  std::unique_lock lock(mu);
  bool exact = false;
  size_t node = findGE(key, true, &exact);
  tail = 0;
  if (!exact) return ErrNotFound();
  size_t h = nodeData[node + nHeight];
  for (size_t i = 0; i < h; i++) {
    nodeData[prevNode[i] + nNext + i] = nodeData[node + nNext + i];
  }
  kvSize -= nodeData[node + nKey] + nodeData[node + nVal];
  n--;
  return Error();
}

bool DB::Contains(std::string_view key) const {
  std::shared_lock lock(mu);
  bool exact = false;
  findGE(key, false, &exact);
  return exact;
}

Result<std::string_view> DB::Get(std::string_view key) const {
  std::shared_lock lock(mu);
  bool exact = false;
  size_t node = findGE(key, false, &exact);
  if (!exact) return {std::string_view(), ErrNotFound()};
  return {nodeValue(node), Error()};
}

FindResult DB::Find(std::string_view key) const {
  std::shared_lock lock(mu);
  bool exact = false;
  size_t node = findGE(key, false, &exact);
  if (node == 0) return {std::string_view(), std::string_view(), ErrNotFound()};
  return {nodeKey(node), nodeValue(node), Error()};
}

size_t DB::Capacity() const {
  std::shared_lock lock(mu);
  return arenaCap;
}

size_t DB::Size() const {
  std::shared_lock lock(mu);
  return kvSize;
}

size_t DB::Free() const {
  std::shared_lock lock(mu);
  return arenaCap - arenaUsed;
}

size_t DB::Len() const {
  std::shared_lock lock(mu);
  return n;
}

void DB::Reset() {
  rnd = kSeed;
  maxHeight = 1;
  n = 0;
  kvSize = 0;
  // Keep the largest chunk (the one that can take the most), drop the rest.
  if (!chunks.empty()) {
    auto big = std::max_element(chunks.begin(), chunks.end(),
                                [](const Chunk& a, const Chunk& b) { return a.size < b.size; });
    Chunk keep = std::move(*big);
    chunks.clear();
    chunks.push_back(std::move(keep));
    arenaCap = chunks[0].size;
    chunkSize = std::max(arenaCap, kMinChunk);
  }
  cur = 0;
  curUsed = 0;
  arenaUsed = 0;
  initHead();
  std::fill(std::begin(prevNode), std::end(prevNode), 0);
  tail = 0;
}

std::vector<int> DB::heightsForTest() const {
  std::shared_lock lock(mu);
  std::vector<int> hs;
  for (size_t node = next(0, 0); node != 0; node = next(node, 0)) {
    hs.push_back(static_cast<int>(nodeData[node + nHeight]));
  }
  return hs;
}

// ---------------------------------------------------------------------------------------------
// dbIter: takes the table's read lock for the duration of one move, never twice on one thread
// (Next and Prev fall back to First and Last through the unlocked forms).

class dbIter final : public iterator::Iterator {
 public:
  dbIter(const DB* p, std::optional<util::Range> slice) : p_(p), slice_(std::move(slice)) {}
  ~dbIter() override { Release(); }

  bool First() override {
    if (released()) return false;
    std::shared_lock lock(p_->mu);
    return first();
  }
  bool Last() override {
    if (released()) return false;
    std::shared_lock lock(p_->mu);
    return last();
  }
  bool Seek(std::string_view key) override {
    if (released()) return false;
    std::shared_lock lock(p_->mu);
    forward_ = true;
    if (slice_ && slice_->Start && p_->cmp->Compare(key, *slice_->Start) < 0) {
      key = *slice_->Start;
    }
    bool exact;
    node_ = p_->findGE(key, false, &exact);
    return fill(false, true);
  }
  bool Next() override {
    if (released()) return false;
    std::shared_lock lock(p_->mu);
    if (node_ == 0) {
      if (!forward_) return first();
      return false;
    }
    forward_ = true;
    node_ = p_->next(node_, 0);
    return fill(false, true);
  }
  bool Prev() override {
    if (released()) return false;
    std::shared_lock lock(p_->mu);
    if (node_ == 0) {
      if (forward_) return last();
      return false;
    }
    forward_ = false;
    node_ = p_->findLT(key_);
    return fill(true, false);
  }

  bool Valid() const override { return node_ != 0; }
  std::string_view Key() const override { return key_; }
  std::string_view Value() const override { return value_; }
  Error GetError() const override { return err_; }

  void Release() override {
    if (rel_.Released()) return;
    p_ = nullptr;
    node_ = 0;
    key_ = value_ = std::string_view();
    rel_.Release();
  }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override { rel_.SetReleaser(std::move(r)); }

 private:
  bool released() {
    if (!rel_.Released()) return false;
    err_ = ErrIterReleased();
    return true;
  }

  bool first() {
    forward_ = true;
    if (slice_ && slice_->Start) {
      bool exact;
      node_ = p_->findGE(*slice_->Start, false, &exact);
    } else {
      node_ = p_->next(0, 0);
    }
    return fill(false, true);
  }

  bool last() {
    forward_ = false;
    if (slice_ && slice_->Limit) {
      node_ = p_->findLT(*slice_->Limit);
    } else {
      node_ = p_->findLast();
    }
    return fill(true, false);
  }

  bool fill(bool checkStart, bool checkLimit) {
    if (node_ != 0) {
      key_ = p_->nodeKey(node_);
      if (slice_) {
        if ((checkLimit && slice_->Limit && p_->cmp->Compare(key_, *slice_->Limit) >= 0) ||
            (checkStart && slice_->Start && p_->cmp->Compare(key_, *slice_->Start) < 0)) {
          node_ = 0;
        }
      }
    }
    if (node_ == 0) {
      key_ = value_ = std::string_view();
      return false;
    }
    value_ = p_->nodeValue(node_);
    return true;
  }

  util::BasicReleaser rel_;
  const DB* p_;
  std::optional<util::Range> slice_;
  size_t node_ = 0;
  bool forward_ = false;
  std::string_view key_, value_;
  Error err_;
};

iterator::IteratorPtr DB::NewIterator(std::optional<util::Range> slice) const {
  return std::make_unique<dbIter>(this, std::move(slice));
}

}  // namespace leveldb::memdb
