// The clock: fake time drives timers, tickers and sleepers exactly; the real clock fires.
#include "leveldb/util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace leveldb::util {
namespace {

using namespace std::chrono_literals;

// A timer that fired early (or not at all) under fake time would make the backoff and drain
// tests meaningless; the tick carries the time it fell due.
TEST(FakeClock, TimerFiresWhenTimeReachesIt) {
  FakeClock clock;
  TimePoint start = clock.Now();
  auto t = clock.NewTimer(1s);
  EXPECT_EQ(clock.Armed(), 1u);
  clock.Advance(999ms);
  EXPECT_FALSE(t->C().TryRecv().has_value());
  clock.Advance(1ms);
  EXPECT_EQ(t->C().TryRecv(), start + 1s);
  EXPECT_EQ(clock.Armed(), 0u);
  EXPECT_EQ(clock.Now(), start + 1s);
  EXPECT_EQ(clock.Since(start), 1s);
  clock.Advance(10s);
  EXPECT_FALSE(t->C().TryRecv().has_value()) << "a one-shot timer fires once";
}

// Stop and Reset report whether the timer was armed; a stopped timer never ticks.
TEST(FakeClock, StopAndReset) {
  FakeClock clock;
  auto t = clock.NewTimer(1s);
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(2s);
  EXPECT_FALSE(t->C().TryRecv().has_value());
  EXPECT_FALSE(t->Reset(3s));
  EXPECT_TRUE(t->Reset(5s));
  clock.Advance(4s);
  EXPECT_FALSE(t->C().TryRecv().has_value()) << "Reset moved the due time";
  clock.Advance(1s);
  EXPECT_TRUE(t->C().TryRecv().has_value());
}

// The compaction backoff relies on this: a tick that fell due while nobody waited stays in the
// queue across a re-arm, so the next wait ends at once; and at most one tick is kept.
TEST(FakeClock, PendingTickSurvivesResetAndExtraTicksDrop) {
  FakeClock clock;
  auto t = clock.NewTimer(1s);
  clock.Advance(1s);
  t->Reset(8s);
  EXPECT_TRUE(t->C().TryRecv().has_value());
  EXPECT_FALSE(t->C().TryRecv().has_value());
  clock.Advance(8s);
  t->Reset(1s);
  clock.Advance(1s);  // a second tick while the first is untaken: dropped
  EXPECT_TRUE(t->C().TryRecv().has_value());
  EXPECT_FALSE(t->C().TryRecv().has_value());

  auto tk = clock.NewTicker(2s);
  clock.Advance(20s);
  EXPECT_TRUE(tk->C().TryRecv().has_value());
  EXPECT_FALSE(tk->C().TryRecv().has_value()) << "a ticker never piles up ticks";
  clock.Advance(2s);
  EXPECT_TRUE(tk->C().TryRecv().has_value());
  tk->Reset(5s);
  clock.Advance(4s);
  EXPECT_FALSE(tk->C().TryRecv().has_value());
  clock.Advance(1s);
  EXPECT_TRUE(tk->C().TryRecv().has_value());
  EXPECT_EQ(clock.Armed(), 1u) << "a ticker stays armed";
}

// A task parked in a Select on a fake timer wakes when the test moves time; sleepers too.
TEST(FakeClock, WakesWaitersInOtherThreads) {
  FakeClock clock;
  Chan<Token> closeC(0);
  std::atomic<int> state{0};
  std::thread task([&] {
    auto t = clock.NewTimer(1s);
    Select().Recv(t->C(), [&] { state = 1; }).Recv(closeC, [&] { state = 2; }).Wait();
    clock.Sleep(30s);
    state = 3;
  });
  clock.WaitForArmed(1);
  EXPECT_EQ(state.load(), 0);
  clock.Advance(1s);
  clock.WaitForArmed(1);  // now the sleeper
  EXPECT_EQ(state.load(), 1);
  clock.Advance(29s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state.load(), 1);
  clock.Advance(1s);
  task.join();
  EXPECT_EQ(state.load(), 3);
}

// The real clock's timers and tickers fire (served by its background thread).
TEST(RealClock, TimersAndTickersFire) {
  Clock& clock = RealClock();
  TimePoint start = clock.Now();
  auto t = clock.NewTimer(5ms);
  auto tk = clock.NewTicker(2ms);
  EXPECT_TRUE(t->C().Recv().has_value());
  EXPECT_GE(clock.Since(start), 5ms);
  EXPECT_TRUE(tk->C().Recv().has_value());
  EXPECT_TRUE(tk->C().Recv().has_value());
  tk->Stop();
  // A stopped timer destroyed while the service thread runs must not be touched again.
  for (int i = 0; i < 100; i++) clock.NewTimer(std::chrono::microseconds(i % 3));
  clock.Sleep(1ms);
  EXPECT_GE(clock.Since(start), 6ms);
}

}  // namespace
}  // namespace leveldb::util
