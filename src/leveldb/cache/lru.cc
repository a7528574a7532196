// The LRU policy. A kept entry has an element in a doubly linked list headed by the sentinel
// `recent` (recent.next = most recently used, recent.prev = least recently used) and holds a
// handle on its node. A banned node's `CacheData` points at the shared `bannedMark` instead of
// an element, so that banning allocates nothing and nothing is left to free with the node.
//
// Invariant: used = sum of the sizes of the listed elements ≤ capacity after every operation.
// Handles are released only after `mu` is unlocked: releasing the last reference removes the
// entry from the cache on this thread, which must not happen under the policy's lock.
#include "leveldb/cache/lru.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

#include "leveldb/util/format.h"

namespace leveldb::cache {

namespace {

struct lruNode {
  Node* n = nullptr;
  Handle h;
  lruNode* next = nullptr;
  lruNode* prev = nullptr;

  void insertAfter(lruNode* at) {
    prev = at;
    next = at->next;
    at->next->prev = this;
    at->next = this;
  }
  void remove() {
    if (!prev) util::Fatal("BUG: removing removed node");
    prev->next = next;
    next->prev = prev;
    prev = next = nullptr;
  }
};

// The CacheData of a banned node.
char bannedMark;
void* const kBanned = &bannedMark;

// The bits a second-chance list keeps in each node's PolicyBits.
constexpr uint32_t kKept = 1;  // in the list (set and cleared under mu_)
constexpr uint32_t kUsed = 2;  // looked up since it was last given a second chance

class lru final : public Cacher {
 public:
  // With secondChance, a hit on a kept entry only marks it used, without the mutex; eviction
  // then moves a used entry from the tail to the front once (clearing the mark) instead of
  // evicting it. That keeps the entries looked up most recently about as exactly as moving
  // each hit to the front does, while hits on different entries share no lock and write
  // nothing but their own entry's mark, once.
  explicit lru(int capacity, bool secondChance = false)
      : secondChance_(secondChance), capacity_(std::max(capacity, 0)) {
    recent_.next = recent_.prev = &recent_;
  }

  // Runs only while the cache is being destroyed (after its Close): the handles are let go
  // without calling back into the cache.
  ~lru() override {
    for (lruNode* e = recent_.next; e != &recent_;) {
      lruNode* next = e->next;
      e->h.Abandon();
      delete e;
      e = next;
    }
  }

  void Promote(Node* n) override {
    if (secondChance_) {
      std::atomic<uint32_t>& bits = n->PolicyBits();
      uint32_t b = bits.load(std::memory_order_relaxed);
      if (b & kKept) {
        if (!(b & kUsed)) bits.fetch_or(kUsed, std::memory_order_relaxed);
        return;
      }
    }
    std::vector<lruNode*> evicted;
    {
      std::lock_guard<std::mutex> l(mu_);
      void* d = n->CacheData();
      if (!d) {
        int64_t size = n->Size();
        if (size <= capacity_) {
          auto* e = new lruNode;
          e->n = n;
          e->h = n->GetHandle();
          e->insertAfter(&recent_);
          n->CacheData() = e;
          // Marked used: a new entry is as recent as one just looked up, so it must not be
          // the first to go when every older entry has been used since its last chance.
          if (secondChance_) n->PolicyBits().store(kKept | kUsed, std::memory_order_relaxed);
          used_ += size;
          count_++;
          evict(evicted);
        }
      } else if (d != kBanned) {
        auto* e = static_cast<lruNode*>(d);
        e->remove();
        e->insertAfter(&recent_);
      }
    }
    releaseAll(evicted);
  }

  bool Touch(Node* n) override {
    if (!secondChance_) return false;
    std::atomic<uint32_t>& bits = n->PolicyBits();
    uint32_t b = bits.load(std::memory_order_relaxed);
    if (!(b & kKept)) return false;
    if (!(b & kUsed)) bits.fetch_or(kUsed, std::memory_order_relaxed);
    return true;
  }

  void Ban(Node* n) override {
    lruNode* e = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      void* d = n->CacheData();
      if (!d) {
        n->CacheData() = kBanned;
      } else if (d != kBanned) {
        e = static_cast<lruNode*>(d);
        e->remove();
        forget(e);
        used_ -= n->Size();
        n->CacheData() = kBanned;
      }
    }
    if (e) {
      e->h.Release();
      delete e;
    }
  }

  void Evict(Node* n) override {
    lruNode* e = nullptr;
    {
      std::lock_guard<std::mutex> l(mu_);
      void* d = n->CacheData();
      if (!d || d == kBanned) return;
      e = static_cast<lruNode*>(d);
      e->remove();
      forget(e);
      used_ -= n->Size();
      n->CacheData() = nullptr;
    }
    e->h.Release();
    delete e;
  }

