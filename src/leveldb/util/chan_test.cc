// Queues and Select: hand-over, buffering, close broadcast, fall-through, deadlines, fairness,
// and pairing of non-blocking operations with parked waiters.
#include "leveldb/util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "leveldb/errors/error.h"

namespace leveldb::util {
namespace {

using namespace std::chrono_literals;

// Spins (yielding) until pred holds; the queues under test give no other hook to wait on.
template <class P>
void Eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "condition never became true";
    std::this_thread::yield();
  }
}

// A rendezvous send that returned before a receiver took the value would let group commit
// believe a batch was handed over when nobody holds it.
TEST(Chan, RendezvousSendCompletesOnlyWithReceiver) {
  Chan<int> c(0);
  std::atomic<bool> sent{false};
  EXPECT_FALSE(c.TrySend(1)) << "no receiver: a rendezvous send must not complete";
  std::thread t([&] {
    EXPECT_TRUE(c.Send(42));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.Recv(), 42);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_FALSE(c.TryRecv().has_value());
}

// A non-blocking operation must pair with a peer parked in a Select; a polling Select would
// never meet a TryRecv/TrySend (group commit merges batches with exactly this pairing).
TEST(Chan, NonBlockingPairsWithParkedSelect) {
  for (int round = 0; round < 200; round++) {
    Chan<int> a(0), b(0);
    std::thread sender([&] {
      int fired = Select().Send(a, round).Recv(b).Wait();
      EXPECT_EQ(fired, 0);
    });
    std::optional<int> got;
    Eventually([&] { return (got = a.TryRecv()).has_value(); });
    EXPECT_EQ(got, round);
    sender.join();

    std::optional<int> rv;
    std::thread receiver(
        [&] { Select().Recv(a, [&](std::optional<int> v) { rv = v; }).Recv(b).Wait(); });
    Eventually([&] { return a.TrySend(round + 1); });
    receiver.join();
    EXPECT_EQ(rv, round + 1);
  }
}

// Blocking Send/Recv pair with a parked Select too, and in both directions.
TEST(Chan, BlockingOpsPairWithParkedSelect) {
  Chan<int> a(0), b(0);
  std::thread t([&] {
    for (int i = 0; i < 100; i++) {
      Select().Recv(a, [&](std::optional<int> v) { EXPECT_EQ(v, i); }).Send(b, -1).Wait();
    }
  });
  int viaA = 0;
  for (int i = 0; i < 100;) {
    // Either side may be taken; the Select picks whichever pairs first.
    if (a.TrySend(i)) {
      i++;
      viaA++;
    } else if (auto v = b.TryRecv()) {
      EXPECT_EQ(*v, -1);
      i++;
    } else {
      std::this_thread::yield();
    }
  }
  t.join();
  (void)viaA;
}

// A buffered queue that let in more than its capacity, lost FIFO order, or put a parked
// sender's value in front of older ones would break the memory pool and the token lock.
TEST(Chan, BufferedCapacityAndOrder) {
  Chan<int> c(3);
  EXPECT_EQ(c.Cap(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(c.TrySend(i));
  EXPECT_FALSE(c.TrySend(99));
  EXPECT_EQ(c.Len(), 3u);

  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(3));  // waits: the queue is full
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done.load());
  EXPECT_EQ(c.Recv(), 0);
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(c.Len(), 3u);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(c.TryRecv(), i);
  bool closed = true;
  EXPECT_FALSE(c.TryRecv(&closed).has_value());
  EXPECT_FALSE(closed);
}

// Capacity 1 as a lock: holding it means the token sits in the queue. Two holders at once
// would let two writers into the journal.
TEST(Chan, TokenQueueIsAMutex) {
  Chan<Token> lock(1);
  int inside = 0, maxInside = 0, total = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 500; i++) {
        Select().Send(lock, Token{}).Wait();
        inside++;
        maxInside = std::max(maxInside, inside);
        total++;
        inside--;
        ASSERT_TRUE(lock.TryRecv().has_value());
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(maxInside, 1);
  EXPECT_EQ(total, 2000);
}

// Close is the shutdown broadcast: a receiver, sender or Select left asleep would hang Close;
// a sender that did not fail would believe its reply was delivered.
TEST(Chan, CloseWakesEveryWaiter) {
  for (size_t cap : {0u, 2u}) {
    SCOPED_TRACE(cap);
    Chan<int> c(cap);
    Chan<int> full(0);  // a queue nobody serves, for blocked senders
    Chan<int> other(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
      ts.emplace_back([&] {
        EXPECT_EQ(c.Recv(), std::nullopt);
        woken++;
      });
      ts.emplace_back([&] {
        EXPECT_FALSE(full.Send(1));
        woken++;
      });
      ts.emplace_back([&] {
        int fired = Select()
                        .Recv(c, [](std::optional<int> v) { EXPECT_EQ(v, std::nullopt); })
                        .Recv(other)
                        .Wait();
        EXPECT_EQ(fired, 0);
        woken++;
      });
      ts.emplace_back([&] {
        bool result = true;
        int fired = Select().Send(full, 5, [&](bool ok) { result = ok; }).Recv(other).Wait();
        EXPECT_EQ(fired, 0);
        EXPECT_FALSE(result);
        woken++;
      });
    }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_TRUE(c.Close());
    EXPECT_FALSE(c.Close()) << "a second close is a no-op";
    EXPECT_TRUE(full.Close());
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken.load(), 12);
    EXPECT_FALSE(c.Send(1));
    EXPECT_FALSE(c.TrySend(1));
    bool closed = false;
    EXPECT_FALSE(c.TryRecv(&closed).has_value());
    EXPECT_TRUE(closed);
    EXPECT_TRUE(c.Closed());
  }
}

