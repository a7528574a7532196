// Tests of open, recovery and close.
#include "leveldb/db.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "leveldb/batch.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/options.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

// Gathers every visible record into a map that outlives the iterator; keys are copied because
// their bytes last only until the next move. A walk that fails also ends with Valid false, so the
// error is checked after the loop and before Release; otherwise a partial map could pass for a
// full one.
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
    // Each block ends the handle's life before the next one opens the same directory.
    auto [db, err] = OpenFile(dir.path());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Put("a", "1"));
    ASSERT_FALSE(db->Put("b", "2"));
    ASSERT_FALSE(db->Delete("a"));
    ASSERT_FALSE(db->Put("c", "3"));
    auto [v, gerr] = db->Get("b");
    ASSERT_FALSE(gerr) << gerr.Text();
    EXPECT_EQ(v, "2");
    // Compares identity, not text: Get must return the shared ErrNotFound object itself.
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
    // No write options are given and no Close follows, so the last block finds "d" only if
    // dropping the handle loses nothing already acknowledged.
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

}  // namespace
}  // namespace leveldb
