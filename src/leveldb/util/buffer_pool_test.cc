// The buffer pool: class boundaries, reuse, adaptive sizes, the drain task and use after Close.
#include "leveldb/util/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace leveldb::util {
namespace {

using namespace std::chrono_literals;

constexpr int kB = 4101;  // a 4 KiB block with its 5-byte trailer

template <class P>
void Eventually(P pred) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
}

class BufferPoolTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  BufferPool pool_{kB, &clock_};
};

// Off-by-one class bounds would put block-sized arrays in the wrong queue and defeat reuse.
TEST_F(BufferPoolTest, ClassBoundaries) {
  struct Case {
    size_t n;
    int cls;
  } cases[] = {
      {4101, 0}, {2051, 0}, {2050, 2}, {1026, 2},  {1025, 1},  {0, 1},
      {4102, 3}, {8202, 3}, {8203, 4}, {16404, 4}, {16405, 5}, {1 << 30, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    EXPECT_EQ(pool_.Class(tc.n), tc.cls);
  }
}

// A class-0 miss makes a full block-sized array, which goes back to class 0 and is reused by
// the next block read of any class-0 size.
TEST_F(BufferPoolTest, ClassZeroReuse) {
  ByteArray a = pool_.Get(3000);
  EXPECT_EQ(a.size(), 3000u);
  EXPECT_EQ(a.capacity(), size_t(kB));
  const char* p = a.data();
  pool_.Put(std::move(a));
  EXPECT_EQ(pool_.Held(0), 1u);
  ByteArray b = pool_.Get(kB);
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b.size(), size_t(kB));
  pool_.Put(std::move(b));
  ByteArray c = pool_.Get(2051);  // 4101 - 2051 < 2051: reused ("less")
  EXPECT_EQ(c.data(), p);
  pool_.Put(std::move(c));
  ByteArray d = pool_.Get(2052);
  EXPECT_EQ(d.data(), p);
  EXPECT_EQ(pool_.String(),
            "BufferPool{B\u00b74101 Z\u00b7[0 0 0 0 0] Zm\u00b7[0 0 0 0 0] Zh\u00b7[0 0 0 0 0] "
            "G\u00b74 P\u00b73 H\u00b70 <\u00b72 =\u00b71 >\u00b70 M\u00b71}");
}

// In classes 1..5 the first miss fixes the preferred capacity, and only the 20th later request
// above it raises it; pooled arrays twice too large count towards halving it.
TEST_F(BufferPoolTest, AdaptiveSizes) {
  EXPECT_EQ(pool_.Get(100).capacity(), 100u);  // first miss: size[0] = 100
  EXPECT_EQ(pool_.Get(50).capacity(), 100u);   // smaller requests get the preferred capacity
  for (int i = 1; i < 20; i++) EXPECT_EQ(pool_.Get(200).capacity(), 200u);
  EXPECT_NE(pool_.String().find("Z\u00b7[100 0 0 0 0] Zm\u00b7[19 0 0 0 0]"), std::string::npos)
      << "19 misses do not move it yet: " << pool_.String();
  EXPECT_EQ(pool_.Get(150).capacity(), 150u);  // the 20th miss sets it to this request
  EXPECT_NE(pool_.String().find("Z\u00b7[150 0 0 0 0] Zm\u00b7[0 0 0 0 0]"), std::string::npos)
      << pool_.String();
  EXPECT_EQ(pool_.Get(120).capacity(), 150u);

  // A pooled array at least twice the request is not handed out; the 20th such find halves the
  // preferred size to half that array and drops it.
  pool_.Put(ByteArray(0, 1000));  // class 1 (<= 1025)
  for (int i = 0; i < 19; i++) {
    ByteArray a = pool_.Get(10);
    EXPECT_EQ(a.capacity(), 10u);
    EXPECT_EQ(pool_.Held(1), 1u);
  }
  pool_.Get(10);
  EXPECT_EQ(pool_.Held(1), 0u);
  EXPECT_NE(pool_.String().find("Z\u00b7[500 0 0 0 0]"), std::string::npos) << pool_.String();

  // A pooled array smaller than the request stays only if it is not below the preferred size.
  pool_.Put(ByteArray(0, 600));
  EXPECT_EQ(pool_.Get(700).capacity(), 700u);
  EXPECT_EQ(pool_.Held(1), 1u);
  pool_.Put(ByteArray(0, 400));  // queue 1 holds 600 and 400 now
  pool_.Get(700);                // takes 600 (kept), then sizing
  pool_.Get(700);                // takes 400 < 500: dropped
  EXPECT_EQ(pool_.Held(1), 1u);
}

// The drain task drops one array per class every 2 seconds, so an idle pool empties.
TEST_F(BufferPoolTest, DrainEveryTwoSeconds) {
  pool_.Put(ByteArray(0, kB));
  pool_.Put(ByteArray(0, kB));
  pool_.Put(ByteArray(0, 2 * kB));
  EXPECT_EQ(pool_.Held(0), 2u);
  clock_.WaitForArmed(1);
  clock_.Advance(1999ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool_.Held(0), 2u);
  clock_.Advance(1ms);
  Eventually([&] { return pool_.Held(0) == 1 && pool_.Held(3) == 0; });
  clock_.Advance(2s);
  Eventually([&] { return pool_.Held(0) == 0; });
}

// After Close the pool serves Get by allocation and ignores Put, and no thread is left.
TEST_F(BufferPoolTest, UseAfterClose) {
  pool_.Put(ByteArray(0, kB));
  std::string before = pool_.String();
  pool_.Close();
  pool_.Close();
  ByteArray a = pool_.Get(3000);
  EXPECT_EQ(a.capacity(), 3000u);
  pool_.Put(std::move(a));
  EXPECT_EQ(pool_.String(), before) << "no counter moves after Close";
}

// Concurrent users racing with Close must neither crash nor touch closed queues.
TEST(BufferPool, ConcurrentUseAndClose) {
  BufferPool pool(1000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3000; i++) {
        ByteArray b = pool.Get((i * 37 + t * 11) % 5000);
        pool.Put(std::move(b));
      }
    });
  }
  std::this_thread::sleep_for(2ms);
  pool.Close();
  for (auto& t : ts) t.join();
}

// A null pool allocates plainly; bad baselines and negative sizes are broken invariants.
TEST(BufferPool, NullPoolAndFatalCases) {
  ByteArray a = BufferPoolGet(nullptr, 10);
  EXPECT_EQ(a.size(), 10u);
  EXPECT_EQ(a.capacity(), 10u);
  BufferPoolPut(nullptr, std::move(a));
  BufferPoolClose(nullptr);
  EXPECT_EQ(BufferPoolString(nullptr), "<nil>");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(BufferPool(0), "baseline can't be <= 0");
  EXPECT_DEATH(BufferPool(-1), "baseline can't be <= 0");
  EXPECT_DEATH(
      {
        BufferPool p(100);
        p.Get(-1);
      },
      "negative size");
}

}  // namespace
}  // namespace leveldb::util
