#include "testutil/mem_fs.h"

#include "gtest/gtest.h"

namespace leveldb::testutil {
namespace {

using storage::OpenMode;

void put(MemFs& fs, const std::string& path, const std::string& data, bool sync) {
  auto [f, err] = fs.Open(path, OpenMode::kWriteTrunc);
  ASSERT_FALSE(err);
  ASSERT_FALSE(f->Write(data).err);
  if (sync) {
    ASSERT_FALSE(f->Sync());
  }
  ASSERT_FALSE(f->Close());
}

// The power-cut model is what every crash test relies on: unsynced data and unsynced names must
// go, synced ones stay, a rename or removal since the last directory sync is undone.
TEST(MemFs, PowerCutModel) {
  auto fs = std::make_shared<MemFs>(3);
  ASSERT_FALSE(fs->MkdirAll("/d"));
  put(*fs, "/d/a", "durable", true);
  put(*fs, "/d/gone", "x", true);
  ASSERT_FALSE(fs->SyncDir("/d"));
  put(*fs, "/d/new", "synced but name not", true);
  ASSERT_FALSE(fs->Rename("/d/a", "/d/b"));
  ASSERT_FALSE(fs->Remove("/d/gone"));
  auto [f, err] = fs->Open("/d/b", OpenMode::kWriteNoTrunc);
  ASSERT_FALSE(err);
  ASSERT_FALSE(f->Write("DURABLE plus unsynced tail").err);
  fs->Crash();
  auto files = fs->Files();
  EXPECT_EQ(files.count("/d/new"), 0u);
  EXPECT_EQ(files.count("/d/b"), 0u);
  EXPECT_EQ(files.at("/d/gone"), "x");
  // "a" had "durable" synced, then was overwritten in place without a sync: either version
  // or a torn prefix of the new bytes survives, nothing else.
  const std::string& a = files.at("/d/a");
  EXPECT_TRUE(a == "durable" || std::string("DURABLE plus unsynced tail").rfind(a, 0) == 0) << a;
  // Handles from before the crash are dead.
  EXPECT_TRUE(f->Write("x").err);
}

// Failed open files: the handles open at the failure fail from then on, nothing else changes
// (names, content, what a later power cut keeps, the lock), and new opens work.
TEST(MemFs, FailOpenHandles) {
  auto fs = std::make_shared<MemFs>(5);
  ASSERT_FALSE(fs->MkdirAll("/d"));
  auto [lock, lerr] = fs->Lock("/d/LOCK");
  ASSERT_FALSE(lerr);
  auto [w, werr] = fs->Open("/d/a", OpenMode::kWriteTrunc);
  ASSERT_FALSE(werr);
  ASSERT_FALSE(w->Write("synced").err);
  ASSERT_FALSE(w->Sync());
  ASSERT_FALSE(fs->SyncDir("/d"));
  ASSERT_FALSE(w->Write(" tail").err);
  auto [r, rerr] = fs->Open("/d/a", OpenMode::kRead);
  ASSERT_FALSE(rerr);
  fs->FailOpenHandles();
  char buf[4];
  EXPECT_TRUE(w->Write("x").err);
  EXPECT_TRUE(w->Sync());
  EXPECT_TRUE(r->ReadAt(buf, sizeof buf, 0).err);
  EXPECT_EQ(fs->Contents("/d/a"), "synced tail");
  EXPECT_TRUE(fs->Lock("/d/LOCK").err) << "the lock is still held";
  auto [w2, w2err] = fs->Open("/d/b", OpenMode::kWriteTrunc);
  ASSERT_FALSE(w2err);
  EXPECT_FALSE(w2->Write("new").err);
  EXPECT_FALSE(w2->Sync());
  ASSERT_FALSE(fs->SyncDir("/d"));
  EXPECT_FALSE(w->Close());
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(w2->Close());
  EXPECT_FALSE(lock->Release());
  fs->Crash();
  auto files = fs->Files();
  EXPECT_EQ(files.at("/d/b"), "new");
  const std::string& a = files.at("/d/a");
  EXPECT_TRUE(std::string("synced tail").rfind(a, 0) == 0 && a.size() >= 6) << a;
}

// Faults fire exactly at the n-th matching operation, once unless sticky, and are counted.
TEST(MemFs, NthFault) {
  auto fs = std::make_shared<MemFs>();
  ASSERT_FALSE(fs->MkdirAll("/d"));
  fs->FailNth(Op::kWrite, 2, "x");
  auto [f, err] = fs->Open("/d/x", OpenMode::kWriteTrunc);
  ASSERT_FALSE(err);
  auto [g, gerr] = fs->Open("/d/y", OpenMode::kWriteTrunc);
  ASSERT_FALSE(gerr);
  EXPECT_FALSE(g->Write("1").err);  // not matching "x"
  EXPECT_FALSE(f->Write("1").err);
  EXPECT_TRUE(f->Write("2").err);
  EXPECT_FALSE(f->Write("3").err);
  EXPECT_EQ(fs->FaultsInjected(), 1);
  EXPECT_EQ(fs->Contents("/d/x"), "13");
  fs->FailNth(Op::kSync, 1, "", /*sticky=*/true);
  EXPECT_TRUE(f->Sync());
  EXPECT_TRUE(g->Sync());
  EXPECT_EQ(fs->FaultsInjected(), 3);
}

}  // namespace
}  // namespace leveldb::testutil