// Values buffered before a close are still delivered; only then do receivers see the close.
TEST(Chan, CloseDrainsBufferFirst) {
  Chan<int> c(2);
  c.TrySend(1);
  c.TrySend(2);
  c.Close();
  EXPECT_EQ(c.Recv(), 1);
  bool closed = true;
  EXPECT_EQ(c.TryRecv(&closed), 2);
  EXPECT_FALSE(closed);
  EXPECT_EQ(c.Recv(), std::nullopt);
}

// A requester that stopped waiting closes its reply queue; the task answering must see its
// send fail instead of hanging (also when it was already blocked in the send).
TEST(Chan, ClosedReplyQueueFailsTheAnswer) {
  auto reply = std::make_shared<Chan<Error>>(0);
  Chan<Token> closeC(0);
  std::atomic<int> result{-1};
  std::thread task([reply, &closeC, &result] {
    bool sent = true;
    Select().Send(*reply, errors::New("x"), [&](bool ok) { sent = ok; }).Recv(closeC).Wait();
    result = sent ? 1 : 0;
  });
  std::this_thread::sleep_for(10ms);
  reply->Close();
  task.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(reply->Send(Error()));
}

// Default must run only when nothing is ready; taking it with a ready case would drop merges.
TEST(Select, DefaultFallsThroughOnlyWhenNothingReady) {
  Chan<int> a(0), b(1);
  bool def = false;
  EXPECT_EQ(Select().Recv(a).Send(a, 1).Recv(b).Default([&] { def = true; }).Wait(),
            Select::kDefault);
  EXPECT_TRUE(def);
  b.TrySend(7);
  std::optional<int> got;
  EXPECT_EQ(Select().Recv(a).Recv(b, [&](std::optional<int> v) { got = v; }).Default().Wait(), 1);
  EXPECT_EQ(got, 7);
  // A closed queue is ready (a receive sees the close), so Default is not taken.
  a.Close();
  EXPECT_EQ(Select().Recv(a).Default().Wait(), 0);
  // A null queue is never ready.
  EXPECT_EQ(Select().Recv(static_cast<Chan<int>*>(nullptr)).Default().Wait(), Select::kDefault);
}

// A deadline that never fired would hang the backoff; one that left its waiter queued would
// let a later TrySend "hand over" a value to nobody.
TEST(Select, DeadlineFiresAndLeavesNoWaiter) {
  Chan<int> a(0);
  Chan<Token> b(0);
  auto start = std::chrono::steady_clock::now();
  bool late = false;
  EXPECT_EQ(Select().Recv(a).Send(b, Token{}).Timeout(20ms, [&] { late = true; }).Wait(),
            Select::kDeadline);
  EXPECT_TRUE(late);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(a.TrySend(1));
  EXPECT_FALSE(b.TryRecv().has_value());

  // A past deadline still lets a ready case fire.
  Chan<int> r(1);
  r.TrySend(5);
  EXPECT_EQ(Select().Recv(r).Deadline(std::chrono::steady_clock::now() - 1s).Wait(), 0);
  // No cases at all: a plain timed wait.
  EXPECT_EQ(Select().Timeout(1ms).Wait(), Select::kDeadline);

  // A peer that comes before the deadline wins.
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    a.Send(3);
  });
  std::optional<int> got;
  EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { got = v; }).Timeout(10s).Wait(), 0);
  EXPECT_EQ(got, 3);
  t.join();
}

