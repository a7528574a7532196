// Tests of open, recovery and close.
#include "leveldb/db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db/db_testutil.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/format.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

std::map<std::string, std::string> scan(DB* db) {
  std::map<std::string, std::string> out;
  auto it = db->NewIterator();
  for (it->First(); it->Valid(); it->Next()) out[std::string(it->Key())] = it->Value();
  EXPECT_FALSE(it->GetError()) << it->GetError().Text();
  it->Release();
  return out;
}

// Data written before a close, and before a discarded handle, is found after reopening.
TEST(DBOpen, WriteCloseReopen) {
  testutil::TempDir dir;
  {
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Put("a", "1"));
    ASSERT_FALSE(db->Put("b", "2"));
    ASSERT_FALSE(db->Delete("a"));
    ASSERT_FALSE(db->Put("c", "3"));
    auto [v, gerr] = db->Get("b");
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_EQ(v, "2");
    EXPECT_EQ(db->Get("a").err, errors::ErrNotFound());
    EXPECT_EQ(scan(db.get()), (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
    ASSERT_FALSE(db->Close());
    EXPECT_EQ(db->Close(), ErrClosed());
    EXPECT_EQ(db->Put("x", "y"), ErrClosed());
  }
  {
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(scan(db.get()), (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}}));
    ASSERT_FALSE(db->Put("d", "4"));
    // Discarded without Close.
  }
  {
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(scan(db.get()),
              (std::map<std::string, std::string>{{"b", "2"}, {"c", "3"}, {"d", "4"}}));
  }
}

// Copies a shared fixture database into dir; false (and a skip message) when absent.
bool copyFixture(const std::string& name, const std::string& dst) {
  const char* root = std::getenv("LEVELDB_FIXTURES");
  if (!root) return false;
  std::filesystem::path src = std::filesystem::path(root) / name / "db";
  if (!std::filesystem::exists(src)) return false;
  for (const auto& e : std::filesystem::directory_iterator(src)) {
    std::filesystem::copy_file(e.path(), std::filesystem::path(dst) / e.path().filename());
    std::filesystem::permissions(std::filesystem::path(dst) / e.path().filename(),
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
  }
  return true;
}

// Databases written by other software open and read exactly: every live record their writer
// saw, also after our open rewrote the manifest and replayed the journal into tables.
TEST(DBOpen, SharedFixtures) {
  struct Case {
    const char* name;
    size_t liveKeys;
  } cases[] = {
      {"chromium-local-storage", 51},
      {"chromium-extension-state", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (!copyFixture(c.name, dir.path())) {
      GTEST_SKIP() << "fixture " << c.name << " not found (set LEVELDB_FIXTURES)";
    }
    std::map<std::string, std::string> first;
    {
      auto [db, err] = OpenFile(dir.path());
      ASSERT_FALSE(err) << err.Text();
      first = scan(db.get());
      EXPECT_EQ(first.size(), c.liveKeys);
      for (const auto& [k, v] : first) {
        auto [gv, gerr] = db->Get(k);
        ASSERT_FALSE(gerr) << gerr.Text();
        EXPECT_EQ(gv, v);
      }
      ASSERT_FALSE(db->Close());
    }
    for (int round = 0; round < 2; round++) {
      auto [db, err] = OpenFile(dir.path());
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(scan(db.get()), first);
      ASSERT_FALSE(db->Put("zz-new-key", "v"));
      ASSERT_FALSE(db->Delete("zz-new-key"));
      ASSERT_FALSE(db->Close());
    }
  }
}

}  // namespace
}  // namespace leveldb

