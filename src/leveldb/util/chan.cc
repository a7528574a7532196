#include "leveldb/util/chan.h"

#include <random>

#include "leveldb/util/format.h"

namespace leveldb::util {
namespace chan_internal {

bool Waiter::Wait(const std::chrono::steady_clock::time_point* deadline) {
  // A peer often arrives within a microsecond or two; spinning that long saves the sleep and
  // wake-up of a hand-over. Taking the mutex afterwards still orders us after the waker.
  for (int i = 0; i < 256 && !doneFlag.load(std::memory_order_acquire); i++) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock<std::mutex> l(m);
  if (deadline == nullptr) {
    cv.wait(l, [&] { return done; });
    return true;
  }
  if (cv.wait_until(l, *deadline, [&] { return done; })) return true;
  int expected = kWaiting;
  if (state.compare_exchange_strong(expected, kGaveUp, std::memory_order_acq_rel)) return false;
  // A peer claimed this waiter just now: it is moving the value and wakes us right after.
  cv.wait(l, [&] { return done; });
  return true;
}

void WaitQueue::Push(Sudog* s) {
  s->prev = tail_;
  s->next = nullptr;
  if (tail_) {
    tail_->next = s;
  } else {
    head_ = s;
  }
  tail_ = s;
  s->queued = true;
}

void WaitQueue::Remove(Sudog* s) {
  if (!s->queued) return;
  if (s->prev) {
    s->prev->next = s->next;
  } else {
    head_ = s->next;
  }
  if (s->next) {
    s->next->prev = s->prev;
  } else {
    tail_ = s->prev;
  }
  s->prev = s->next = nullptr;
  s->queued = false;
}

Sudog* WaitQueue::Claim() {
  while (Sudog* s = head_) {
    Remove(s);
    // A waiter parked on several queues may have been claimed through another one, or have
    // given up; such a stale entry is dropped here.
    if (s->w->TryClaim()) return s;
  }
  return nullptr;
}

ChanBase::~ChanBase() {
  if (!recvq_.Empty() || !sendq_.Empty()) Fatal("leveldb/util.Chan: destroyed while in use");
}

void ChanBase::ClaimAllLocked(std::vector<Sudog*>& out) {
  while (Sudog* s = recvq_.Claim()) out.push_back(s);
  while (Sudog* s = sendq_.Claim()) out.push_back(s);
}

uint32_t RandomUint32() {
  thread_local std::minstd_rand rng(std::random_device{}());
  return static_cast<uint32_t>(rng());
}

}  // namespace chan_internal

namespace {

// Locks the distinct mutexes of a Select's queues in address order, so that two Selects over
// the same queues never wait for each other in a cycle.
class MultiLock {
 public:
  explicit MultiLock(std::vector<std::mutex*>& mus) : mus_(mus) {
    for (auto* m : mus_) m->lock();
  }
  ~MultiLock() { Unlock(); }
  void Unlock() {
    if (locked_) {
      for (auto it = mus_.rbegin(); it != mus_.rend(); ++it) (*it)->unlock();
      locked_ = false;
    }
  }

 private:
  std::vector<std::mutex*>& mus_;
  bool locked_ = true;
};

}  // namespace

int Select::Wait() {
  using chan_internal::Sudog;
  using chan_internal::Waiter;

  // The live cases (a null queue is never ready) in a random order.
  std::vector<int> order;
  order.reserve(cases_.size());
  std::vector<std::mutex*> mus;
  mus.reserve(cases_.size());
  for (size_t i = 0; i < cases_.size(); i++) {
    if (cases_[i]->chan == nullptr) continue;
    order.push_back(static_cast<int>(i));
    mus.push_back(&cases_[i]->chan->mu_);
  }
  if (order.empty() && !default_ && !deadline_) {
    Fatal("leveldb/util.Select: waiting forever on no queue");
  }
  for (size_t i = order.size(); i > 1; i--) {
    size_t j = chan_internal::RandomUint32() % i;
    std::swap(order[i - 1], order[j]);
  }
  std::sort(mus.begin(), mus.end());
  mus.erase(std::unique(mus.begin(), mus.end()), mus.end());

  // Pass 1: take the first ready case in the random order.
  {
    MultiLock lock(mus);
    for (int i : order) {
      CaseBase& c = *cases_[i];
      Sudog* wake = nullptr;
      if (c.TryLocked(&wake)) {
        lock.Unlock();
        if (wake) wake->w->Wake(wake->index, true);
        c.Fire(c.ok);
        return i;
      }
    }
    if (default_) {
      lock.Unlock();
      default_();
      return kDefault;
    }
    if (deadline_ && *deadline_ <= std::chrono::steady_clock::now()) {
      lock.Unlock();
      if (deadline_f_) deadline_f_();
      return kDeadline;
    }

    // Pass 2: park on every queue.
    Waiter w;
    for (int i : order) {
      CaseBase& c = *cases_[i];
      c.sg.w = &w;
      c.sg.index = i;
      c.Park();
    }
    lock.Unlock();

    bool fired = w.Wait(deadline_ ? &*deadline_ : nullptr);

    // Pass 3: leave the other queues. Once this is done no peer can reach our cases.
    {
      MultiLock relock(mus);
      for (int i : order) cases_[i]->Unpark();
    }
    if (!fired) {
      if (deadline_f_) deadline_f_();
      return kDeadline;
    }
    int idx;
    bool ok;
    {
      std::lock_guard<std::mutex> l(w.m);
      idx = w.fired;
      ok = w.ok;
    }
    cases_[idx]->Fire(ok);
    return idx;
  }
}

}  // namespace leveldb::util
