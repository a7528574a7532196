// The cache: a resizable hash table of counted nodes, with memory reclaimed by epochs.
//
// Structure. `cacheCore` holds the current generation of the hash table (`mHead`, an `mNode`).
// A generation is an array of bucket slots; a slot is empty until its bucket has been built from
// the previous generation (`pred`). A resize swaps in a new generation whose slots are all empty;
// any thread that needs a bucket builds it (freezing the old bucket(s) it comes from), and one
// background task per resize builds the rest and then forgets the predecessor.
//
// Rules (numbers are cited below):
//  1. A bucket's node list changes only under the bucket's mutex, and never once it is frozen.
//     Freezing leaves the list in place; every builder copies it, and the compare-and-swap on
//     the new slot decides which copy is installed.
//  2. A node's reference count goes from 0 to 1 only under its bucket's mutex (a lookup); a
//     handle can be taken on a node only while it is referenced (else "BUG: Node.GetHandle on
//     zero ref"). So a node with count 0 is either on its way out or left in a closed cache.
//  3. A node is unlinked only with count 0, under its bucket's mutex; its value is released and
//     its delete actions run after that, once.
//  4. Every operation runs inside an epoch guard (`opGuard`). Memory that an operation might
//     still reach (an unlinked node, a forgotten generation with its frozen buckets) is retired
//     with the epoch of its unlinking and freed only once the epoch has advanced twice, which
//     requires every guard that could have seen it to have ended. Guards nest freely and never
//     block, so release paths inside `Get`, `Delete` or the policy need no special care.
//  5. `Close` sets `closed` and then waits for two epoch advances: every operation that started
//     before has finished, and every later one sees `closed`. That gives it the exclusive
//     access of a writer without a readers-writer lock that readers could deadlock on.
//  6. A generation is retired only by its successor's background builder, once the
//     generation's own builder has finished with it (`builderDone`): a builder thread may start
//     late, after a newer resize has already rebuilt everything, and still use its generation.
//  7. Frozen lists keep each node's hash, and only the lists of installed buckets are ever
//     dereferenced: a node is in exactly one installed bucket, and leaves it only when removed.
//  8. A hit takes no bucket mutex: it scans the bucket's published list (which a change
//     replaces, retiring the old one like a node, rule 4) and adds a reference only to a node
//     whose count is above 0, by compare-and-swap. Such a node cannot be unlinked meanwhile
//     (rule 3), and a count of 0 sends the hit to the locked lookup, which alone may raise it
//     from 0 (rule 2). A node whose value is in place (`filled`) is read without its mutex: the
//     value changes only at its fill, before `filled` is set, and at its removal or the close,
//     neither of which can happen while the hit holds its reference inside its guard.
//  9. `Visit` holds no reference: only its guard. So a removed node that was ever visited keeps
//     its value's memory until the node itself is freed (rule 4); its logical release runs at
//     the removal. A visit marks the node (once) before it checks `filled`, a removal clears
//     `filled` before it checks the mark, both sequentially consistent: either the visit sees
//     the value gone or the removal sees the mark.
#include "leveldb/cache/cache.h"

#include <chrono>
#include <climits>
#include <span>
#include <thread>

#include "leveldb/util/format.h"

namespace leveldb::cache {

namespace {

constexpr uint32_t kInitialMask = 15;  // 16 buckets
constexpr int32_t kInitialGrowThreshold = 512;
constexpr int32_t kInitialShrinkThreshold = 0;
constexpr int kOverflowThreshold = 32;  // entries per bucket before it is over-full
constexpr int32_t kOverflowGrowThreshold = 128;
constexpr uint32_t kHashSeed = 0xf00;
constexpr int kStripes = 16;          // epoch counters are striped to spread contention
constexpr size_t kReclaimBatch = 64;  // retired items that trigger a reclaim attempt

// One bucket entry. The hash is kept beside the pointer so that a builder can split a frozen
// list without touching its nodes: a frozen list is a snapshot, and a node in it may since
// have been removed from its new bucket and freed (rule 7).
struct mEntry {
  uint32_t hash;
  Node* n;
};

// A bucket's list never changes once published: a change publishes a new one and retires the
// old (rule 8), so that a hit can scan the list without the bucket's mutex.
// One allocation: the count, then the entries in insertion order.
struct mList {
  size_t n;