  void EvictNS(uint64_t ns) override {
    std::vector<lruNode*> evicted;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (lruNode* e = recent_.prev; e != &recent_;) {
        lruNode* prev = e->prev;
        if (e->n->NS() == ns) {
          e->remove();
          forget(e);
          e->n->CacheData() = nullptr;
          used_ -= e->n->Size();
          evicted.push_back(e);
        }
        e = prev;
      }
    }
    releaseAll(evicted);
  }

  void EvictAll() override {
    std::vector<lruNode*> evicted;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (lruNode* e = recent_.prev; e != &recent_; e = e->prev) {
        e->n->CacheData() = nullptr;
        e->n->PolicyBits().store(0, std::memory_order_relaxed);
        evicted.push_back(e);
      }
      recent_.next = recent_.prev = &recent_;
      used_ = 0;
      count_ = 0;
    }
    for (lruNode* e : evicted) e->prev = e->next = nullptr;
    releaseAll(evicted);
  }

  int Capacity() override {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(capacity_);
  }

  void SetCapacity(int capacity) override {
    std::vector<lruNode*> evicted;
    {
      std::lock_guard<std::mutex> l(mu_);
      capacity_ = std::max(capacity, 0);
      evict(evicted);
    }
    releaseAll(evicted);
  }

  Error Close() override { return {}; }

 private:
  // Drops least recently used elements until used ≤ capacity (under mu_).
  void evict(std::vector<lruNode*>& out) {
    // At most one second chance per element and call, so that the loop ends even while hits
    // keep marking entries.
    int64_t chances = secondChance_ ? count_ : 0;
    while (used_ > capacity_) {
      lruNode* e = recent_.prev;
      if (e == &recent_) util::Fatal("BUG: invalid LRU used or capacity counter");
      if (chances > 0 && (e->n->PolicyBits().load(std::memory_order_relaxed) & kUsed)) {
        chances--;
        e->n->PolicyBits().fetch_and(~kUsed, std::memory_order_relaxed);
        e->remove();
        e->insertAfter(&recent_);
        continue;
      }
      e->remove();
      forget(e);
      e->n->CacheData() = nullptr;
      used_ -= e->n->Size();
      out.push_back(e);
    }
  }

  // Releases the handles of dropped elements, in order, with mu_ unlocked.
  static void releaseAll(std::vector<lruNode*>& es) {
    for (lruNode* e : es) {
      e->h.Release();
      delete e;
    }
  }

  // e has just left the list (under mu_).
  void forget(lruNode* e) {
    count_--;
    if (secondChance_) e->n->PolicyBits().store(0, std::memory_order_relaxed);
  }

  const bool secondChance_;
  std::mutex mu_;
  int64_t capacity_;
  int64_t used_ = 0;
  int64_t count_ = 0;  // elements in the list
  lruNode recent_;
};

// Independent LRUs, each over the entries whose (namespace, key) hash to it and with its share
// of the capacity, so that hits on different entries take different mutexes. The sum of the
// shares is the capacity, so used <= capacity holds for the whole as for each part.
class shardedLRU final : public Cacher {
 public:
  explicit shardedLRU(int capacity) {
    for (int i = 0; i < kLRUShards; i++) {
      shards_[i] = std::make_unique<lru>(share(capacity, i), /*secondChance=*/true);
    }
  }

  void Promote(Node* n) override { of(n).Promote(n); }
  bool Touch(Node* n) override { return of(n).Touch(n); }
  void Ban(Node* n) override { of(n).Ban(n); }
  void Evict(Node* n) override { of(n).Evict(n); }
  void EvictNS(uint64_t ns) override {
    for (auto& s : shards_) s->EvictNS(ns);
  }
  void EvictAll() override {
    for (auto& s : shards_) s->EvictAll();
  }
  int Capacity() override {
    int64_t sum = 0;
    for (auto& s : shards_) sum += s->Capacity();
    return static_cast<int>(sum);
  }
  void SetCapacity(int capacity) override {
    for (int i = 0; i < kLRUShards; i++) shards_[i]->SetCapacity(share(capacity, i));
  }
  Error Close() override { return {}; }

 private:
  static int share(int capacity, int i) {
    capacity = std::max(capacity, 0);
    return capacity / kLRUShards + (i < capacity % kLRUShards ? 1 : 0);
  }
  // Block keys are file offsets (multiples of the block size) and namespaces small numbers:
  // mix both before taking the top bits.
  lru& of(const Node* n) {
    uint64_t h = n->NS() * 0x9e3779b97f4a7c15ull ^ n->Key();
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
    return *shards_[h % kLRUShards];
  }

  std::unique_ptr<lru> shards_[kLRUShards];
};

}  // namespace

std::unique_ptr<Cacher> NewLRU(int capacity) { return std::make_unique<lru>(capacity); }

std::unique_ptr<Cacher> NewShardedLRU(int capacity) {
  return std::make_unique<shardedLRU>(capacity);
}

}  // namespace leveldb::cache
