// Queues between threads, and waiting for the first ready of several queue operations.
//
// `Chan<T>` is a queue of T with a fixed capacity. Capacity 0 is a rendezvous: a send completes
// only when a receiver takes the value, and the other way round. A buffered queue holds up to
// `capacity` values; a send waits only while it is full, a receive only while it is empty.
//
//   util::Chan<int> c(0);             // rendezvous
//   std::thread t([&] { c.Send(42); });
//   std::optional<int> v = c.Recv();  // 42
//   t.join();
//
// `Close` is a broadcast: every receiver blocked now or later sees the queue closed (after the
// buffered values are drained, `Recv` returns nullopt); every sender blocked now wakes with
// failure, and every later send fails at once (`Send` returns false, never blocks, never
// crashes). A requester that stops waiting may therefore close its reply queue, and the task
// answering it simply sees its send fail. Close is idempotent.
//
// `Select` waits for the first ready of several send and receive cases, on queues of any
// capacity and element type, with an optional fall-through (`Default`) when none is ready and an
// optional deadline. When several cases are ready, one is chosen at random, so that no protocol
// comes to rely on an order. Non-blocking operations (`TrySend`, `TryRecv`, a `Select` with
// `Default`) pair with peers that are parked in a blocking `Send`/`Recv`/`Select`: a parked
// Select is a real waiter on every queue it watches, not a poller.
//
//   util::Select()
//       .Send(writeC, batch, [&] { handedOver = true; })      // f() or f(bool sent)
//       .Send(writeLockC, util::Token{}, [&] { locked = true; })
//       .Recv(compPerErrC, [&](std::optional<Error> e) { err = *e; })
//       .Recv(closeC, [&] { err = ErrClosed(); })             // f() or f(std::optional<T>)
//       .Wait();                                              // runs one callback
//
// `Wait` returns the position (0, 1, ...) of the case that fired, `Select::kDefault` or
// `Select::kDeadline`; callbacks are optional. A case given a null queue pointer is never ready
// (handy to switch a case off). Timers and tickers of a `Clock` (util/clock.h) expose a queue
// (`C()`), so they are simply receive cases; `Deadline` takes a steady-clock time point.
//
// A send case's callback is called whether or not the send succeeded unless it takes a bool
// (false: the queue was closed); use the bool form on queues that may be closed.
//
// Thread safety: every operation of `Chan` and `Select` may be called from any thread. Each
// queue has its own mutex; a Select locks the mutexes of the queues it watches in address order
// (so there is no lock-order cycle), and each blocked caller sleeps on its own condition
// variable. A `Select` object itself is used by one thread and waited on once. A queue must
// outlive every operation on it (share reply queues with std::shared_ptr<Chan<T>>).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace leveldb::util {

// The empty message, for queues that carry only the fact of a send (locks, triggers, close).
struct Token {};

class Select;

namespace chan_internal {

// One blocked caller (a blocking Send/Recv or a parked Select). Exactly one party claims it by
// moving `state` from kWaiting: a peer that pairs with one of its cases, a Close, or the waiter
// itself when its deadline passes.
struct Waiter {
  enum : int { kWaiting = 0, kClaimed = 1, kGaveUp = 2 };
  std::atomic<int> state{kWaiting};
  std::mutex m;
  std::condition_variable cv;
  bool done = false;                  // guarded by m: the claimer finished its transfer
  std::atomic<bool> doneFlag{false};  // set with done, for the short spin before sleeping
  int fired = -1;                     // guarded by m: the case that fired
  bool ok = false;                    // guarded by m: false when the queue was closed