  const mEntry* entries() const { return reinterpret_cast<const mEntry*>(this + 1); }
  mEntry* entries() { return reinterpret_cast<mEntry*>(this + 1); }
  std::span<const mEntry> view() const { return {entries(), n}; }

  // A list of from's entries, without the one at skip (if below from's size), plus add.
  static mList* make(std::span<const mEntry> from, size_t skip, const mEntry* add) {
    const size_t n = from.size() - (skip < from.size() ? 1 : 0) + (add ? 1 : 0);
    auto* l = static_cast<mList*>(::operator new(sizeof(mList) + n * sizeof(mEntry)));
    l->n = n;
    mEntry* out = l->entries();
    for (size_t k = 0; k < from.size(); k++) {
      if (k != skip) *out++ = from[k];
    }
    if (add) *out = *add;
    return l;
  }
  static void free(mList* l) { ::operator delete(l); }
};
static_assert(sizeof(mList) % alignof(mEntry) == 0);

struct mBucket {
  mBucket() : list(mList::make({}, 0, nullptr)) {}
  explicit mBucket(const std::vector<mEntry>& node)
      : list(mList::make(node, node.size(), nullptr)) {}
  ~mBucket() { mList::free(list.load(std::memory_order_relaxed)); }

  std::mutex mu;
  std::atomic<mList*> list;  // replaced only under mu
  bool frozen = false;

  // The list as published; under mu it is the one to change.
  std::span<const mEntry> node() const { return list.load(std::memory_order_acquire)->view(); }

  // Freezes the bucket (idempotent) and returns a copy of its list (rule 1).
  std::vector<mEntry> freeze() {
    std::lock_guard<std::mutex> l(mu);
    frozen = true;
    std::span<const mEntry> v = node();
    return std::vector<mEntry>(v.begin(), v.end());
  }
};

struct mNode {
  mNode(uint32_t count, mNode* p)
      : buckets(new std::atomic<mBucket*>[count]),
        mask(count - 1),
        pred(p),
        growThreshold(static_cast<int32_t>(count) * kOverflowThreshold),
        shrinkThreshold(static_cast<int32_t>(count / 2)) {
    for (uint32_t i = 0; i < count; i++) buckets[i].store(nullptr, std::memory_order_relaxed);
  }
  ~mNode() {
    for (uint32_t i = 0; i <= mask; i++) delete buckets[i].load(std::memory_order_relaxed);
  }
  uint32_t count() const { return mask + 1; }

