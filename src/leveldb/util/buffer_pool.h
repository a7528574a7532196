// A pool of reusable byte arrays, so that block reads need not allocate a fresh array each.
//
// Arrays are kept in six size classes around a baseline size B (the size of a table block with
// its trailer):
//
//   class 0: B/2 < n <= B          (queue of 2)
//   class 1: n <= B/4              (queue of 2)
//   class 2: B/4 < n <= B/2        (queue of 4)
//   class 3: B < n <= 2B           (queue of 4)
//   class 4: 2B < n <= 4B          (queue of 2)
//   class 5: n > 4B                (queue of 1)
//
// `Get` classifies the request, `Put` the array's capacity. Classes 1..5 adapt the capacity of
// the arrays they make: the first miss fixes it to the request, and 20 requests above it (or 20
// pooled arrays found at least twice too large) move it. A drain task drops one array of each
// class every 2 seconds, so an idle pool shrinks to nothing; `Close` (or the destructor) stops
// and joins it. After `Close`, `Get` allocates and `Put` drops, so callers may go on during
// shutdown.
//
// Thread safety: any number of threads may call Get, Put, Close and String. The read side of
// mu_ covers Get and Put, the write side Close; counters and sizes are atomics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "leveldb/util/chan.h"
#include "leveldb/util/clock.h"

namespace leveldb::util {

// An owned byte array of fixed capacity and a length up to it. Its bytes are not initialised
// when made. Movable, not copyable.
class ByteArray {
 public:
  ByteArray() = default;
  // Length n, capacity cap (>= n).
  ByteArray(size_t n, size_t cap);
  ByteArray(ByteArray&& o) noexcept
      : data_(std::move(o.data_)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  ByteArray& operator=(ByteArray&& o) noexcept {
    data_ = std::move(o.data_);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    return *this;
  }

  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return len_; }
  size_t capacity() const { return cap_; }
  std::string_view view() const { return std::string_view(data_.get(), len_); }
  // Sets the length; n > capacity() is fatal.
  void resize(size_t n);

 private:
  std::unique_ptr<char[]> data_;
  size_t len_ = 0;
  size_t cap_ = 0;
};

class BufferPool {
 public:
  // baseline <= 0 is fatal: "baseline can't be <= 0". Starts the drain task, which waits on
  // `clock` (the real clock unless a test gives its own).
  explicit BufferPool(int baseline, Clock* clock = &RealClock());
  ~BufferPool();  // Close()
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An array of length n (n < 0 is fatal), from the pool when a suitable one is there.
  ByteArray Get(int n);
  // Offers b for reuse; dropped when its class is full or the pool is closed.
  void Put(ByteArray b);
  // Marks the pool closed and stops (joins) the drain task; later calls do nothing.
  void Close();
  // "BufferPool{B·%d Z·%v Zm·%v Zh·%v G·%d P·%d H·%d <·%d =·%d >·%d M·%d}".
  std::string String() const;

  // The class of a request or array of n bytes (0..5).
  int Class(size_t n) const;
  // Arrays now held in class k (for tests).
  size_t Held(int k) const { return pool_[k]->Len(); }

  static constexpr int kClasses = 6;
  static constexpr size_t kCapacity[kClasses] = {2, 2, 4, 4, 2, 1};
  static constexpr uint32_t kAdjust = 20;  // misses or oversize hits that move a preferred size
  static constexpr Duration kDrainPeriod = std::chrono::seconds(2);

 private:
  ByteArray GetOpen(int n);
  void Drain(std::unique_ptr<Ticker> ticker);

  std::array<std::unique_ptr<Chan<ByteArray>>, kClasses> pool_;
  std::array<std::atomic<uint32_t>, kClasses - 1> size_{};
  std::array<std::atomic<uint32_t>, kClasses - 1> sizeMiss_{};
  std::array<std::atomic<uint32_t>, kClasses - 1> sizeHalf_{};
  std::array<int, 4> baseline_;
  const int baseline0_;

  mutable std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
  Chan<Token> closeC_{1};
  std::thread drain_;

  std::atomic<uint32_t> get_{0}, put_{0}, half_{0}, less_{0}, equal_{0}, greater_{0}, miss_{0};
};

// Absent-pool forms: a null pool allocates (length and capacity n), ignores Put and Close, and
// prints "<nil>".
ByteArray BufferPoolGet(BufferPool* p, int n);
void BufferPoolPut(BufferPool* p, ByteArray b);
void BufferPoolClose(BufferPool* p);
std::string BufferPoolString(const BufferPool* p);

}  // namespace leveldb::util