namespace leveldb {
namespace {

// Lookups that miss the block cache decompress a block only as far as the key looked for (with
// DontFillCache always, and for most misses once a small cache is full). Through that path a
// Get must still answer the newest value of a key overwritten across levels, not find a
// deleted key whose older value lies deeper, and not find keys between and around the stored
// ones.
TEST(DBGet, UncachedLookupsAcrossLevels) {
  testutil::TempDir dir;
  opt::Options o;
  o.WriteBuffer = 32 << 10;
  o.CompactionTableSize = 16 << 10;
  o.BlockSize = 512;
  o.BlockCacheCapacity = 4096;
  auto [db, err] = OpenFile(dir.path(), &o);
  ASSERT_FALSE(err) << err.Text();
  auto key = [](int i) { return util::Sprintf("k%05d", 2 * i); };
  auto value = [](char gen, int i) {
    std::string v = util::Sprintf("%c-%d-", gen, i);
    while (v.size() < 50) v += static_cast<char>('a' + (v.size() * 5 + i) % 26);
    return v;
  };
  constexpr int kKeys = 3000;
  std::map<std::string, std::string> model;
  for (int i = 0; i < kKeys; i++) {
    ASSERT_FALSE(db->Put(key(i), value('a', i)));
    model[key(i)] = value('a', i);
  }
  ASSERT_FALSE(db->CompactRange(util::Range{}));
  for (int i = 0; i < kKeys; i++) {
    if (i % 3 == 0) {
      ASSERT_FALSE(db->Put(key(i), value('b', i)));
      model[key(i)] = value('b', i);
    }
    if (i % 5 == 0) {
      ASSERT_FALSE(db->Delete(key(i)));
      model.erase(key(i));
    }
  }
  for (int i = 0; i < kKeys; i += 7) {
    ASSERT_FALSE(db->Put(key(i), value('c', i)));
    model[key(i)] = value('c', i);
  }
  int levels = 0;
  for (int level = 0; level < 7; level++) levels += dbtest::tablesAt(db.get(), level) > 0;
  ASSERT_GE(levels, 2);

  opt::ReadOptions noFill;
  noFill.DontFillCache = true;
  const opt::ReadOptions* const readOptions[] = {nullptr, &noFill};
  for (const opt::ReadOptions* ro : readOptions) {
    SCOPED_TRACE(ro ? "not filling the cache" : "default read options");
    for (int i = 0; i < kKeys; i++) {
      SCOPED_TRACE(key(i));
      auto [v, gerr] = db->Get(key(i), ro);
      auto m = model.find(key(i));
      if (m == model.end()) {
        EXPECT_EQ(gerr, errors::ErrNotFound()) << gerr.Text();
      } else {
        ASSERT_FALSE(gerr) << gerr.Text();
        EXPECT_EQ(v, m->second);
      }
      EXPECT_EQ(db->Get(key(i) + "x", ro).err, errors::ErrNotFound());
    }
    for (const char* absent : {"", "a", "k", "k99999", "z"}) {
      EXPECT_EQ(db->Get(absent, ro).err, errors::ErrNotFound()) << absent;
    }
  }
  ASSERT_FALSE(db->Close());
}

// Split keys outside the range, out of order or repeated would make parts that overlap or run
// backwards; a database without tables, or a request for fewer than two parts, has none.
TEST(DBSplitKeys, InsideTheRangeAndIncreasing) {
  testutil::TempDir dir;
  opt::Options o;
  o.WriteBuffer = 16 << 10;
  o.CompactionTableSize = 8 << 10;
  auto [db, err] = OpenFile(dir.path(), &o);
  ASSERT_FALSE(err) << err.Text();
  auto [none, nerr] = db->SplitKeys(nullptr, 8);
  ASSERT_FALSE(nerr);
  EXPECT_TRUE(none.empty());  // everything is still in the memory table
  for (int i = 0; i < 3000; i++) {
    char k[16];
    std::snprintf(k, sizeof(k), "k%05d", i);
    ASSERT_FALSE(db->Put(k, std::string(40, static_cast<char>('a' + i % 26))));
  }
  ASSERT_FALSE(db->CompactRange(util::Range{}));
  struct Case {
    const char* name;
    util::Range range;
    int parts;
    size_t least, most;  // the number of keys
  };
  const Case cases[] = {
      {"everything", {}, 8, 4, 7},
      {"one part", {}, 1, 0, 0},
      {"a range", {std::string("k01000"), std::string("k02000")}, 4, 1, 3},
      {"from a key", {std::string("k02500"), std::nullopt}, 4, 1, 3},
      {"an empty range", {std::string("k02000"), std::string("k01000")}, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [keys, kerr] = db->SplitKeys(&c.range, c.parts);
    ASSERT_FALSE(kerr);
    EXPECT_GE(keys.size(), c.least);
    EXPECT_LE(keys.size(), c.most);
    for (size_t i = 0; i < keys.size(); i++) {
      if (c.range.Start) {
        EXPECT_GT(keys[i], *c.range.Start);
      }
      if (c.range.Limit) {
        EXPECT_LT(keys[i], *c.range.Limit);
      }
      if (i > 0) {
        EXPECT_LT(keys[i - 1], keys[i]);
      }
    }
  }
  ASSERT_FALSE(db->Close());
  EXPECT_EQ(db->SplitKeys(nullptr, 8).err, ErrClosed());
}

// A chunk that breaks AddSorted's promise (keys out of order or repeated, an order past the
// count) is refused whole, and the write lock it took is given back: a Put after it works, and a
// valid chunk later still lands. Before the check, such a chunk made tables whose keys were out
// of order.
TEST(DBAddSorted, RefusesABrokenChunkWhole) {
  struct Case {
    const char* name;
    std::vector<SortedRecord> recs;
    uint64_t count;
  };
  const Case cases[] = {
      {"keys out of order", {{"b", "1", 0}, {"a", "2", 1}}, 2},
      {"a key twice", {{"a", "1", 0}, {"a", "2", 1}}, 2},
      {"an order past the count", {{"a", "1", 0}, {"b", "2", 2}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Put("a", "old"));
    const Error aerr = db->AddSorted(c.recs, c.count);
    EXPECT_TRUE(aerr);
    EXPECT_EQ(scan(db.get()), (std::map<std::string, std::string>{{"a", "old"}}));
    ASSERT_FALSE(db->Put("c", "3"));
    const std::vector<SortedRecord> good = {{"a", "new", 0}, {"b", "2", 1}};
    ASSERT_FALSE(db->AddSorted(good, 2));
    EXPECT_EQ(scan(db.get()),
              (std::map<std::string, std::string>{{"a", "new"}, {"b", "2"}, {"c", "3"}}));
  }
}

// Sequence numbers: a chunk's records are newer than everything before it and older than every
// write after it, across a reopen too (the manifest record carries the chunk's last number).
// A chunk that took no numbers would lose to the records it should overwrite, and a write after
// it that reused them would lose to the chunk.
TEST(DBAddSorted, ChunksTakeTheirPlaceInTheSequence) {
  testutil::TempDir dir;
  const std::map<std::string, std::string> want = {
      {"a", "put after"}, {"b", "chunk"}, {"c", "chunk 2"}};
  {
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Put("a", "before"));
    ASSERT_FALSE(db->Put("b", "before"));
    const std::vector<SortedRecord> chunk = {{"a", "chunk", 0}, {"b", "chunk", 2}};
    ASSERT_FALSE(db->AddSorted(chunk, 3));
    ASSERT_FALSE(db->Put("a", "put after"));
    ASSERT_FALSE(db->Close());
  }
  auto [db, err] = OpenFile(dir.path());
  ASSERT_FALSE(err) << err.Text();
  const std::vector<SortedRecord> chunk = {{"c", "chunk 2", 0}};
  ASSERT_FALSE(db->AddSorted(chunk, 1));
  EXPECT_EQ(scan(db.get()), want);
  for (const auto& [k, v] : want) {
    auto [got, gerr] = db->Get(k);
    ASSERT_FALSE(gerr) << k;
    EXPECT_EQ(got, v) << k;
  }
}

}  // namespace
}  // namespace leveldb
