// A concurrent cache of shared values keyed by (namespace, key), handing out counted handles.
//
// The engine keeps two: the open-files cache (namespace 0, key = table file number, value = an
// open table reader) and the block cache (namespace = table file number, key = block offset,
// value = a block buffer). Which entries stay alive when nobody holds them is decided by a
// replaceable policy (`Cacher`, normally the LRU of lru.h); without a policy the cache only
// shares a value among concurrent users and drops the entry when its last handle goes.
//
//   cache::Cache c(cache::NewLRU(500));
//   cache::Handle h = c.Get(0, fileNum, [&] {
//     return std::pair<int, cache::Value>(1, cache::Value(std::make_shared<Reader>(...)));
//   });
//   if (h) use(h.Get<Reader>());
//   h.Release();  // or let h go out of scope
//
// Values. A `Value` is type-erased shared memory (`std::shared_ptr<void>`) plus an optional
// logical release: when the stored type has a `Release()` member, the cache calls it exactly
// once, when the entry is removed or the cache is closed. The memory itself goes back only
// when the last holder lets go: every handle keeps its own share of the value, so a value
// released by `Close` (a table reader marked released, its file closed) or by `Delete` stays
// readable through the handles that still hold it.
//
// Handles. `Handle` is a movable RAII object. `Release` runs at most once (also when called
// again, or from the destructor). A handle is a `util::Releaser`, so it can be installed as the
// releaser of an iterator: `it->SetReleaser(std::make_unique<cache::Handle>(std::move(h)))`.
// One handle belongs to one owner: do not call its operations from two threads at once.
//
// Concurrency. Every operation is safe from any number of threads. A hit takes no bucket lock,
// and `Visit` (a hit read in place, without a handle) writes nothing other hits share, so hits
// scale with threads; lookups of different buckets never contend; the hash table grows and shrinks
// while in use and readers never wait for a resize (they build the buckets they need from the
// previous generation; one background task per resize builds the rest, and the cache joins those
// tasks before it is destroyed). Memory of generations, buckets and nodes is reclaimed only once no
// thread can still reach it (an epoch scheme, see cache.cc). The policy is called without any
// bucket or node lock held. A filler runs under its node's mutex: it must not look up the same key
// of the same cache.
//
// Lifetime. The cache must outlive its handles. If it is destroyed while users still hold
// handles, its shared state is deliberately leaked (never freed under a live handle).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/util/releaser.h"

namespace leveldb::cache {

class Cache;
class Handle;
class Node;
struct cacheCore;  // the shared state of a cache (cache.cc)

// A cached value: shared memory plus an optional logical release run once by the cache.
class Value {
 public:
  Value() = default;

  // Takes a share of p. When T has a `Release()` member, that is the logical release.
  template <class T>
  explicit Value(std::shared_ptr<T> p) : p_(p), release_(nullptr) {
    if constexpr (requires(T & t) { t.Release(); }) {
      if (p_) release_ = [](void* q) { static_cast<T*>(q)->Release(); };
    }
  }

  // A value whose logical release is `release(get())` (may be null).
  Value(std::shared_ptr<void> p, void (*release)(void*)) : p_(std::move(p)), release_(release) {}

  explicit operator bool() const { return p_ != nullptr; }
  void* get() const { return p_.get(); }
  template <class T>
  T* As() const {
    return static_cast<T*>(p_.get());
  }
  const std::shared_ptr<void>& Shared() const { return p_; }

 private:
  friend struct cacheCore;
  friend class Cache;
  void runRelease() const {
    if (release_ && p_) release_(p_.get());
  }

  std::shared_ptr<void> p_;
  void (*release_)(void*) = nullptr;
};

// A reference to a cache entry. Empty (false) when absent or released.
class Handle final : public util::Releaser {
 public:
  Handle() = default;
  Handle(Handle&& o) noexcept;
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() override { Release(); }

  explicit operator bool() const { return n_.load(std::memory_order_acquire) != nullptr; }