  bool TryClaim() {
    int expected = kWaiting;
    return state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
  }
  // Called by the claimer after the value moved. Notifies under the lock: once `done` is seen,
  // the waiter may return and destroy this object.
  void Wake(int index, bool okay) {
    std::lock_guard<std::mutex> l(m);
    fired = index;
    ok = okay;
    done = true;
    doneFlag.store(true, std::memory_order_release);
    cv.notify_one();
  }
  // Waits until claimed and woken. With a deadline, returns false if the waiter gave up first.
  bool Wait(const std::chrono::steady_clock::time_point* deadline);
};

// One case of a waiter, queued on one queue. `elem` points to the value to send (T*) or to the
// slot that receives (std::optional<T>*), for the T of that queue.
struct Sudog {
  Waiter* w = nullptr;
  int index = 0;
  void* elem = nullptr;
  Sudog* prev = nullptr;
  Sudog* next = nullptr;
  bool queued = false;
};

// An intrusive FIFO of waiters; guarded by the owning queue's mutex.
class WaitQueue {
 public:
  bool Empty() const { return head_ == nullptr; }
  void Push(Sudog* s);
  void Remove(Sudog* s);  // no-op when not queued
  // Pops waiters until one can be claimed; returns it, or nullptr when none is left.
  Sudog* Claim();

 private:
  Sudog* head_ = nullptr;
  Sudog* tail_ = nullptr;
};

class ChanBase {
 public:
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  size_t Cap() const { return cap_; }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

 protected:
  explicit ChanBase(size_t cap) : cap_(cap) {}
  ~ChanBase();  // fatal when a caller is still blocked on the queue

  // Claims every waiter (with mu_ held) for a Close; they are woken after the unlock.
  void ClaimAllLocked(std::vector<Sudog*>& out);

  mutable std::mutex mu_;
  const size_t cap_;
  bool closed_ = false;  // guarded by mu_
  WaitQueue recvq_;      // guarded by mu_: parked receivers
  WaitQueue sendq_;      // guarded by mu_: parked senders

  friend class ::leveldb::util::Select;
};

// Per-thread random numbers for the choice among ready cases.
uint32_t RandomUint32();

}  // namespace chan_internal

template <class T>
class Chan : public chan_internal::ChanBase {
 public:
  // A queue that holds up to `capacity` values; 0 is a rendezvous.
  explicit Chan(size_t capacity = 0) : ChanBase(capacity), ring_(capacity) {}

  // Sends v, waiting while no receiver/room is there. False when the queue is closed, before or
  // while waiting (v is then dropped).
  bool Send(T v);
  // Sends v only if that needs no waiting: to a blocked receiver (also one parked in a Select)
  // or into free room. False when it would wait or the queue is closed.
  bool TrySend(T v);
  // Receives a value, waiting while there is none. nullopt once the queue is closed and empty.
  std::optional<T> Recv();
  // Receives a value only if one is there (buffered or offered by a blocked sender). nullopt
  // otherwise; *closed (when given) tells a closed and empty queue from an empty open one.
  std::optional<T> TryRecv(bool* closed = nullptr);
  // Closes the queue (see the file comment). True for the call that closed it.
  bool Close();
  // Number of buffered values.
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }

 private:
  friend class Select;
  using Sudog = chan_internal::Sudog;
  enum class Op { kDone, kClosed, kBlock };

  // With mu_ held. On kDone, *wake is a claimed waiter to wake (after unlocking) or nullptr.
  Op SendLocked(T& v, Sudog** wake);
  Op RecvLocked(std::optional<T>& out, Sudog** wake);

  void PushRing(T&& v) {
    ring_[(head_ + count_) % cap_].emplace(std::move(v));
    count_++;
  }
  T PopRing() {
    T v = std::move(*ring_[head_]);
    ring_[head_].reset();
    head_ = (head_ + 1) % cap_;
    count_--;
    return v;
  }

  std::vector<std::optional<T>> ring_;  // guarded by mu_
  size_t head_ = 0;                     // guarded by mu_
  size_t count_ = 0;                    // guarded by mu_
};

// Waits for the first ready of several queue operations. Build it, then call `Wait` once.
class Select {
 public:
  static constexpr int kDefault = -1;
  static constexpr int kDeadline = -2;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // A receive case. f is called as f(std::optional<T>) (nullopt: closed and empty) or f().
  template <class T, class F = std::nullptr_t>
  Select& Recv(Chan<T>& c, F f = nullptr) {
    return Recv(&c, std::move(f));
  }
  template <class T, class F = std::nullptr_t>
  Select& Recv(Chan<T>* c, F f = nullptr) {
    cases_.push_back(std::make_unique<RecvCase<T, F>>(c, std::move(f)));
    return *this;
  }

