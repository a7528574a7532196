#include "leveldb/util/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "leveldb/util/format.h"

namespace leveldb::util {
namespace clock_internal {

// The armed timers of one clock, ordered by due time. The real clock serves them from one
// thread (started with the first timer); the fake clock fires them from `Advance`.
class TimerQueue {
 public:
  explicit TimerQueue(bool real) : real_(real) {}

  ~TimerQueue() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() {
    if (real_) return std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> l(mu_);
    return fake_now_;
  }

  // Timer operations; each takes mu_.
  void Start(Timer* t, Duration first) {
    std::lock_guard<std::mutex> l(mu_);
    ArmLocked(t, NowLocked() + first);
  }
  bool Stop(Timer* t) {
    std::lock_guard<std::mutex> l(mu_);
    return DisarmLocked(t);
  }
  bool Reset(Timer* t, Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    bool was = DisarmLocked(t);
    if (t->period_.count() > 0) {
      if (d.count() <= 0) Fatal("leveldb/util.Ticker: non-positive period");
      t->period_ = d;
    }
    ArmLocked(t, NowLocked() + d);
    return was;
  }

  // Fake clock only.
  void Advance(Duration d) {
    std::lock_guard<std::mutex> l(mu_);
    TimePoint target = fake_now_ + d;
    while (!timers_.empty() && timers_.begin()->first <= target) {
      fake_now_ = std::max(fake_now_, timers_.begin()->first);
      FireFirstLocked();
    }
    fake_now_ = target;
  }
  size_t Armed() {
    std::lock_guard<std::mutex> l(mu_);
    return timers_.size();
  }
  void WaitForArmed(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    armed_cv_.wait(l, [&] { return timers_.size() >= n; });
  }

 private:
  TimePoint NowLocked() const { return real_ ? std::chrono::steady_clock::now() : fake_now_; }

  void ArmLocked(Timer* t, TimePoint when) {
    bool first = timers_.empty() || when < timers_.begin()->first;
    t->it_ = timers_.emplace(when, t);
    t->armed_ = true;
    armed_cv_.notify_all();
    if (real_) {
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      if (first) cv_.notify_one();
    }
  }

  bool DisarmLocked(Timer* t) {
    if (!t->armed_) return false;
    timers_.erase(t->it_);
    t->armed_ = false;
    return true;
  }

  // Fires the earliest timer: offers its tick (dropped when one is still waiting in the
  // queue) and re-arms a ticker one period later.
  void FireFirstLocked() {
    auto it = timers_.begin();
    TimePoint when = it->first;
    Timer* t = it->second;
    timers_.erase(it);
    t->armed_ = false;
    if (t->period_.count() > 0) {
      TimePoint next = when + t->period_;
      TimePoint now = NowLocked();
      if (next <= now) next = now + t->period_;  // fell behind: skip the missed ticks
      ArmLocked(t, next);
    }
    t->c_.TrySend(when);
  }

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.wait(l);
      } else if (timers_.begin()->first <= std::chrono::steady_clock::now()) {
        FireFirstLocked();
      } else {
        // A copy: the entry may be erased while we wait without the lock.
        TimePoint due = timers_.begin()->first;
        cv_.wait_until(l, due);
      }
    }
  }

  const bool real_;
  std::mutex mu_;
  std::condition_variable cv_;                             // wakes the real clock's thread
  std::condition_variable armed_cv_;                       // wakes WaitForArmed
  std::multimap<TimePoint, Timer*> timers_;                // guarded by mu_
  TimePoint fake_now_ = TimePoint(std::chrono::hours(1));  // guarded by mu_
  bool stop_ = false;                                      // guarded by mu_
  std::thread thread_;
};

}  // namespace clock_internal

Timer::Timer(clock_internal::TimerQueue* q, Duration first, Duration period)
    : q_(q), period_(period) {
  q_->Start(this, first);
}

Timer::~Timer() { q_->Stop(this); }

bool Timer::Stop() { return q_->Stop(this); }

bool Timer::Reset(Duration d) { return q_->Reset(this, d); }

namespace {

std::unique_ptr<Timer> MakeTimer(clock_internal::TimerQueue* q, Duration d) {
  return std::make_unique<Timer>(q, d, Duration(0));
}

std::unique_ptr<Ticker> MakeTicker(clock_internal::TimerQueue* q, Duration period) {
  if (period.count() <= 0) Fatal("leveldb/util.Ticker: non-positive period");
  return std::make_unique<Ticker>(q, period, period);
}

class RealClockImpl final : public Clock {
 public:
  RealClockImpl() : q_(true) {}
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  std::unique_ptr<Timer> NewTimer(Duration d) override { return MakeTimer(&q_, d); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override { return MakeTicker(&q_, period); }

 private:
  clock_internal::TimerQueue q_;
};

}  // namespace

Clock& RealClock() {
  // Never destroyed: timers held by other static objects may outlive any destruction order.
  static Clock* clock = new RealClockImpl();
  return *clock;
}

FakeClock::FakeClock() : q_(std::make_unique<clock_internal::TimerQueue>(false)) {}
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() { return q_->Now(); }

void FakeClock::Sleep(Duration d) {
  auto t = NewTimer(d);
  t->C().Recv();
}

std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) { return MakeTimer(q_.get(), d); }

std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period) {
  return MakeTicker(q_.get(), period);
}

void FakeClock::Advance(Duration d) { q_->Advance(d); }
size_t FakeClock::Armed() { return q_->Armed(); }
void FakeClock::WaitForArmed(size_t n) { q_->WaitForArmed(n); }

}  // namespace leveldb::util