  // The value; null after release. Valid while the handle is held.
  void* Value() const { return *this ? value_.get() : nullptr; }
  template <class T>
  T* Get() const {
    return static_cast<T*>(Value());
  }
  // A share of the value (empty after release), for holders that outlive the handle.
  std::shared_ptr<void> SharedValue() const { return *this ? value_ : nullptr; }

  // The entry, null after release. For policies.
  cache::Node* Node() const { return n_.load(std::memory_order_acquire); }

  // Drops the reference; only the first call does anything. When it was the last reference
  // and the cache is open, the entry is removed (its value released, its delete actions run).
  void Release() override;

  // For a policy's teardown while the cache itself is being destroyed: forgets the entry
  // without touching the cache. Never use it otherwise.
  void Abandon();

 private:
  friend class cache::Node;
  friend class Cache;
  friend struct cacheCore;
  Handle(cache::Node* n, std::shared_ptr<void> v) : n_(n), value_(std::move(v)) {}

  std::atomic<cache::Node*> n_{nullptr};
  std::shared_ptr<void> value_;
};

// The policy interface: decides which entries stay alive while nobody holds them. A policy
// that keeps an entry holds a handle on it (from `Node::GetHandle`) and releases that handle
// when it drops the entry, always after unlocking its own mutex.
class Cacher {
 public:
  virtual ~Cacher() = default;
  // The entry is being deleted: forget it and never hold it again.
  virtual void Ban(Node* n) = 0;
  virtual int Capacity() = 0;
  // The cache closes.
  [[nodiscard]] virtual Error Close() = 0;
  // Drop the policy's hold on one entry.
  virtual void Evict(Node* n) = 0;
  virtual void EvictAll() = 0;
  virtual void EvictNS(uint64_t ns) = 0;
  // The entry was just looked up or filled: hold it and mark it most recently used.
  virtual void Promote(Node* n) = 0;
  // A hit that holds no reference on the entry (`Cache::Visit`): mark it used if the policy
  // keeps it and can do so without its lock, and answer true; false sends the caller to an
  // ordinary `Get`, which promotes. Must not take a handle on n.
  virtual bool Touch(Node* n) {
    (void)n;
    return false;
  }
  virtual void SetCapacity(int capacity) = 0;
};

// One entry. Lives while a handle, the policy or a lookup in progress refers to it.
class Node {
 public:
  uint64_t NS() const { return ns_; }
  uint64_t Key() const { return key_; }
  // The charge of the value, in the policy's units (0 until filled).
  int Size() const { return size_.load(std::memory_order_acquire); }
  // The value's memory; null before the fill and after removal or close.
  void* Value() const;
  // Atomic read of the reference count.
  int32_t Ref() const { return ref_.load(std::memory_order_acquire); }
  // A new handle, adding one reference. Fatal "BUG: Node.GetHandle on zero ref" at 0.
  Handle GetHandle();

  // An opaque slot owned by the policy, guarded by the policy's own lock.
  void*& CacheData() { return cacheData_; }
  // Bits owned by the policy that it may read and set without its lock (hints for hits).
  std::atomic<uint32_t>& PolicyBits() { return policyBits_; }

 private:
  friend struct cacheCore;
  friend class Cache;
  friend class Handle;
  Node(cacheCore* r, uint32_t hash, uint64_t ns, uint64_t key)
      : r_(r), hash_(hash), ns_(ns), key_(key) {}

  cacheCore* const r_;
  const uint32_t hash_;
  const uint64_t ns_;
  const uint64_t key_;
  mutable std::mutex mu_;  // guards value_ and onDel_ (and the fill)
  std::atomic<int> size_{0};
  cache::Value value_;
  std::atomic<int32_t> ref_{1};
  std::atomic<bool> filled_{false};   // value_ is in place (set under mu_ after storing it)
  std::atomic<bool> visited_{false};  // a Visit may read value_ without a reference
  std::vector<std::function<void()>> onDel_;
  void* cacheData_ = nullptr;
  std::atomic<uint32_t> policyBits_{0};
};

// murmur32 of (ns, key) with the given seed; the cache uses seed 0xf00.
uint32_t murmur32(uint64_t ns, uint64_t key, uint32_t seed);

class Cache {
 public:
  // A cache with the given policy (absent: values are only shared among concurrent users).
  explicit Cache(std::unique_ptr<Cacher> cacher = nullptr);
  // Closes the cache (if not yet) and waits for its bucket builders.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The filler answers (size, value); an empty value means "no value". Called at most once
  // per missing entry, under that entry's mutex.
  using Filler = std::function<std::pair<int, cache::Value>()>;