  // A send case of v. f is called as f(bool sent) or f() (then also after a failed send).
  template <class T, class U, class F = std::nullptr_t>
  Select& Send(Chan<T>& c, U&& v, F f = nullptr) {
    return Send(&c, std::forward<U>(v), std::move(f));
  }
  template <class T, class U, class F = std::nullptr_t>
  Select& Send(Chan<T>* c, U&& v, F f = nullptr) {
    cases_.push_back(std::make_unique<SendCase<T, F>>(c, T(std::forward<U>(v)), std::move(f)));
    return *this;
  }

  // Fall through (run f, return kDefault) when no case is ready at once.
  Select& Default(std::function<void()> f = [] {}) {
    default_ = std::move(f);
    return *this;
  }

  // Give up (run f, return kDeadline) when no case fired by tp. A past tp still lets a case
  // that is ready at once fire.
  Select& Deadline(
      std::chrono::steady_clock::time_point tp, std::function<void()> f = [] {}) {
    deadline_ = tp;
    deadline_f_ = std::move(f);
    return *this;
  }
  Select& Timeout(
      std::chrono::nanoseconds d, std::function<void()> f = [] {}) {
    return Deadline(std::chrono::steady_clock::now() + d, std::move(f));
  }

  // Waits, runs the callback of what happened and returns the fired case's position,
  // kDefault or kDeadline. Waiting with no usable case and neither Default nor Deadline is fatal.
  int Wait();

 private:
  struct CaseBase {
    explicit CaseBase(chan_internal::ChanBase* ch) : chan(ch) {}
    virtual ~CaseBase() = default;
    // With the queue's mutex held: completes the operation if it needs no waiting.
    virtual bool TryLocked(chan_internal::Sudog** wake) = 0;
    // Queues sg as a waiter of this case (mutex held).
    virtual void Park() = 0;
    // Leaves the queue again (mutex held); nothing when a peer already took sg off it.
    virtual void Unpark() = 0;
    virtual void Fire(bool ok) = 0;
    chan_internal::ChanBase* chan;
    chan_internal::Sudog sg;
    bool ok = false;  // result of TryLocked
  };

  template <class T, class F>
  struct RecvCase final : CaseBase {
    RecvCase(Chan<T>* c, F fn) : CaseBase(c), f(std::move(fn)) {}
    bool TryLocked(chan_internal::Sudog** wake) override {
      auto r = static_cast<Chan<T>*>(chan)->RecvLocked(slot, wake);
      ok = r == Chan<T>::Op::kDone;
      return r != Chan<T>::Op::kBlock;
    }
    void Park() override {
      sg.elem = &slot;
      chan->recvq_.Push(&sg);
    }
    void Unpark() override { chan->recvq_.Remove(&sg); }
    void Fire(bool) override {
      if constexpr (std::is_invocable_v<F&, std::optional<T>>) {
        f(std::move(slot));
      } else if constexpr (std::is_invocable_v<F&>) {
        f();
      } else {
        static_assert(std::is_same_v<F, std::nullptr_t>, "bad Recv callback");
      }
    }
    std::optional<T> slot;
    F f;
  };

  template <class T, class F>
  struct SendCase final : CaseBase {
    SendCase(Chan<T>* c, T v, F fn) : CaseBase(c), value(std::move(v)), f(std::move(fn)) {}
    bool TryLocked(chan_internal::Sudog** wake) override {
      auto r = static_cast<Chan<T>*>(chan)->SendLocked(value, wake);
      ok = r == Chan<T>::Op::kDone;
      return r != Chan<T>::Op::kBlock;
    }
    void Park() override {
      sg.elem = &value;
      chan->sendq_.Push(&sg);
    }
    void Unpark() override { chan->sendq_.Remove(&sg); }
    void Fire(bool sent) override {
      if constexpr (std::is_invocable_v<F&, bool>) {
        f(sent);
      } else if constexpr (std::is_invocable_v<F&>) {
        f();
      } else {
        static_assert(std::is_same_v<F, std::nullptr_t>, "bad Send callback");
      }
    }
    T value;
    F f;
  };