// A deadline racing with a peer: either the peer's value arrives or the Select gives up, never
// both and never neither (a value taken and then dropped would lose a batch).
TEST(Select, DeadlineRaceLosesNothing) {
  Chan<int> a(0);
  int delivered = 0, received = 0;
  std::thread t([&] {
    for (int i = 0; i < 300; i++) {
      auto until = std::chrono::steady_clock::now() + 2ms;
      while (std::chrono::steady_clock::now() < until) {
        if (a.TrySend(i)) {
          delivered++;
          break;
        }
      }
    }
  });
  for (int i = 0; i < 300; i++) {
    Select().Recv(a, [&](std::optional<int> v) { received += v.has_value(); }).Timeout(1ms).Wait();
  }
  t.join();
  while (a.TryRecv()) received++;
  EXPECT_EQ(received, delivered);
}

// Two peers racing for one parked Select: exactly one may pair with it.
TEST(Select, ParkedSelectIsClaimedOnce) {
  for (int round = 0; round < 300; round++) {
    Chan<int> a(0), b(0);
    std::atomic<bool> parked{false};
    int got = 0;
    std::thread sel([&] {
      parked = true;
      Select()
          .Recv(a, [&](std::optional<int> v) { got = *v; })
          .Recv(b, [&](std::optional<int> v) { got = *v; })
          .Wait();
    });
    while (!parked) std::this_thread::yield();
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    auto racer = [&](Chan<int>& c, int v) {
      while (!go) std::this_thread::yield();
      // Both keep offering until one of them has paired; a second success would be the fault.
      while (wins.load() == 0) {
        if (c.TrySend(v)) {
          wins++;
          return;
        }
      }
    };
    std::thread r1(racer, std::ref(a), 1), r2(racer, std::ref(b), 2);
    go = true;
    r1.join();
    r2.join();
    sel.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(got == 1 || got == 2);
  }
}

// When several cases are ready the choice must be random and even, so that no protocol comes to
// rely on the order of the cases.
TEST(Select, ReadyCasesAreChosenEvenly) {
  Chan<int> a(1), b(1), c(1);
  int counts[3] = {0, 0, 0};
  const int kRounds = 9000;
  for (int i = 0; i < kRounds; i++) {
    a.TrySend(0);
    b.TrySend(1);
    c.TrySend(2);
    int fired = Select().Recv(a).Recv(b).Recv(c).Wait();
    counts[fired]++;
  }
  for (int k = 0; k < 3; k++) {
    EXPECT_GT(counts[k], kRounds / 3 - 500) << k;
    EXPECT_LT(counts[k], kRounds / 3 + 500) << k;
  }
}

// Send and receive cases on the same queue in one Select (and many Selects on shared queues):
// a wrong lock order or a self-pairing would deadlock or lose values here.
TEST(Select, MixedCasesOnSharedQueues) {
  Chan<int> x(0), y(1);
  std::atomic<long> sentSum{0}, recvSum{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 1; i <= 2000; i++) {
        int v = t * 10000 + i;
        Select()
            .Send(x, v,
                  [&](bool ok) {
                    if (ok) sentSum += v;
                  })
            .Recv(x,
                  [&](std::optional<int> r) {
                    if (r) recvSum += *r;
                  })
            .Send(y, v,
                  [&](bool ok) {
                    if (ok) sentSum += v;
                  })
            .Recv(y,
                  [&](std::optional<int> r) {
                    if (r) recvSum += *r;
                  })
            .Wait();
      }
    });
  }
  for (auto& t : ts) t.join();
  while (auto r = y.TryRecv()) recvSum += *r;
  EXPECT_EQ(sentSum.load(), recvSum.load());
}

