// The engine's clock: the time now, sleeping, one-shot timers that can be re-armed, and tickers.
//
// The long waits (the buffer pool drain every 2 s, the compaction backoff of 1 s / 8 s) go
// through a `Clock`, so that tests can use a `FakeClock` and move time by hand instead of
// waiting. The write delay of 1 ms sleeps on the real clock (a test waits a few milliseconds),
// and so does the memory pool's drain every 30 s (it only lets a spare table go).
//
// Timers and tickers deliver their ticks on a queue of capacity 1 (`C()`), so they are plain
// receive cases of a `Select`:
//
//   util::Clock& clock = util::RealClock();          // or a FakeClock in tests
//   std::unique_ptr<util::Timer> t = clock.NewTimer(std::chrono::seconds(1));
//   util::Select().Recv(t->C()).Recv(closeC, [&] { exiting = true; }).Wait();
//   t->Reset(std::chrono::seconds(8));
//
// A timer keeps at most one tick that nobody has taken yet: a tick that falls due while one is
// still in the queue is dropped. `Reset` and `Stop` do not discard a tick already in the queue,
// so a tick that fell due while the owner was busy ends its next wait at once. A ticker ticks
// every period from its start; ticks that nobody takes in time are dropped, never piled up.
//
// Thread safety: all operations may be called from any thread. A timer must not outlive its
// clock. The real clock's timers are served by one background thread of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>

#include "leveldb/util/chan.h"

namespace leveldb::util {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

namespace clock_internal {
class TimerQueue;
}

// A one-shot timer (period 0) or a ticker. Made by a Clock; stopped when destroyed.
class Timer {
 public:
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer();

  // The queue on which ticks arrive; each carries the time it fell due.
  Chan<TimePoint>& C() { return c_; }

  // Disarms the timer. True when it was armed (so this call prevented a tick).
  bool Stop();

  // Re-arms: a one-shot timer fires once d from now; a ticker ticks every d from now (d > 0).
  // True when it was armed before. A tick already in C() stays there.
  bool Reset(Duration d);

  // Made by the clocks (the queue is internal to them).
  Timer(clock_internal::TimerQueue* q, Duration first, Duration period);

 private:
  friend class clock_internal::TimerQueue;
  clock_internal::TimerQueue* const q_;
  Chan<TimePoint> c_{1};
  // Guarded by the timer queue's mutex.
  Duration period_;
  bool armed_ = false;
  std::multimap<TimePoint, Timer*>::iterator it_;
};

// A timer that ticks every period; Reset(d) changes the period.
class Ticker final : public Timer {
 public:
  using Timer::Timer;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time.
  virtual TimePoint Now() = 0;
  // Blocks the caller for d.
  virtual void Sleep(Duration d) = 0;
  // A one-shot timer that fires once, d from now.
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // A ticker that ticks every period (> 0), the first time one period from now.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;

  // Time passed since t.
  Duration Since(TimePoint t) { return Now() - t; }
};

// The process's real monotonic clock (std::chrono::steady_clock).
Clock& RealClock();

// A clock for tests: time stands still until `Advance` moves it. Timers, tickers and sleepers
// fire (in time order) when time is moved past their due time.
class FakeClock final : public Clock {
 public:
  FakeClock();
  ~FakeClock() override;

  TimePoint Now() override;
  void Sleep(Duration d) override;  // waits until Advance moves time d past now
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;

  // Moves time forward by d, firing every timer that falls due on the way.
  void Advance(Duration d);

  // Number of armed timers, tickers and sleepers.
  size_t Armed();
  // Blocks until at least n timers, tickers or sleepers are armed; lets a test wait until the
  // code under test is waiting for time before it moves the clock.
  void WaitForArmed(size_t n);

 private:
  std::unique_ptr<clock_internal::TimerQueue> q_;
};

}  // namespace leveldb::util