  std::vector<std::unique_ptr<CaseBase>> cases_;
  std::function<void()> default_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::function<void()> deadline_f_;
};

// ---- Chan<T> implementation ----

template <class T>
typename Chan<T>::Op Chan<T>::SendLocked(T& v, Sudog** wake) {
  *wake = nullptr;
  if (closed_) return Op::kClosed;
  if (Sudog* r = recvq_.Claim()) {
    static_cast<std::optional<T>*>(r->elem)->emplace(std::move(v));
    *wake = r;
    return Op::kDone;
  }
  if (count_ < cap_) {
    PushRing(std::move(v));
    return Op::kDone;
  }
  return Op::kBlock;
}

template <class T>
typename Chan<T>::Op Chan<T>::RecvLocked(std::optional<T>& out, Sudog** wake) {
  *wake = nullptr;
  if (Sudog* s = sendq_.Claim()) {
    // A sender waits only when the buffer is full (or there is none): take the oldest value and
    // let the sender's value take the free place at the back.
    T& sv = *static_cast<T*>(s->elem);
    if (cap_ == 0) {
      out.emplace(std::move(sv));
    } else {
      out.emplace(PopRing());
      PushRing(std::move(sv));
    }
    *wake = s;
    return Op::kDone;
  }
  if (count_ > 0) {
    out.emplace(PopRing());
    return Op::kDone;
  }
  if (closed_) return Op::kClosed;
  return Op::kBlock;
}

template <class T>
bool Chan<T>::Send(T v) {
  chan_internal::Waiter w;
  chan_internal::Sudog sg;
  {
    std::unique_lock<std::mutex> l(mu_);
    Sudog* wake;
    switch (SendLocked(v, &wake)) {
      case Op::kDone:
        l.unlock();
        if (wake) wake->w->Wake(wake->index, true);
        return true;
      case Op::kClosed:
        return false;
      case Op::kBlock:
        break;
    }
    sg.w = &w;
    sg.elem = &v;
    sendq_.Push(&sg);
  }
  w.Wait(nullptr);
  std::lock_guard<std::mutex> l(w.m);
  return w.ok;
}

template <class T>
bool Chan<T>::TrySend(T v) {
  std::unique_lock<std::mutex> l(mu_);
  Sudog* wake;
  if (SendLocked(v, &wake) != Op::kDone) return false;
  l.unlock();
  if (wake) wake->w->Wake(wake->index, true);
  return true;
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  chan_internal::Waiter w;
  chan_internal::Sudog sg;
  std::optional<T> out;
  {
    std::unique_lock<std::mutex> l(mu_);
    Sudog* wake;
    switch (RecvLocked(out, &wake)) {
      case Op::kDone:
        l.unlock();
        if (wake) wake->w->Wake(wake->index, true);
        return out;
      case Op::kClosed:
        return std::nullopt;
      case Op::kBlock:
        break;
    }
    sg.w = &w;
    sg.elem = &out;
    recvq_.Push(&sg);
  }
  w.Wait(nullptr);
  return out;
}

template <class T>
std::optional<T> Chan<T>::TryRecv(bool* closed) {
  std::optional<T> out;
  std::unique_lock<std::mutex> l(mu_);
  Sudog* wake;
  Op r = RecvLocked(out, &wake);
  if (closed) *closed = r == Op::kClosed;
  l.unlock();
  if (wake) wake->w->Wake(wake->index, true);
  return out;
}

template <class T>
bool Chan<T>::Close() {
  std::vector<Sudog*> wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    closed_ = true;
    ClaimAllLocked(wake);
  }
  for (Sudog* s : wake) s->w->Wake(s->index, false);
  return true;
}

}  // namespace leveldb::util