  // An existing entry with a value, or an empty handle. Creates nothing.
  Handle Get(uint64_t ns, uint64_t key) { return get(ns, key, nullptr, nullptr); }

  // The entry, created and filled by `filler` when missing. Empty when the filler gives no
  // value (no entry remains unless others hold it) and after Close.
  template <class F>
  requires std::invocable<F&> Handle Get(uint64_t ns, uint64_t key, F&& filler) {
    auto call = [&filler]() -> std::pair<int, cache::Value> { return filler(); };
    return get(ns, key, &call, [](void* f) -> std::pair<int, cache::Value> {
      return (*static_cast<decltype(call)*>(f))();
    });
  }

  // Runs fn(value) with the value of an entry that is cached and filled, without a handle,
  // and answers true; the value is valid only during the call (the entry may even be removed
  // meanwhile: its memory outlives the call, but its logical release may have run, so use it
  // only for values without one). A hit writes nothing that other hits on the entry share, so
  // hits on the same entries from many threads scale. False (fn not called, nothing created)
  // when the entry is absent or not filled, after Close, and when the policy cannot count the
  // hit without a handle (see `Cacher::Touch`): the caller then takes the ordinary `Get`.
  template <class F>
  requires std::invocable<F&, void*>
  bool Visit(uint64_t ns, uint64_t key, F&& fn) {
    return visit(ns, key, &fn,
                 [](void* f, void* v) { (*static_cast<std::remove_reference_t<F>*>(f))(v); });
  }

  // Removes the entry as soon as no handle holds it, then runs `action` (if any). True if the
  // entry existed. A missing entry runs the action at once (false). After Close: false, and
  // the action never runs.
  bool Delete(uint64_t ns, uint64_t key, std::function<void()> action = nullptr);

  // Drop the policy's hold on one entry / all entries of a namespace / all entries.
  bool Evict(uint64_t ns, uint64_t key);
  void EvictNS(uint64_t ns);
  void EvictAll();

  // Number of entries and the sum of their sizes.
  int Nodes() const;
  int Size() const;

  // The policy's capacity (0 without a policy).
  int Capacity() const;
  void SetCapacity(int capacity);

  // Once (later calls answer none): the policy's Close, then every value still in the table
  // gets its logical release and every delete action runs. A value held by a handle keeps its
  // memory until that handle is released. Even when the policy's Close fails every value is
  // released; then the policy's error is returned.
  [[nodiscard]] Error Close();

  // Number of buckets of the current generation (for tests and diagnostics).
  int Buckets() const;

 private:
  Handle get(uint64_t ns, uint64_t key, void* f, std::pair<int, cache::Value> (*call)(void*));
  bool visit(uint64_t ns, uint64_t key, void* f, void (*call)(void*, void*));

  cacheCore* c_;
};

// `Get` with a fixed namespace. The table reader holds one per table.
class CacheGetter {
 public:
  CacheGetter() = default;
  CacheGetter(cache::Cache* c, uint64_t ns) : Cache(c), NS(ns) {}

  Handle Get(uint64_t key) const { return Cache->Get(NS, key); }
  template <class F>
  bool Visit(uint64_t key, F&& fn) const {
    return Cache->Visit(NS, key, std::forward<F>(fn));
  }
  template <class F>
  Handle Get(uint64_t key, F&& filler) const {
    return Cache->Get(NS, key, std::forward<F>(filler));
  }

  cache::Cache* Cache = nullptr;
  uint64_t NS = 0;
};

}  // namespace leveldb::cache
