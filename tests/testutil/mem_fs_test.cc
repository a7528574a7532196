#include "testutil/mem_fs.h"

#include "gtest/gtest.h"

namespace leveldb::testutil {
namespace {

using storage::OpenMode;

void put(MemFs& fs, const std::string& path, const std::string& data, bool sync) {
  auto [f, err] = fs.Open(path, OpenMode::kWriteTrunc);
  ASSERT_FALSE(err);
  ASSERT_FALSE(f->Write(data).err);
  if (sync) ASSERT_FALSE(f->Sync());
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
