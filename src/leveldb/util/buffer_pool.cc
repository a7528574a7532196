/*
 * Recycles byte arrays through one bounded queue per size class. Get takes an array from the queue
 * for the requested size, then hands it out, puts it back or drops it after comparing capacities;
 * poor fits and misses also steer the capacity of new arrays. A background thread discards pooled
 * arrays on each tick. Get and Put hold the shared lock while they use the queues and Close sets
 * its flag under the exclusive one, so the queues are closed only after calls in progress have
 * finished.
 */
#include "leveldb/util/buffer_pool.h"

#include <mutex>

#include "leveldb/util/format.h"

namespace leveldb::util {

ByteArray::ByteArray(size_t n, size_t cap) : len_(n), cap_(cap) {
  if (n > cap) Fatal("leveldb/util.ByteArray: length beyond capacity");
  // Capacity 0 allocates nothing, so data() is then null.
  if (cap > 0) data_ = std::make_unique_for_overwrite<char[]>(cap);
}

void ByteArray::resize(size_t n) {
  if (n > cap_) Fatal("leveldb/util.ByteArray: length beyond capacity");
  len_ = n;
}

BufferPool::BufferPool(int baseline, Clock* clock) : baseline0_(baseline) {
  if (baseline <= 0) Fatal("baseline can't be <= 0");
  baseline_ = {baseline / 4, baseline / 2, baseline * 2, baseline * 4};
  for (int k = 0; k < kClasses; k++) pool_[k] = std::make_unique<Chan<ByteArray>>(kCapacity[k]);
  // The ticker is made here so that a test's fake clock sees it armed once the pool exists.
  drain_ = std::thread(&BufferPool::Drain, this, clock->NewTicker(kDrainPeriod));
}

BufferPool::~BufferPool() { Close(); }

void BufferPool::Drain(std::unique_ptr<Ticker> ticker) {
  for (bool done = false; !done;) {
    Select()
        .Recv(ticker->C(),
              [&] {
                for (auto& q : pool_) q->TryRecv();
              })
        .Recv(closeC_,
              [&] {
                closeC_.Close();
                for (auto& q : pool_) q->Close();
                done = true;
              })
        .Wait();
  }
}

void BufferPool::Close() {
  std::thread t;
  {
    std::unique_lock<std::shared_mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    // The queue has one slot, so the token is kept even if the drain thread is busy with a tick.
    closeC_.TrySend(Token{});
    // Taking the handle under the lock leaves one caller to join it; joining after the unlock
    // keeps Get and Put from waiting on the thread.
    t = std::move(drain_);
  }
  if (t.joinable()) t.join();
}

int BufferPool::Class(size_t n) const {
  // This test must come before the loop, which has no bound at B: with B = 4101, 3000 would pass
  // 3000 <= 8202 and land in class 3.
  if (n > static_cast<size_t>(baseline_[1]) && n <= static_cast<size_t>(baseline0_)) return 0;
  for (int i = 0; i < 4; i++) {
    if (n <= static_cast<size_t>(baseline_[i])) return i + 1;
  }
  return 5;
}

ByteArray BufferPool::Get(int n) {
  if (n < 0) Fatalf("leveldb/util.BufferPool: negative size %d", n);
  std::shared_lock<std::shared_mutex> l(mu_);
  if (closed_) return ByteArray(n, n);
  return GetOpen(n);
}

ByteArray BufferPool::GetOpen(int n) {
  const size_t un = static_cast<size_t>(n);
  get_.fetch_add(1, std::memory_order_relaxed);
  int k = Class(un);
  Chan<ByteArray>& q = *pool_[k];
  std::optional<ByteArray> b = q.TryRecv();

  if (k == 0) {
    if (!b) {
      miss_.fetch_add(1, std::memory_order_relaxed);
      return ByteArray(un, baseline0_);
    }
    size_t c = b->capacity();
    if (c > un && c - un >= un) {
      half_.fetch_add(1, std::memory_order_relaxed);
      q.TrySend(std::move(*b));
      return ByteArray(un, un);
    }
    if (c >= un) {
      (c > un ? less_ : equal_).fetch_add(1, std::memory_order_relaxed);
      b->resize(un);
      return std::move(*b);
    }
    greater_.fetch_add(1, std::memory_order_relaxed);
    return ByteArray(un, baseline0_);
  }

  // Class 0 has no adaptive size, so class k uses slot k - 1.
  const int j = k - 1;
  if (b) {
    size_t c = b->capacity();
    // Checking c > un first keeps the unsigned subtraction from wrapping. For un = 10 and c =
    // 1000, 990 >= 10 means at least twice too large.
    if (c > un && c - un >= un) {
      half_.fetch_add(1, std::memory_order_relaxed);
      if (sizeHalf_[j].fetch_add(1) + 1 == kAdjust) {
        // Here c / 2 is still at least un: 1000 becomes 500. The array itself is not put back, so
        // it is freed.
        size_[j].store(static_cast<uint32_t>(c / 2));
        sizeHalf_[j].store(0);
      } else {
        q.TrySend(std::move(*b));
      }
      return ByteArray(un, un);
    }
    if (c >= un) {
      (c > un ? less_ : equal_).fetch_add(1, std::memory_order_relaxed);
      b->resize(un);
      return std::move(*b);
    }
    greater_.fetch_add(1, std::memory_order_relaxed);
    // Too short for this request, but worth keeping if it reaches the preferred size: with 500
    // preferred, 600 goes back and 400 is freed.
    if (c >= size_[j].load()) q.TrySend(std::move(*b));
  } else {
    miss_.fetch_add(1, std::memory_order_relaxed);
  }

  // Sizing step: adapt the preferred capacity of the class to what is asked of it.
  uint32_t s = size_[j].load();
  if (un > s) {
    if (s == 0) {
      // If several threads miss first together, one exchange wins and the others leave its size in
      // place.
      size_[j].compare_exchange_strong(s, static_cast<uint32_t>(un));
    } else if (sizeMiss_[j].fetch_add(1) + 1 == kAdjust) {
      // The size becomes this request, not the largest seen: after nineteen requests for 200, a
      // twentieth for 150 stores 150.
      size_[j].store(static_cast<uint32_t>(un));
      sizeMiss_[j].store(0);
    }
    return ByteArray(un, un);
  }
  return ByteArray(un, s);
}

void BufferPool::Put(ByteArray b) {
  std::shared_lock<std::shared_mutex> l(mu_);
  if (closed_) return;
  put_.fetch_add(1, std::memory_order_relaxed);
  // The class is computed before b is moved from, since the move resets its capacity to 0.
  pool_[Class(b.capacity())]->TrySend(std::move(b));
}

namespace {

std::string Elems(const std::array<std::atomic<uint32_t>, BufferPool::kClasses - 1>& a) {
  std::string s = "[";
  for (size_t i = 0; i < a.size(); i++) {
    if (i > 0) s += ' ';
    s += std::to_string(a[i].load());
  }
  return s + "]";
}

}  // namespace

std::string BufferPool::String() const {
  // Counters are loaded one by one without mu_, so totals may not agree while other threads work.
  return Sprintf(
      "BufferPool{B\u00b7%d Z\u00b7%s Zm\u00b7%s Zh\u00b7%s G\u00b7%u P\u00b7%u H\u00b7%u "
      "<\u00b7%u =\u00b7%u >\u00b7%u M\u00b7%u}",
      baseline0_, Elems(size_).c_str(), Elems(sizeMiss_).c_str(), Elems(sizeHalf_).c_str(),
      get_.load(), put_.load(), half_.load(), less_.load(), equal_.load(), greater_.load(),
      miss_.load());
}

ByteArray BufferPoolGet(BufferPool* p, int n) {
  if (p) return p->Get(n);
  // Without this check a negative n would convert to a huge size_t.
  if (n < 0) Fatalf("leveldb/util.BufferPool: negative size %d", n);
  return ByteArray(n, n);
}

void BufferPoolPut(BufferPool* p, ByteArray b) {
  if (p) p->Put(std::move(b));
}

void BufferPoolClose(BufferPool* p) {
  if (p) p->Close();
}

std::string BufferPoolString(const BufferPool* p) { return p ? p->String() : "<nil>"; }

}  // namespace leveldb::util
