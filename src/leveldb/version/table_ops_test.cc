#include <gtest/gtest.h>

#include <thread>

#include "leveldb/errors/errors.h"
#include "leveldb/table/reader.h"
#include "leveldb/version/session_testenv.h"
#include "leveldb/version/table_ops_internal.h"

namespace leveldb {
namespace {

using testenv::Count;
using testenv::Ent;
using testenv::Env;
using testenv::IK;

// Catches a wrong seek budget: one seek per 16 KiB, at least 100.
TEST(TableOps, SeekBudget) {
  struct {
    uint64_t size;
    int32_t want;
  } cases[] = {
      {0, 100}, {1 << 20, 100}, {4 << 20, 256}, {100 * 16384 + 5, 100}, {101 * 16384, 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(newTableFile(1, c.size, IK("a"), IK("b"))->seekLeft.load(), c.want);
  }
}

// Catches byte counts printed with the wrong unit or sign in log lines.
TEST(TableOps, ByteCountText) {
  struct {
    int64_t n;
    const char *b, *sb, *si;
  } cases[] = {
      {0, "0B", "~", "~"},
      {5, "5B", "+5B", "+5"},
      {1024, "1024B", "+1024B", "+1024"},
      {1025, "1KiB", "+1KiB", "+1025"},
      {2097152, "2MiB", "+2MiB", "+2097152"},
      {-3072, "-3KiB", "-3KiB", "-3072"},
      {int64_t{5} << 40, "5120GiB", "+5120GiB", "+5497558138880"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(shortenb(c.n), c.b);
    EXPECT_EQ(sshortenb(c.n), c.sb);
    EXPECT_EQ(sint(c.n), c.si);
  }
}

class TableOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(env.OpenDB()); }
  Env env;
};

// Catches a table writer that loses keys or bounds, and lookups that miss them.
TEST_F(TableOpsTest, CreateFindAndIterate) {
  tFilePtr t = env.Table(
      {{"a", 3, kTypeValue, "va"}, {"b", 2, kTypeDeletion, ""}, {"c", 1, kTypeValue, "vc"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->imin, IK("a", 3));
  EXPECT_EQ(t->imax, IK("c", 1));
  EXPECT_GT(t->size, 0u);
  EXPECT_TRUE(env.Exists(t->fd.String()));

  tFindResult f = env.s->tops()->find(*t, IK("c", 9).bytes(), nullptr);
  ASSERT_FALSE(f.err) << f.err.Text();
  EXPECT_EQ(f.key, IK("c", 1).bytes());
  EXPECT_EQ(f.value, "vc");
  tFindResult k = env.s->tops()->findKey(*t, IK("b", 9).bytes(), nullptr);
  ASSERT_FALSE(k.err);
  EXPECT_EQ(k.key, IK("b", 2, kTypeDeletion).bytes());
  EXPECT_EQ(env.s->tops()->find(*t, IK("d", 9).bytes(), nullptr).err, errors::ErrNotFound());

  auto it = env.s->tops()->newIterator(*t, nullptr, nullptr);
  int n = 0;
  for (it->First(); it->Valid(); it->Next()) n++;
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(it->GetError());
  it->Release();

  auto off = env.s->tops()->offsetOf(*t, IK("z").bytes());
  ASSERT_FALSE(off.err);
  EXPECT_GT(off.value, 0u);
}

// Catches an empty source that fails or writes bounds it does not have.
TEST_F(TableOpsTest, CreateFromEmptyIterator) {
  auto it = iterator::NewEmptyIterator();
  auto res = env.s->tops()->createFrom(it.get());
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.n, 0);
  EXPECT_TRUE(res.t->imin.nil());
  EXPECT_TRUE(res.t->imax.nil());
  EXPECT_TRUE(env.Exists(res.t->fd.String()));
}

// Catches a failed build that leaves its partial file or loses its number.
TEST_F(TableOpsTest, FailedBuildDropsFileAndGivesNumberBack) {
  uint64_t next = env.s->nextFileNum();
  testutil::FailingIterator src(errors::New("source broke"));
  auto res = env.s->tops()->createFrom(&src);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.Text(), "source broke");
  EXPECT_FALSE(env.Exists(storage::FileInfo{storage::FileType::kTable, next}.String()));
  EXPECT_EQ(env.s->allocFileNum(), next);

  // A failing sync at finish: same outcome.
  env.s->reuseFileNum(next);
  env.fs->FailNth(testutil::Op::kSync, 1, ".ldb");
  testutil::KVArray arr({{std::string(IK("a").bytes()), "v"}});
  auto ait = iterator::NewArrayIterator(&arr);
  res = env.s->tops()->createFrom(ait.get());
  ASSERT_TRUE(res.err);
  EXPECT_FALSE(env.Exists(storage::FileInfo{storage::FileType::kTable, next}.String()));
  EXPECT_EQ(env.s->nextFileNum(), next);
}

// Catches a table file deleted under an open iterator (or never deleted after it is released).
TEST_F(TableOpsTest, RemoveWaitsForTheLastReader) {
  tFilePtr t = env.Table({{"a", 1, kTypeValue, "v"}});
  std::string name = t->fd.String();
  auto it = env.s->tops()->newIterator(*t, nullptr, nullptr);
  ASSERT_TRUE(it->First());
  env.s->tops()->remove(*t);
  EXPECT_TRUE(env.Exists(name));
  EXPECT_EQ(Count(env.Log(), "table@remove"), 0);
  EXPECT_EQ(it->Value(), "v");
  it->Release();
  EXPECT_FALSE(env.Exists(name));
  EXPECT_EQ(Count(env.Log(), "table@remove removed @" + std::to_string(t->num())), 1);
}

// Catches a failed open that is cached, so a table that appears later stays unreadable.
TEST_F(TableOpsTest, MissingFileIsNotCached) {
  tFilePtr t = env.Table({{"a", 1, kTypeValue, "v"}});
  std::string path = "/db/" + t->fd.String();
  std::string content = env.fs->Contents(path);
  // Evict the reader the build left behind, then hide the file.
  env.s->tops()->openFilesCache()->EvictAll();
  ASSERT_FALSE(env.fs->Remove(path));
  auto [h, err] = env.s->tops()->open(*t);
  ASSERT_TRUE(err);
  EXPECT_TRUE(storage::IsNotExist(err)) << err.Text();
  EXPECT_EQ(env.s->tops()->openFilesCache()->Nodes(), 0);
  env.fs->Put(path, content);
  auto [h2, err2] = env.s->tops()->open(*t);
  EXPECT_FALSE(err2) << err2.Text();
}

// Catches a damaged table being reopened on every use instead of cached with its corruption.
TEST_F(TableOpsTest, CorruptTableIsCachedWithItsError) {
  tFilePtr t = env.Table({{"a", 1, kTypeValue, "v"}});
  std::string path = "/db/" + t->fd.String();
  std::string content = env.fs->Contents(path);
  content[content.size() - 1] ^= 0x1;  // the footer's magic
  env.fs->Put(path, content);
  int opens = env.fs->Count(testutil::Op::kOpen);
  for (int i = 0; i < 3; i++) {
    tFindResult f = env.s->tops()->find(*t, IK("a").bytes(), nullptr);
    EXPECT_TRUE(errors::IsCorrupted(f.err)) << f.err.Text();
  }
  EXPECT_EQ(env.fs->Count(testutil::Op::kOpen) - opens, 1);
}

// Catches racing first opens each opening the file: one reader must serve all eight threads.
TEST_F(TableOpsTest, ConcurrentOpensOpenOneFile) {
  tFilePtr t = env.Table({{"a", 1, kTypeValue, "v"}});
  env.s->tops()->openFilesCache()->EvictAll();
  int opens = env.fs->Count(testutil::Op::kOpen);
  std::vector<std::thread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    th.emplace_back([&] {
      for (int j = 0; j < 50; j++) {
        if (!env.s->tops()->find(*t, IK("a", 5).bytes(), nullptr).err) ok++;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(env.fs->Count(testutil::Op::kOpen) - opens, 1);
}

// Catches an open-files cache that does not bound the open readers beyond those in use.
TEST(TableOpsCapacity, SmallCacheKeepsAtMostItsCapacityOpen) {
  opt::Options o;
  o.OpenFilesCacheCapacity = 3;
  Env env(o);
  ASSERT_FALSE(env.OpenDB());
  std::vector<tFilePtr> ts;
  for (int i = 0; i < 10; i++)
    ts.push_back(env.Table({{"k" + std::to_string(i), 1, kTypeValue, "v"}}));
  for (int round = 0; round < 3; round++) {
    for (const auto& t : ts) {
      (void)env.s->tops()->find(*t, IK("a").bytes(), nullptr);
      EXPECT_LE(env.s->tops()->openFilesCache()->Nodes(), 3);
    }
  }
  // Two iterators in use: they stay open on top of the three cached.
  auto a = env.s->tops()->newIterator(*ts[0], nullptr, nullptr);
  auto b = env.s->tops()->newIterator(*ts[1], nullptr, nullptr);
  for (const auto& t : ts) (void)env.s->tops()->find(*t, IK("k").bytes(), nullptr);
  EXPECT_LE(env.s->tops()->openFilesCache()->Nodes(), 5);
  EXPECT_TRUE(a->First());
  EXPECT_TRUE(b->First());
  a->Release();
  b->Release();
  for (const auto& t : ts) (void)env.s->tops()->find(*t, IK("k").bytes(), nullptr);
  EXPECT_LE(env.s->tops()->openFilesCache()->Nodes(), 3);
}

// Catches a disabled block cache that still caches blocks (or breaks reads).
TEST(TableOpsOptions, DisabledBlockCache) {
  opt::Options o;
  o.DisableBlockCache = true;
  Env env(o);
  ASSERT_FALSE(env.OpenDB());
  EXPECT_EQ(env.s->tops()->blockCache(), nullptr);
  tFilePtr t = env.Table({{"a", 1, kTypeValue, "v"}});
  EXPECT_EQ(env.s->tops()->find(*t, IK("a", 2).bytes(), nullptr).value, "v");
  env.s->tops()->remove(*t);
  EXPECT_FALSE(env.Exists(t->fd.String()));
}

}  // namespace
}  // namespace leveldb
