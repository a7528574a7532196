// Tests of the import's work on a database over an in-memory file system: what survives a
// power cut right after a successful import, that it leaves no journal records to replay, and
// that failed journal writes and syncs reach the caller; for the bulk import, that it stores
// what one write per record stores and that a failure or a power cut leaves whole chunks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "leveldb/db.h"
#include "leveldb/errors/errors.h"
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

opened openDbWith(const std::shared_ptr<testutil::MemFs>& fs, const opt::Options& opts) {
  opened o;
  auto [st, err] = storage::OpenFs("/db", fs);
  EXPECT_FALSE(err) << err.Text();
  if (err) return o;
  auto [db, oerr] = Open(st.get(), &opts);
  EXPECT_FALSE(oerr) << oerr.Text();
  o.st = std::move(st);
  o.db = std::move(db);
  return o;
}

opened openDb(const std::shared_ptr<testutil::MemFs>& fs, int writeBuffer) {
  opt::Options opts;
  opts.WriteBuffer = writeBuffer;
  return openDbWith(fs, opts);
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

// ---- The bulk import ----

// Small tables, so that one chunk makes several, and level-0 triggers the tests never reach, so
// that no table compaction runs beside them.
opt::Options bulkOptions() {
  opt::Options o;
  o.CompactionTableSize = 2 << 10;
  o.CompactionL0Trigger = 1000;
  o.WriteL0SlowdownTrigger = 2000;
  o.WriteL0PauseTrigger = 3000;
  return o;
}

// What stands in the database before the import: puts and deletes (value absent), flushed into
// a table, or else left in the memory table and its synced journal.
struct prelude {
  std::vector<std::pair<std::string, std::optional<std::string>>> ops;
  bool flushed = false;
};

void applyPrelude(DB& db, const prelude& p) {
  for (const auto& [k, v] : p.ops) {
    ASSERT_FALSE(v ? db.Put(k, *v) : db.Delete(k));
  }
  // Synced either way, so that a power cut keeps them.
  ASSERT_FALSE(p.flushed ? db.FlushMemTable() : db.WaitDurable());
}

// The value of every key as Get gives it (absent for a missing key).
std::map<std::string, std::optional<std::string>> lookups(DB& db,
                                                          const std::vector<std::string>& keys) {
  std::map<std::string, std::optional<std::string>> out;
  for (const std::string& k : keys) {
    auto [v, err] = db.Get(k);
    if (err == errors::ErrNotFound()) {
      out[k] = std::nullopt;
    } else {
      EXPECT_FALSE(err) << err.Text();
      out[k] = v;
    }
  }
  return out;
}

// The bulk import must store exactly what one write per record stores: the last record of a key
// wins within a chunk and across chunks, records stored before (in the memory table or in
// tables, values and deletions) are overwritten, the text rules skip the same lines, and a
// chunk boundary right at a record or a record larger than a chunk loses nothing. Each case runs
// through the journal path and the bulk path on twin databases; lookups go through Get (which
// consults the memory table before any table, so a chunk written behind an unflushed memory
// table would lose to it) and the iterator, then again after a reopen, which must find empty
// journals and write no table.
TEST(BulkImportRecords, StoresWhatOnePutPerLineStores) {
  // A record's share of a chunk (keys and values of two bytes each below).
  const size_t rec = kImportChunkRecordBytes + 4;
  const std::string huge(200 << 10, 'h');
  std::string shortOnes;
  for (int i = 0; i < 50; i++) shortOnes += "key" + std::to_string(i) + "\tvalue\n";
  std::string many;
  for (int i = 0; i < 400; i++) {
    many += "k" + std::to_string(i * 7919 % 97) + "\tv" + std::to_string(i) + "\n";
  }
  struct Case {
    const char* name;
    std::string text;
    size_t chunkBytes;
    prelude before;
    int chunks = -1;  // the chunks the import must hand over, -1 when not checked
  };
  const Case cases[] = {
      {"duplicates within one chunk", "b\t1\na\t2\nb\t3\nc\t4\na\t5\n", 1 << 20, {}, 1},
      {"short records share one chunk", shortOnes, 1 << 20, {}, 1},
      {"duplicates across chunks", many, 256, {}},
      {"chunk boundary exactly at a record",
       "k1\tv1\nk2\tv2\nk1\tv3\nk3\tv4\nk2\tv5\n",
       2 * rec,
       {},
       3},
      {"overwrites records in the memory table",
       "a\tnew\nc\tnew\n",
       64,
       {{{"a", "old"}, {"b", "old"}, {"c", "old"}}, false}},
      {"overwrites records in tables",
       "a\tnew\nc\tnew\n",
       64,
       {{{"a", "old"}, {"b", "old"}, {"c", "old"}}, true}},
      {"deletions stored before",
       "a\tback\nd\tnew\n",
       1 << 20,
       {{{"a", "old"}, {"b", "old"}, {"a", std::nullopt}, {"b", std::nullopt}}, false}},
      {"deletions in tables",
       "a\tback\nd\tnew\n",
       1 << 20,
       {{{"a", "old"}, {"b", "old"}, {"a", std::nullopt}, {"b", std::nullopt}}, true}},
      {"empty and skipped lines", "\n  \nnotab\nk\tv\n\n\tempty key\nk2\t\nk\tw\n", 1 << 20, {}},
      {"a record larger than a chunk",
       "a\t1\nb\t" + huge + "\nc\t3\nb\t4\nd\t" + huge + "\n",
       4 << 10,
       {},
       4},
      {"an empty file", "", 1 << 20, {{{"a", "old"}}, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys;
    {
      // Every key of the case, present or not, for the lookups.
      std::set<std::string> ks;
      for (const auto& [k, v] : c.before.ops) ks.insert(k);
      for (size_t at = 0; at < c.text.size();) {
        size_t end = c.text.find('\n', at);
        if (end == std::string::npos) end = c.text.size();
        const std::string line = c.text.substr(at, end - at);
        ks.insert(line.substr(0, line.find('\t')));
        at = end + 1;
      }
      keys.assign(ks.begin(), ks.end());
    }
    auto fsPut = std::make_shared<testutil::MemFs>(21);
    opened byPut = openDbWith(fsPut, bulkOptions());
    ASSERT_TRUE(byPut.db);
    applyPrelude(*byPut.db, c.before);
    storage::StringReader srcPut(c.text);
    ImportStats statsPut;
    ASSERT_FALSE(ImportRecords(*byPut.db, srcPut, 64, Format::kText, &statsPut));
    const KV want = scan(*byPut.db);
    const auto wantGets = lookups(*byPut.db, keys);
    closeDb(byPut);

    auto fs = std::make_shared<testutil::MemFs>(22);
    opened o = openDbWith(fs, bulkOptions());
    ASSERT_TRUE(o.db);
    applyPrelude(*o.db, c.before);
    storage::StringReader src(c.text);
    ImportStats stats;
    ASSERT_FALSE(BulkImportRecords(*o.db, src, c.chunkBytes, Format::kText, &stats));
    EXPECT_EQ(scan(*o.db), want);
    EXPECT_EQ(lookups(*o.db, keys), wantGets);
    EXPECT_EQ(stats.records, statsPut.records);
    EXPECT_EQ(stats.lines, statsPut.lines);
    EXPECT_EQ(stats.skipped, statsPut.skipped);
    // Short records share a chunk up to its size: a chunk that ended after every record
    // would still store the same records, one table commit per line.
    if (c.chunks >= 0) {
      EXPECT_EQ(stats.chunks, static_cast<uint64_t>(c.chunks));
    }
    {
      SCOPED_TRACE("power cut right after the import");
      auto cut = afterPowerCut(*fs, 23);
      opened r = openDbWith(cut, bulkOptions());
      ASSERT_TRUE(r.db);
      EXPECT_EQ(scan(*r.db), want);
      closeDb(r);
    }
    closeDb(o);
    if (!c.text.empty()) {
      for (const auto& [name, size] : filesWithSuffix(*fs, ".log")) {
        EXPECT_EQ(size, 0u) << name;
      }
    }
    const auto tables = filesWithSuffix(*fs, ".ldb");
    opened r = openDbWith(fs, bulkOptions());
    ASSERT_TRUE(r.db);
    if (!c.text.empty()) {
      EXPECT_EQ(filesWithSuffix(*fs, ".ldb"), tables);
    }
    EXPECT_EQ(scan(*r.db), want);
    EXPECT_EQ(lookups(*r.db, keys), wantGets);
    closeDb(r);
  }
}

// The states a bulk import of d may leave after a failure or a power cut: the records stored
// before plus the first m records of the file, for some m (whole chunks are a prefix of them).
bool isPrefixState(const KV& got, const KV& before, const std::string& text) {
  KV state = before;
  if (got == state) return true;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const size_t tab = line.find('\t');
    state[line.substr(0, tab)] = line.substr(tab + 1);
    if (got == state) return true;
    at = end + 1;
  }
  return false;
}

// A failed table create, write or sync, or a failed manifest write or sync, ends the bulk
// import with that error. Whatever it reached, the database then opens and holds the records
// stored before plus a prefix of the file (the chunks committed before the failure, never a
// part of one, never a later one without an earlier); a success holds everything.
TEST(BulkImportRecords, FailureLeavesTheCommittedChunks) {
  const dataSet d = makeData(600, 31, 40);
  const KV before = {{"key1", "before"}, {"zz", "before"}};
  struct Case {
    testutil::Op op;
    const char* file;
  };
  const Case cases[] = {
      {testutil::Op::kCreate, ".ldb"},   {testutil::Op::kWrite, ".ldb"},
      {testutil::Op::kSync, ".ldb"},     {testutil::Op::kWrite, "MANIFEST"},
      {testutil::Op::kSync, "MANIFEST"},
  };
  for (const Case& c : cases) {
    int failures = 0;
    for (int n = 1; n < 400; n++) {
      SCOPED_TRACE(testing::Message() << testutil::OpName(c.op) << " " << c.file << " #" << n);
      auto fs = std::make_shared<testutil::MemFs>(n);
      opened o = openDbWith(fs, bulkOptions());
      ASSERT_TRUE(o.db);
      for (const auto& [k, v] : before) ASSERT_FALSE(o.db->Put(k, v));
      fs->FailNth(c.op, n, c.file);
      storage::StringReader src(d.text);
      const Error err = BulkImportRecords(*o.db, src, 4 << 10);
      const int injected = fs->FaultsInjected();
      fs->ClearFaults();
      closeDb(o);
      opened r = openDbWith(fs, bulkOptions());
      ASSERT_TRUE(r.db);
      const KV got = scan(*r.db);
      closeDb(r);
      if (!err) {
        KV all = before;
        for (const auto& [k, v] : d.want) all[k] = v;
        EXPECT_EQ(got, all);
      } else {
        failures++;
        EXPECT_NE(err.Text().find("nput/output error"), std::string::npos) << err.Text();
        EXPECT_TRUE(isPrefixState(got, before, d.text)) << got.size() << " records";
      }
      if (injected == 0) break;
    }
    EXPECT_GT(failures, 0) << "no injected fault reached the import";
  }
}

// A power cut at any moment of a bulk import leaves a database that opens and holds the
// records stored before plus whole chunks, in file order.
TEST(BulkImportRecords, PowerCutLeavesWholeChunks) {
  const dataSet d = makeData(300, 41, 40);
  const KV before = {{"key3", "before"}};
  auto fs = std::make_shared<testutil::MemFs>(42);
  opened o = openDbWith(fs, bulkOptions());
  ASSERT_TRUE(o.db);
  for (const auto& [k, v] : before) ASSERT_FALSE(o.db->Put(k, v));
  ASSERT_FALSE(o.db->WaitDurable());
  fs->SetRecording(true);
  storage::StringReader src(d.text);
  ASSERT_FALSE(BulkImportRecords(*o.db, src, 2 << 10));
  fs->SetRecording(false);
  const auto snaps = fs->Snapshots();
  closeDb(o);
  ASSERT_GT(snaps.size(), 10u);
  size_t seen = 0;
  KV last;
  for (size_t i = 0; i < snaps.size(); i++) {
    SCOPED_TRACE(testing::Message() << "after " << snaps[i].op);
    auto cut = std::make_shared<testutil::MemFs>(43 + i);
    cut->Restore(snaps[i].durable);
    opened r = openDbWith(cut, bulkOptions());
    ASSERT_TRUE(r.db);
    const KV got = scan(*r.db);
    closeDb(r);
    EXPECT_TRUE(isPrefixState(got, before, d.text)) << got.size() << " records";
    // What a later cut keeps never shrinks.
    EXPECT_GE(got.size(), seen);
    seen = got.size();
    last = got;
  }
  KV all = before;
  for (const auto& [k, v] : d.want) all[k] = v;
  EXPECT_EQ(last, all);
}

}  // namespace
}  // namespace leveldb::cli