// Many threads sending, receiving and selecting over queues of capacities 0, 1 and 4, then a
// close: every value that a send reported as delivered is received exactly once, and every
// thread ends.
TEST(Select, Stress) {
  constexpr int kQueues = 3, kProducers = 6, kConsumers = 6, kPerProducer = 3000;
  Chan<long> qs[kQueues] = {Chan<long>(0), Chan<long>(1), Chan<long>(4)};
  Chan<Token> closeC(0);
  std::atomic<long> sent{0}, received{0}, sentCount{0}, recvCount{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; p++) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; i++) {
        long v = p * 1000000L + i + 1;
        Chan<long>& q = qs[(i + p) % kQueues];
        bool ok = false;
        switch (i % 3) {
          case 0:
            ok = q.Send(v);
            break;
          case 1:
            while (!(ok = q.TrySend(v))) std::this_thread::yield();
            break;
          default:
            Select()
                .Send(qs[0], v, [&](bool s) { ok = s; })
                .Send(qs[1], v, [&](bool s) { ok = s; })
                .Send(qs[2], v, [&](bool s) { ok = s; })
                .Recv(closeC)
                .Wait();
        }
        if (ok) {
          sent += v;
          sentCount++;
        }
      }
    });
  }
  std::atomic<int> openConsumers{kConsumers};
  std::vector<std::thread> cs;
  for (int c = 0; c < kConsumers; c++) {
    cs.emplace_back([&, c] {
      for (int i = 0;; i++) {
        std::optional<long> v;
        bool stop = false;
        if (c % 2 == 0) {
          Select()
              .Recv(qs[0], [&](std::optional<long> r) { v = r; })
              .Recv(qs[1], [&](std::optional<long> r) { v = r; })
              .Recv(qs[2], [&](std::optional<long> r) { v = r; })
              .Recv(closeC, [&] { stop = true; })
              .Wait();
        } else if (i % 2 == 0) {
          v = qs[c % kQueues].TryRecv();
          if (!v) {
            Select()
                .Recv(qs[c % kQueues], [&](std::optional<long> r) { v = r; })
                .Recv(closeC, [&] { stop = true; })
                .Timeout(1ms)
                .Wait();
          }
        } else {
          Select()
              .Recv(qs[(c + i) % kQueues], [&](std::optional<long> r) { v = r; })
              .Recv(closeC, [&] { stop = true; })
              .Wait();
        }
        if (v) {
          received += *v;
          recvCount++;
        }
        if (stop) break;
      }
      openConsumers--;
    });
  }
  for (auto& t : ts) t.join();
  // Every producer is done; let the consumers drain what is buffered, then stop them.
  Eventually([&] { return recvCount.load() == sentCount.load(); });
  closeC.Close();
  for (auto& c : cs) c.join();
  for (auto& q : qs) {
    q.Close();
    while (auto v = q.TryRecv()) {
      received += *v;
      recvCount++;
    }
  }
  EXPECT_EQ(sentCount.load(), long(kProducers) * kPerProducer);
  EXPECT_EQ(recvCount.load(), sentCount.load());
  EXPECT_EQ(received.load(), sent.load());
}

// Senders blocked in Select on queues closed while consumers are still busy end with failure;
// the values they report as failed never reach a receiver.
TEST(Select, CloseUnderLoadEndsEveryone) {
  Chan<int> q(0);
  std::atomic<long> sent{0}, received{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 1;; i++) {
        bool ok = false;
        Select().Send(q, i, [&](bool s) { ok = s; }).Wait();
        if (!ok) return;
        sent += i;
      }
    });
    ts.emplace_back([&] {
      while (auto v = q.Recv()) received += *v;
    });
  }
  std::this_thread::sleep_for(20ms);
  q.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(sent.load(), received.load());
  EXPECT_GT(sent.load(), 0);
}

// Move-only values travel through every path (buffer, direct hand-over, Select slots).
TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> c(1);
  EXPECT_TRUE(c.TrySend(std::make_unique<int>(1)));
  std::thread t([&] { c.Send(std::make_unique<int>(2)); });
  std::unique_ptr<int> got;
  Eventually([&] { return c.Len() == 1 && !c.TrySend(nullptr); });
  Select().Recv(c, [&](std::optional<std::unique_ptr<int>> v) { got = std::move(*v); }).Wait();
  EXPECT_EQ(*got, 1);
  t.join();
  EXPECT_EQ(**c.Recv(), 2);
}

// Waiting on nothing at all is a bug that would hang a task forever.
TEST(SelectDeathTest, WaitingOnNothingIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Select().Recv(static_cast<Chan<int>*>(nullptr)).Wait(), "waiting forever");
}

}  // namespace
}  // namespace leveldb::util
