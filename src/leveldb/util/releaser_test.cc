// The release protocol: each object is released once, also when its releaser calls back into it.
#include "leveldb/util/releaser.h"

#include <gtest/gtest.h>

namespace leveldb::util {
namespace {

class pinned : public BasicReleaser {};

// A releaser that releases its owner again, as an iterator's releaser does when it closes the
// structure that in turn releases every iterator it still tracks.
class reentering final : public Releaser {
 public:
  reentering(pinned* owner, int* calls) : owner_(owner), calls_(calls) {}
  void Release() override {
    ++*calls_;
    EXPECT_TRUE(owner_->Released());
    owner_->Release();
  }

 private:
  pinned* owner_;
  int* calls_;
};

TEST(BasicReleaser, ReleasesOnceEvenWhenReentered) {
  pinned p;
  int calls = 0;
  p.SetReleaser(std::make_unique<reentering>(&p, &calls));
  EXPECT_FALSE(p.Released());
  p.Release();
  EXPECT_TRUE(p.Released());
  EXPECT_EQ(calls, 1);
  p.Release();
  EXPECT_EQ(calls, 1);
}

TEST(BasicReleaser, SlotRules) {
  int calls = 0;
  pinned p;
  p.SetReleaser(MakeReleaser([&] { calls++; }));
  p.SetReleaser(nullptr);  // clearing is allowed and drops the releaser unrun
  p.SetReleaser(MakeReleaser([&] { calls += 10; }));
  p.Release();
  EXPECT_EQ(calls, 10);

  pinned q;
  q.SetReleaser(MakeReleaser([] {}));
  EXPECT_DEATH(q.SetReleaser(MakeReleaser([] {})), "releaser already defined");
  pinned r;
  r.Release();
  EXPECT_DEATH(r.SetReleaser(MakeReleaser([] {})), "already relesed");
}

}  // namespace
}  // namespace leveldb::util