  std::unique_ptr<std::atomic<mBucket*>[]> buckets;
  const uint32_t mask;
  std::atomic<mNode*> pred;
  std::atomic<int32_t> resizeInProgess{0};
  std::atomic<int32_t> overflow{0};
  // Set by the generation's background builder when it no longer touches the generation; a
  // generation made without a builder (the first one) starts with it set.
  std::atomic<bool> builderDone{false};
  int32_t growThreshold;
  int32_t shrinkThreshold;
};

struct alignas(64) stripe {
  std::atomic<int64_t> n{0};
};

unsigned threadStripe() {
  static std::atomic<unsigned> next{0};
  thread_local unsigned s = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return s;
}

thread_local int guardDepth = 0;

// Waiting for another thread: a guard may be held across a slow filler, so stop spinning after
// a while.
void backoff(int spins) {
  if (spins < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

uint32_t murmur32(uint64_t ns, uint64_t key, uint32_t seed) {
  constexpr uint32_t m = 0x5bd1e995;
  uint32_t k[4] = {static_cast<uint32_t>(ns >> 32), static_cast<uint32_t>(ns),
                   static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key)};
  uint32_t h = seed;
  for (uint32_t x : k) {
    x *= m;
    x ^= x >> 24;
    x *= m;
    h *= m;
    h ^= x;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

struct cacheCore {
  explicit cacheCore(std::unique_ptr<Cacher> c) : cacher(std::move(c)) {
    mHead.store(new mNode(kInitialMask + 1, nullptr));
    mNode* h = mHead.load();
    h->growThreshold = kInitialGrowThreshold;
    h->shrinkThreshold = kInitialShrinkThreshold;
    h->builderDone.store(true);
    for (uint32_t i = 0; i <= kInitialMask; i++) h->buckets[i].store(new mBucket);
  }

  // ---- epochs (rule 4) ----

  struct opGuard {
    explicit opGuard(cacheCore* c) : c(c) {
      s = threadStripe();
      for (;;) {
        e = c->epoch.load();
        c->active[e & 1][s].n.fetch_add(1);
        if (c->epoch.load() == e) break;
        c->active[e & 1][s].n.fetch_sub(1);
      }
      guardDepth++;
    }
    ~opGuard() {
      c->active[e & 1][s].n.fetch_sub(1);
      if (--guardDepth == 0 &&
          c->retired[s].pending.load(std::memory_order_relaxed) >= kReclaimBatch) {
        c->reclaim(false);
      }
    }
    cacheCore* c;
    uint64_t e;
    unsigned s;
  };

  // Advances the epoch by one when no guard of the epoch before the current one is left.
  void tryAdvance() {
    uint64_t e = epoch.load();
    int64_t sum = 0;
    for (int i = 0; i < kStripes; i++) sum += active[(e + 1) & 1][i].n.load();
    if (sum == 0) epoch.compare_exchange_strong(e, e + 1);
  }

  // Waits until every guard alive now has ended. The caller holds no guard of this cache.
  void synchronize() {
    uint64_t target = epoch.load() + 2;
    for (int spins = 0; epoch.load() < target; spins++) {
      tryAdvance();
      if (epoch.load() >= target) break;
      backoff(spins);
    }
  }

  // Nodes and lists are retired into the retiring thread's stripe, so that the misses of
  // different threads do not meet on one mutex; generations are rare and have their own.
  void retireNode(Node* n) {
    retireStripe& r = retired[threadStripe()];
    std::lock_guard<std::mutex> l(r.mu);
    r.nodes.push_back({epoch.load(), n});
    r.pending.fetch_add(1, std::memory_order_relaxed);
  }
  void retireList(mList* m) {
    retireStripe& r = retired[threadStripe()];
    std::lock_guard<std::mutex> l(r.mu);
    r.lists.push_back({epoch.load(), m});
    r.pending.fetch_add(1, std::memory_order_relaxed);
  }
  void retireGeneration(mNode* g) {
    std::lock_guard<std::mutex> l(retireMu);
    retiredGens.push_back({epoch.load(), g});
  }

  // Frees what no guard can reach any more. With wait, first lets two epochs pass (the caller
  // holds no guard).
  void reclaim(bool wait) {
    if (wait) synchronize();
    std::unique_lock<std::mutex> rl(reclaimMu, std::try_to_lock);
    if (!rl.owns_lock()) {
      if (!wait) return;
      rl.lock();
    }
    tryAdvance();
    tryAdvance();
    uint64_t e = epoch.load();
    std::vector<Node*> freeNodes;
    std::vector<mNode*> freeGens;
    std::vector<mList*> freeLists;
    auto sweep = [&](auto& list, auto& out) {
      size_t k = 0;
      for (auto& r : list) {
        if (r.first + 2 <= e) {
          out.push_back(r.second);
        } else {
          list[k++] = r;
        }
      }
      list.resize(k);
    };
    for (retireStripe& r : retired) {
      std::lock_guard<std::mutex> l(r.mu);
      sweep(r.nodes, freeNodes);
      sweep(r.lists, freeLists);
      r.pending.store(r.nodes.size() + r.lists.size(), std::memory_order_relaxed);
    }
    {
      std::lock_guard<std::mutex> l(retireMu);
      sweep(retiredGens, freeGens);
    }
    rl.unlock();
    for (Node* n : freeNodes) delete n;
    for (mNode* g : freeGens) delete g;
    for (mList* m : freeLists) mList::free(m);
  }

  // ---- the table ----

  // Bucket i of generation n, built from the predecessor if needed (rule 1).
  mBucket* initBucket(mNode* n, uint32_t i) {
    mBucket* b = n->buckets[i].load();
    if (b) return b;
    mNode* p = n->pred.load();
    if (!p) return n->buckets[i].load();
    std::vector<mEntry> list;
    if (n->mask > p->mask) {
      mBucket* pb = initBucket(p, i & p->mask);
      for (const mEntry& x : pb->freeze()) {
        if ((x.hash & n->mask) == i) list.push_back(x);
      }
    } else {
      mBucket* p0 = initBucket(p, i);
      mBucket* p1 = initBucket(p, i + n->count());
      list = p0->freeze();
      std::vector<mEntry> second = p1->freeze();
      list.insert(list.end(), second.begin(), second.end());
    }
    // The length is taken before publishing: once installed, others may change the list.
    const auto len = static_cast<int32_t>(list.size());
    auto* nb = new mBucket(std::move(list));
    mBucket* expected = nullptr;
    if (n->buckets[i].compare_exchange_strong(expected, nb)) {
      if (len > kOverflowThreshold) n->overflow.fetch_add(len - kOverflowThreshold);
      return nb;
    }
    delete nb;
    return expected;
  }

  std::pair<mNode*, mBucket*> getBucket(uint32_t hash) {
    mNode* h = mHead.load();
    uint32_t i = hash & h->mask;
    return {h, initBucket(h, i)};
  }

  // Starts the next generation after h with count buckets, if nobody else has.
  void resize(mNode* h, uint32_t count) {
    int32_t zero = 0;
    if (!h->resizeInProgess.compare_exchange_strong(zero, 1)) return;
    auto* n = new mNode(count, h);
    mNode* expected = h;
    if (!mHead.compare_exchange_strong(expected, n)) util::Fatal("BUG: failed swapping head");
    startBuilder(n);
  }

  void startBuilder(mNode* n) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> l(buildersMu);
    // Reap finished builders so that a long-lived cache does not collect threads.
    for (size_t k = 0; k < builders.size();) {
      if (builders[k].second->load()) {
        builders[k].first.join();
        builders.erase(builders.begin() + static_cast<long>(k));
      } else {
        k++;
      }
    }
    builders.emplace_back(std::thread([this, n, done] { build(n, done.get()); }), done);
  }

  // The background task of a new generation n.
  void build(mNode* n, std::atomic<bool>* done) {
    {
      opGuard g(this);
      for (uint32_t i = 0; i <= n->mask; i++) initBucket(n, i);
    }
    // Rule 6: the predecessor's own builder may still be running (or not even started); the
    // predecessor is retired only after that builder has let go of it. Neither generation can
    // be freed meanwhile: only this thread retires the predecessor, and n itself is retired
    // only by its successor's builder, after waiting for n's flag in turn.
    mNode* p = n->pred.load();
    for (int spins = 0; p && !p->builderDone.load(); spins++) backoff(spins);
    n->pred.store(nullptr);
    if (p) retireGeneration(p);
    n->builderDone.store(true);  // the last touch of n
    reclaim(true);
    done->store(true);
  }

  struct lookupResult {
    bool done;
    Node* n;
  };

  lookupResult bucketGet(mBucket* b, mNode* h, uint32_t hash, uint64_t ns, uint64_t key,
                         bool noset) {
    size_t len;
    Node* n;
    {
      std::lock_guard<std::mutex> l(b->mu);
      if (b->frozen) return {false, nullptr};
      std::span<const mEntry> list = b->node();
      for (const mEntry& x : list) {
        if (x.hash == hash && x.n->ns_ == ns && x.n->key_ == key) {
          x.n->ref_.fetch_add(1);
          return {true, x.n};
        }
      }
      if (noset) return {true, nullptr};
      n = new Node(this, hash, ns, key);
      const mEntry add{hash, n};
      mList* nl = mList::make(list, list.size(), &add);
      len = nl->n;
      publish(b, nl);
    }
    bool grow = nodes.fetch_add(1) + 1 >= h->growThreshold;
    if (!grow && len > static_cast<size_t>(kOverflowThreshold)) {
      grow = h->overflow.fetch_add(1) + 1 >= kOverflowGrowThreshold;
    }
    if (grow) resize(h, h->count() * 2);
    return {true, n};
  }

  struct deleteResult {
    bool done;
    bool deleted;
  };

  deleteResult bucketDelete(mBucket* b, mNode* h, uint64_t ns, uint64_t key) {
    Node* n = nullptr;
    size_t len;
    {
      std::lock_guard<std::mutex> l(b->mu);
      if (b->frozen) return {false, false};
      std::span<const mEntry> list = b->node();
      for (size_t k = 0; k < list.size(); k++) {
        Node* x = list[k].n;
        if (x->ns_ == ns && x->key_ == key) {
          if (x->ref_.load() == 0) {  // rule 3
            n = x;
            mList* nl = mList::make(list, k, nullptr);
            len = nl->n;
            publish(b, nl);
          }
          break;
        }
      }
      if (!n) return {true, false};
    }
    Value v;
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> l(n->mu_);
      n->filled_.store(false);
      // A node that a `Visit` may still read keeps its value's memory until the node itself is
      // freed (rule 9); any other lets it go now.
      if (n->visited_.load()) {
        v = n->value_;
      } else {
        v = std::move(n->value_);
        n->value_ = Value();
      }
      actions = std::move(n->onDel_);
      n->onDel_.clear();
    }
    v.runRelease();
    v = Value();
    for (auto& a : actions) a();
    size.fetch_sub(n->size_.load());
    bool shrink = nodes.fetch_sub(1) - 1 < h->shrinkThreshold;
    if (len >= static_cast<size_t>(kOverflowThreshold)) h->overflow.fetch_sub(1);
    retireNode(n);
    if (shrink && h->count() > kInitialMask + 1) resize(h, h->count() / 2);
    return {true, true};
  }

  // Replaces b's list by nl (under b's mutex); the old one goes once no guard can see it.
  void publish(mBucket* b, mList* nl) {
    retireList(b->list.exchange(nl, std::memory_order_acq_rel));
  }

  // A referenced node for (hash, ns, key) from b's published list, or null (rule 8).
  static Node* hit(mBucket* b, uint32_t hash, uint64_t ns, uint64_t key) {
    for (const mEntry& x : b->node()) {
      if (x.hash != hash || x.n->ns_ != ns || x.n->key_ != key) continue;
      int32_t r = x.n->ref_.load(std::memory_order_relaxed);
      while (r > 0) {
        if (x.n->ref_.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel)) return x.n;
      }
      return nullptr;
    }
    return nullptr;
  }

  Node* lookup(uint32_t hash, uint64_t ns, uint64_t key, bool noset) {
    for (;;) {
      auto [h, b] = getBucket(hash);
      if (Node* n = hit(b, hash, ns, key)) return n;
      lookupResult r = bucketGet(b, h, hash, ns, key, noset);
      if (r.done) return r.n;
    }
  }

  // The node's count reached 0: take it out of the table (caller holds a guard).
  void remove(Node* n) {
    for (;;) {
      auto [h, b] = getBucket(n->hash_);
      if (bucketDelete(b, h, n->ns_, n->key_).done) return;
    }
  }

  // Drops one reference; at 0 in an open cache, removes the node.
  void unref(Node* n) {
    opGuard g(this);
    int32_t r = n->ref_.fetch_sub(1) - 1;
    if (r < 0) util::Fatal("BUG: negative cache node ref");
    if (r == 0 && !closed.load()) remove(n);
  }

  std::atomic<mNode*> mHead{nullptr};
  std::atomic<int32_t> nodes{0};
  std::atomic<int64_t> size{0};
  std::unique_ptr<Cacher> cacher;
  std::atomic<bool> closed{false};
  std::mutex closeMu;  // serialises Close
  bool closeDone = false;

  std::atomic<uint64_t> epoch{2};
  stripe active[2][kStripes];
  struct alignas(64) retireStripe {
    std::mutex mu;  // guards nodes and lists
    std::vector<std::pair<uint64_t, Node*>> nodes;
    std::vector<std::pair<uint64_t, mList*>> lists;
    std::atomic<size_t> pending{0};  // their total, for the reclaim trigger
  };
  retireStripe retired[kStripes];
  std::mutex retireMu;  // guards retiredGens
  std::vector<std::pair<uint64_t, mNode*>> retiredGens;
  std::mutex reclaimMu;  // one reclaim at a time

  std::mutex buildersMu;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> builders;
};

// ---- Handle and Node ----

Handle::Handle(Handle&& o) noexcept
    : n_(o.n_.exchange(nullptr, std::memory_order_acq_rel)), value_(std::move(o.value_)) {}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    Release();
    value_ = std::move(o.value_);
    n_.store(o.n_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

void Handle::Release() {
  cache::Node* n = n_.exchange(nullptr, std::memory_order_acq_rel);
  if (!n) return;
  value_.reset();
  n->r_->unref(n);
}

void Handle::Abandon() {
  cache::Node* n = n_.exchange(nullptr, std::memory_order_acq_rel);
  if (!n) return;
  value_.reset();
  n->ref_.fetch_sub(1);
}

void* Node::Value() const {
  std::lock_guard<std::mutex> l(mu_);
  return value_.get();
}

Handle Node::GetHandle() {
  if (ref_.fetch_add(1) <= 0) util::Fatal("BUG: Node.GetHandle on zero ref");
  std::shared_ptr<void> v;
  {
    std::lock_guard<std::mutex> l(mu_);
    v = value_.Shared();
  }
  return Handle(this, std::move(v));
}

// ---- Cache ----

Cache::Cache(std::unique_ptr<Cacher> cacher) : c_(new cacheCore(std::move(cacher))) {}

Cache::~Cache() {
  (void)Close();
  {
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> l(c_->buildersMu);
      for (auto& b : c_->builders) ts.push_back(std::move(b.first));
      c_->builders.clear();
    }
    for (auto& t : ts) t.join();
  }
  // The policy lets go of its handles without calling back into the cache.
  c_->cacher.reset();
  mNode* h = c_->mHead.load();
  std::vector<Node*> all;
  for (uint32_t i = 0; i <= h->mask; i++) {
    mBucket* b = h->buckets[i].load();
    if (!b) continue;
    std::lock_guard<std::mutex> l(b->mu);
    for (const mEntry& x : b->node()) all.push_back(x.n);
  }
  for (Node* n : all) {
    if (n->Ref() > 0) return;  // handles still live: leave everything reachable for them
  }
  for (Node* n : all) delete n;
  c_->reclaim(true);
  for (auto& st : c_->retired) {
    for (auto& r : st.nodes) delete r.second;
    for (auto& r : st.lists) mList::free(r.second);
  }
  for (auto& r : c_->retiredGens) delete r.second;
  delete h;
  delete c_;
}

Handle Cache::get(uint64_t ns, uint64_t key, void* f, std::pair<int, cache::Value> (*call)(void*)) {
  cacheCore::opGuard g(c_);
  if (c_->closed.load()) return {};
  uint32_t hash = murmur32(ns, key, kHashSeed);
  Node* n = c_->lookup(hash, ns, key, f == nullptr);
  if (!n) return {};
  std::shared_ptr<void> share;
  if (n->filled_.load(std::memory_order_acquire)) {
    share = n->value_.Shared();  // rule 8
  } else {
    std::unique_lock<std::mutex> l(n->mu_);
    if (!n->value_) {
      if (!f) {
        l.unlock();
        c_->unref(n);
        return {};
      }
      auto [size, v] = call(f);
      if (!v) {
        n->size_.store(0);
        l.unlock();
        c_->unref(n);
        return {};
      }
      n->size_.store(size);
      n->value_ = std::move(v);
      n->filled_.store(true, std::memory_order_release);
      c_->size.fetch_add(size);
    }
    share = n->value_.Shared();
  }
  if (c_->cacher) c_->cacher->Promote(n);
  return Handle(n, std::move(share));
}

bool Cache::visit(uint64_t ns, uint64_t key, void* f, void (*call)(void*, void*)) {
  cacheCore::opGuard g(c_);
  if (c_->closed.load() || !c_->cacher) return false;
  const uint32_t hash = murmur32(ns, key, kHashSeed);
  auto [h, b] = c_->getBucket(hash);
  for (const mEntry& x : b->node()) {
    if (x.hash != hash || x.n->ns_ != ns || x.n->key_ != key) continue;
    Node* n = x.n;
    if (!n->visited_.load()) n->visited_.store(true);
    if (!n->filled_.load() || !c_->cacher->Touch(n)) return false;
    call(f, n->value_.get());  // rule 9
    return true;
  }
  return false;
}

bool Cache::Delete(uint64_t ns, uint64_t key, std::function<void()> action) {
  cacheCore::opGuard g(c_);
  if (c_->closed.load()) return false;
  Node* n = c_->lookup(murmur32(ns, key, kHashSeed), ns, key, true);
  if (!n) {
    if (action) action();
    return false;
  }
  if (action) {
    std::lock_guard<std::mutex> l(n->mu_);
    n->onDel_.push_back(std::move(action));
  }
  if (c_->cacher) c_->cacher->Ban(n);
  c_->unref(n);
  return true;
}

bool Cache::Evict(uint64_t ns, uint64_t key) {
  cacheCore::opGuard g(c_);
  if (c_->closed.load()) return false;
  Node* n = c_->lookup(murmur32(ns, key, kHashSeed), ns, key, true);
  if (!n) return false;
  if (c_->cacher) c_->cacher->Evict(n);
  c_->unref(n);
  return true;
}

void Cache::EvictNS(uint64_t ns) {
  cacheCore::opGuard g(c_);
  if (c_->closed.load() || !c_->cacher) return;
  c_->cacher->EvictNS(ns);
}

void Cache::EvictAll() {
  cacheCore::opGuard g(c_);
  if (c_->closed.load() || !c_->cacher) return;
  c_->cacher->EvictAll();
}

int Cache::Nodes() const { return c_->nodes.load(); }

int Cache::Size() const {
  int64_t s = c_->size.load();
  return s > INT_MAX ? INT_MAX : static_cast<int>(s);
}

int Cache::Capacity() const {
  cacheCore::opGuard g(c_);
  return c_->cacher ? c_->cacher->Capacity() : 0;
}

void Cache::SetCapacity(int capacity) {
  cacheCore::opGuard g(c_);
  if (c_->cacher) c_->cacher->SetCapacity(capacity);
}

int Cache::Buckets() const {
  cacheCore::opGuard g(c_);
  return static_cast<int>(c_->mHead.load()->count());
}

Error Cache::Close() {
  std::lock_guard<std::mutex> l(c_->closeMu);
  if (c_->closeDone) return {};
  c_->closeDone = true;
  c_->closed.store(true);
  c_->synchronize();  // rule 5: from here on no operation runs but the bucket builders

  Error err;
  if (c_->cacher) err = c_->cacher->Close();

  std::vector<Node*> all;
  {
    cacheCore::opGuard g(c_);
    mNode* h = c_->mHead.load();
    for (uint32_t i = 0; i <= h->mask; i++) {
      mBucket* b = c_->initBucket(h, i);
      std::lock_guard<std::mutex> bl(b->mu);
      for (const mEntry& x : b->node()) all.push_back(x.n);
    }
  }
  // Nodes stay in the table (they are freed with the cache), so no guard is needed to use them.
  for (Node* n : all) {
    Value v;
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard<std::mutex> nl(n->mu_);
      n->filled_.store(false, std::memory_order_relaxed);
      v = std::move(n->value_);
      n->value_ = Value();
      actions = std::move(n->onDel_);
      n->onDel_.clear();
    }
    v.runRelease();  // a logical release: holders keep the memory until they let go
    for (auto& a : actions) a();
  }
  return err;
}

}  // namespace leveldb::cache
