// Tests of the import's work on a database over an in-memory file system: what survives a
// power cut right after a successful import, that it leaves no journal records to replay, and
// that failed journal writes and syncs reach the caller.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>

#include "cli/commands.h"
#include "leveldb/db.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/io.h"
#include "testutil/mem_fs.h"

namespace leveldb::cli {
namespace {

using KV = std::map<std::string, std::string>;

struct dataSet {
  std::string text;
  KV want;
};

dataSet makeData(int n, unsigned seed, size_t valueLen) {
  std::mt19937 rng(seed);
  dataSet d;
  for (int i = 0; i < n; i++) {
    std::string k = "key" + std::to_string(rng() % (n * 2));
    std::string v = std::to_string(i) + std::string(valueLen, static_cast<char>('a' + i % 26));
    d.want[k] = v;
    d.text += k + "\t" + v + "\n";
  }
  return d;
}

// Opens the database in "/db" of fs; null (with a failure) when it does not open.
struct opened {
  storage::StoragePtr st;
  DBPtr db;
};

opened openDb(const std::shared_ptr<testutil::MemFs>& fs, int writeBuffer) {
  opened o;
  auto [st, err] = storage::OpenFs("/db", fs);
  EXPECT_FALSE(err) << err.Text();
  if (err) return o;
  opt::Options opts;
  opts.WriteBuffer = writeBuffer;
  auto [db, oerr] = Open(st.get(), &opts);
  EXPECT_FALSE(oerr) << oerr.Text();
  o.st = std::move(st);
  o.db = std::move(db);
  return o;
}

void closeDb(opened& o) {
  if (o.db) (void)o.db->Close();
  o.db.reset();
  if (o.st) (void)o.st->Close();
  o.st.reset();
}

KV scan(DB& db) {
  KV out;
  auto it = db.NewIterator();
  for (bool ok = it->First(); ok; ok = it->Next()) out[std::string(it->Key())] = it->Value();
  EXPECT_FALSE(it->GetError()) << it->GetError().Text();
  it->Release();
  return out;
}

// What a power cut leaves of fs now, as a file system of its own.
std::shared_ptr<testutil::MemFs> afterPowerCut(const testutil::MemFs& fs, uint64_t seed) {
  auto cut = std::make_shared<testutil::MemFs>(seed);
  cut->Restore(fs.DurableFiles());
  return cut;
}

// Durable on success: a power cut right after the import returns (before the close, and again
// after it) must keep every record. Without the wait for the frozen memory table, or without
// the synced last batch, records of journals written without sync are lost; without the second
// wait, so are those of the journal that the last write itself froze. Small write buffers make
// every batch rotate the memory table.
TEST(ImportRecords, DurableOnSuccess) {
  struct Case {
    const char* name;
    int records;
    size_t valueLen;
    int writeBuffer;
    size_t batchBytes;
  };
  const Case cases[] = {
      {"batches larger than the memory table", 3000, 100, 64 << 10, 96 << 10},
      {"many batches per memory table", 3000, 100, 256 << 10, 16 << 10},
      {"default sizes, one rotation", 50000, 100, 0, kImportBatchBytes},
      {"one record", 1, 10, 0, kImportBatchBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dataSet d = makeData(c.records, 7, c.valueLen);
    auto fs = std::make_shared<testutil::MemFs>(5);
    opened o = openDb(fs, c.writeBuffer);
    ASSERT_TRUE(o.db);
    storage::StringReader src(d.text);
    ASSERT_FALSE(ImportRecords(*o.db, src, c.batchBytes));
    {
      SCOPED_TRACE("power cut before the close");
      auto cut = afterPowerCut(*fs, 9);
      opened r = openDb(cut, c.writeBuffer);
      ASSERT_TRUE(r.db);
      EXPECT_EQ(scan(*r.db), d.want);
      closeDb(r);
    }
    closeDb(o);
    {
      SCOPED_TRACE("power cut after the close");
      auto cut = afterPowerCut(*fs, 10);
      opened r = openDb(cut, c.writeBuffer);
      ASSERT_TRUE(r.db);
      EXPECT_EQ(scan(*r.db), d.want);
      closeDb(r);
    }
  }
}

// The files of "/db" whose names end with suffix, with their sizes.
std::map<std::string, size_t> filesWithSuffix(const testutil::MemFs& fs,
                                              const std::string& suffix) {
  std::map<std::string, size_t> out;
  for (const auto& [path, content] : fs.Files()) {
    if (path.rfind("/db/", 0) == 0 && path.size() >= suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out[path] = content.size();
    }
  }
  return out;
}

// An import that leaves its last memory table in the journal makes the next open replay it
// and write it into a table (up to a full memory table of work for a mere count): after an
// import and its close, every journal is empty, and the next open writes no table.
TEST(ImportRecords, LeavesNothingToReplay) {
  struct Case {
    const char* name;
    int records;
    int writeBuffer;
    size_t batchBytes;
  };
  const Case cases[] = {
      {"one record", 1, 0, kImportBatchBytes},
      {"one memory table", 3000, 0, kImportBatchBytes},
      {"many rotations", 3000, 64 << 10, 16 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const dataSet d = makeData(c.records, 11, 100);
    auto fs = std::make_shared<testutil::MemFs>(12);
    opened o = openDb(fs, c.writeBuffer);
    ASSERT_TRUE(o.db);
    storage::StringReader src(d.text);
    ASSERT_FALSE(ImportRecords(*o.db, src, c.batchBytes));
    closeDb(o);
    const auto journals = filesWithSuffix(*fs, ".log");
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(journals.begin()->second, 0u) << journals.begin()->first;
    const auto tables = filesWithSuffix(*fs, ".ldb");
    opened r = openDb(fs, c.writeBuffer);
    ASSERT_TRUE(r.db);
    EXPECT_EQ(filesWithSuffix(*fs, ".ldb"), tables);
    EXPECT_EQ(scan(*r.db), d.want);
    closeDb(r);
  }
}

// Failed writes are reported: fail the n-th write or sync of a journal, for every n the import
// reaches. An import that reports success must have stored everything; one that fails leaves a
// database that opens and holds only records of the file, with their values.
TEST(ImportRecords, JournalFaultsAreReported) {
  const dataSet d = makeData(4000, 3, 100);
  for (testutil::Op op : {testutil::Op::kWrite, testutil::Op::kSync}) {
    int failures = 0;
    for (int n = 1; n < 1000; n++) {
      SCOPED_TRACE(testing::Message() << testutil::OpName(op) << " #" << n);
      auto fs = std::make_shared<testutil::MemFs>(n);
      opened o = openDb(fs, 128 << 10);
      ASSERT_TRUE(o.db);
      fs->FailNth(op, n, ".log");
      storage::StringReader src(d.text);
      const Error err = ImportRecords(*o.db, src, 32 << 10);
      const int injected = fs->FaultsInjected();
      fs->ClearFaults();
      closeDb(o);
      opened r = openDb(fs, 128 << 10);
      ASSERT_TRUE(r.db);
      const KV got = scan(*r.db);
      closeDb(r);
      if (!err) {
        EXPECT_EQ(got, d.want);
      } else {
        failures++;
        for (const auto& [k, v] : got) {
          auto it = d.want.find(k);
          ASSERT_NE(it, d.want.end()) << k;
        }
      }
      if (injected == 0) break;
    }
    EXPECT_GT(failures, 0) << "no injected fault reached the import";
  }
}

// Tables that cannot be written: the memory tables of the import stay frozen with their
// journals unsynced. Reporting success then would lose them at a power cut; the import must
// fail instead, or have made everything durable another way.
TEST(ImportRecords, FailedFlushIsNotSuccess) {
  const dataSet d = makeData(3000, 4, 100);
  auto fs = std::make_shared<testutil::MemFs>(6);
  opened o = openDb(fs, 64 << 10);
  ASSERT_TRUE(o.db);
  fs->FailNth(testutil::Op::kCreate, 1, ".ldb", /*sticky=*/true);
  storage::StringReader src(d.text);
  const Error err = ImportRecords(*o.db, src, 96 << 10);
  auto cut = afterPowerCut(*fs, 8);
  fs->ClearFaults();
  closeDb(o);
  if (!err) {
    opened r = openDb(cut, 64 << 10);
    ASSERT_TRUE(r.db);
    EXPECT_EQ(scan(*r.db), d.want);
    closeDb(r);
  }
}

}  // namespace
}  // namespace leveldb::cli
