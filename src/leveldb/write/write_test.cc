// Tests of the write path: group commit, results and sequence numbers under failures, large
// batches, rotation and flow control.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/compaction/flush_internal.h"
#include "leveldb/db/db_testutil.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/util/format.h"
#include "leveldb/write/writer_testpeer.h"

namespace leveldb {
namespace {

using dbtest::KV;
using dbtest::memDatabase;

// Group commit loses or duplicates records, or fails to merge at all: many threads write
// small batches; every record must be there, seq must equal the record count, and the journal
// must hold fewer records than there were writes.
TEST(DBWrite, GroupCommitManyThreads) {
  memDatabase m;
  m.o.WriteBuffer = 64 << 20;  // no rotation: one journal holds everything
  ASSERT_FALSE(m.open());
  const int threads = 16, perThread = 10000 / dbtest::kScale;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        Batch b;
        (void)b.Put(util::Sprintf("t%02d-%06d", t, i), util::Sprintf("v%d", i));
        if (m.db->Write(&b)) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(dbTestPeer::core(m.db)->getSeq(), uint64_t(threads) * perThread);
  KV all = dbtest::scan(m.db.get());
  ASSERT_EQ(all.size(), size_t(threads) * perThread);
  for (int t = 0; t < threads; t++) {
    EXPECT_EQ(all[util::Sprintf("t%02d-%06d", t, perThread - 1)],
              util::Sprintf("v%d", perThread - 1));
  }
  ASSERT_FALSE(m.db->Close());
  int records = 0;
  for (const std::string& n : m.namesWithSuffix(".log")) {
    records += dbtest::journalRecords(m.fs->Contents("/db/" + n));
  }
  EXPECT_GT(records, 0);
  EXPECT_LT(records, threads * perThread) << "no batch was merged";
}

// A caller's batch must not change when it is written (merged into, renumbered, marked sync):
// writing one batch twice stores its own records twice, not the merged ones.
TEST(DBWrite, CallerBatchUnchanged) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  Batch b;
  (void)b.Put("k1", "v1");
  (void)b.Delete("k0");
  std::string before(b.data());
  ASSERT_FALSE(m.db->Write(&b));
  ASSERT_FALSE(m.db->Put("other", "x"));
  ASSERT_FALSE(m.db->Write(&b));
  EXPECT_EQ(std::string(b.data()), before);
  EXPECT_EQ(b.Len(), 2);
  EXPECT_FALSE(b.sync);
  EXPECT_EQ(dbTestPeer::core(m.db)->getSeq(), 5u);
  EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"k1", "v1"}, {"other", "x"}}));
}

// An empty or absent batch writes nothing; on a closed database it reports ErrClosed.
TEST(DBWrite, EmptyBatch) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  Batch empty;
  EXPECT_FALSE(m.db->Write(&empty));
  EXPECT_FALSE(m.db->Write(nullptr));
  EXPECT_EQ(dbTestPeer::core(m.db)->getSeq(), 0u);
  ASSERT_FALSE(m.db->Close());
  EXPECT_EQ(m.db->Write(&empty), ErrClosed());
}

// Results reaching the wrong writers, or sequence numbers reused after a failed journal
// write: many threads write synced batches while every few syncs fail; after a power cut every
// acknowledged batch is there, every failed one is whole or absent, and no sequence number
// belongs to two records.
TEST(DBWrite, SyncFailuresResultsAndSequences) {
  memDatabase m;
  m.o.WriteBuffer = 64 << 20;
  ASSERT_FALSE(m.open());
  const int threads = 8, perThread = 300 / dbtest::kScale, perBatch = 4;
  m.fs->FailNth(testutil::Op::kSync, 5, ".log");
  std::mutex mu;
  std::map<std::string, bool> outcome;  // batch id -> acknowledged
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&, t] {
      opt::WriteOptions wo;
      wo.Sync = true;
      for (int i = 0; i < perThread; i++) {
        std::string id = util::Sprintf("b%02d-%05d", t, i);
        Batch b;
        for (int j = 0; j < perBatch; j++) (void)b.Put(util::Sprintf("%s-%d", id.c_str(), j), id);
        Error err = m.db->Write(&b, &wo);
        std::lock_guard l(mu);
        outcome[id] = !err;
        if (err) m.fs->FailNth(testutil::Op::kSync, 5, ".log");
      }
    });
  }
  for (auto& t : ts) t.join();
  int failed = 0;
  for (const auto& [id, ok] : outcome) failed += !ok;
  EXPECT_GT(failed, 0) << "no sync failure was injected";

  // Before the crash a failed batch is invisible.
  KV before = dbtest::scan(m.db.get());
  for (const auto& [id, ok] : outcome) {
    EXPECT_EQ(before.count(id + "-0"), ok ? 1u : 0u) << id;
  }
  dbtest::expectUniqueSeqs(m.db.get());

  m.fs->ClearFaults();
  m.crash();
  ASSERT_FALSE(m.open());
  KV after = dbtest::scan(m.db.get());
  for (const auto& [id, ok] : outcome) {
    int present = 0;
    for (int j = 0; j < perBatch; j++)
      present += after.count(util::Sprintf("%s-%d", id.c_str(), j));
    if (ok) {
      EXPECT_EQ(present, perBatch) << "acknowledged batch " << id << " lost";
    } else {
      EXPECT_TRUE(present == 0 || present == perBatch) << "failed batch " << id << " half there";
    }
  }
  dbtest::expectUniqueSeqs(m.db.get());
}

// Large batches go through the journal-writer task: visible on success; after a failed
// journal write nothing of the batch is visible, it is whole or absent after a reopen, and
// its numbers are not reused.
TEST(DBWrite, LargeBatches) {
  memDatabase m;
  m.o.WriteBuffer = 8 << 20;
  ASSERT_FALSE(m.open());
  auto big = [](const std::string& prefix) {
    Batch b;
    for (int i = 0; i < 64; i++)
      (void)b.Put(util::Sprintf("%s-%03d", prefix.c_str(), i), std::string(4096, 'a' + i % 26));
    return b;
  };
  Batch b1 = big("one");
  ASSERT_GE(b1.size(), 128 << 10);
  ASSERT_FALSE(m.db->Write(&b1));
  EXPECT_EQ(m.db->Get("one-063").value, std::string(4096, 'a' + 63 % 26));

  m.fs->FailNth(testutil::Op::kWrite, 1, ".log");
  Batch b2 = big("two");
  EXPECT_TRUE(m.db->Write(&b2));
  EXPECT_EQ(m.db->Get("two-000").err, errors::ErrNotFound());
  EXPECT_EQ(m.db->Get("two-063").err, errors::ErrNotFound());
  EXPECT_EQ(dbTestPeer::core(m.db)->getSeq(), 128u) << "the failed batch's numbers are used up";
  m.fs->ClearFaults();
  ASSERT_FALSE(m.close());

  ASSERT_FALSE(m.open());
  KV all = dbtest::scan(m.db.get());
  int two = 0;
  for (const auto& [k, v] : all) two += k.rfind("two-", 0) == 0;
  EXPECT_TRUE(two == 0 || two == 64) << two;
  EXPECT_EQ(all.count("one-000"), 1u);
  Batch b3 = big("three");
  ASSERT_FALSE(m.db->Write(&b3));
  dbtest::expectUniqueSeqs(m.db.get());
}

// Close while large batches are being written must return, and so must every writer: the
// journal task answers every batch it took.
TEST(DBWrite, CloseDuringLargeWrites) {
  for (int round = 0; round < 5; round++) {
    memDatabase m;
    ASSERT_FALSE(m.open());
    std::vector<std::thread> ts;
    std::atomic<bool> stop{false};
    for (int t = 0; t < 3; t++) {
      ts.emplace_back([&, t] {
        Batch b;
        for (int i = 0; i < 40; i++)
          (void)b.Put(util::Sprintf("t%d-%d", t, i), std::string(4096, 'x'));
        while (!stop.load()) {
          if (m.db->Write(&b) == ErrClosed()) break;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    Error err = m.db->Close();
    EXPECT_FALSE(err) << err.Text();
    stop = true;
    for (auto& t : ts) t.join();
  }
}

// Rotation: with a small write buffer, full memory tables are frozen, written to tables and
// their journals removed; the manifest names the current journal, and everything reopens.
TEST(DBWrite, RotationRemovesOldJournals) {
  memDatabase m;
  m.o.WriteBuffer = 64 << 10;
  ASSERT_FALSE(m.open());
  KV model;
  for (int i = 0; i < 600; i++) {
    std::string k = util::Sprintf("key%05d", (i * 7919) % 1000);
    std::string v = util::Sprintf("%05d-", i) + std::string(500, 'v');
    ASSERT_FALSE(m.db->Put(k, v));
    model[k] = v;
  }
  ASSERT_FALSE(dbtest::flushFrozen(m.db.get()));
  EXPECT_GE(m.namesWithSuffix(".ldb").size(), 3u);
  EXPECT_EQ(m.namesWithSuffix(".log").size(), 1u);
  {
    dbCore* c = dbTestPeer::core(m.db);
    EXPECT_EQ(c->sess()->journalNum(), c->mems().journalNum());
  }
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
  EXPECT_GE(dbtest::countLines(m.infoLog(), "journal@remove removed @"), 3);
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
}

// isMemOverlaps decides whether a range compaction must flush the memory table first: wrong
// answers at the edges (bounds equal to the first or last key, absent bounds, an empty table)
// either skip needed flushes or force useless ones.
TEST(DBWrite, MemOverlaps) {
  iComparer icmp(comparer::DefaultComparer());
  memdb::DB empty(&icmp, 1 << 12), m(&icmp, 1 << 12);
  ASSERT_FALSE(m.Put(newIkey("c", 1, kTypeValue).bytes(), "v"));
  ASSERT_FALSE(m.Put(newIkey("f", 2, kTypeValue).bytes(), "v"));
  using ok = std::optional<std::string_view>;
  struct Case {
    ok min, max;
    bool want, wantEmpty;
  } cases[] = {
      {std::nullopt, std::nullopt, true, true}, {ok("a"), ok("b"), false, false},
      {ok("a"), ok("c"), true, false},          {ok("f"), ok("z"), true, false},
      {ok("g"), std::nullopt, false, false},    {std::nullopt, ok("b"), false, false},
      {ok("d"), ok("e"), true, false},          {std::nullopt, ok("c"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.min.value_or("-")) + ".." + std::string(c.max.value_or("-")));
    EXPECT_EQ(isMemOverlaps(icmp, m, c.min, c.max), c.want);
    EXPECT_EQ(isMemOverlaps(icmp, empty, c.min, c.max), c.wantEmpty);
  }
}

// Adds level-0 tables over [a, z] until the level holds n of them.
void fillLevel0(DB* db, int n) {
  dbCore* c = dbTestPeer::core(db);
  while (dbtest::tablesAt(db, 0) < n) {
    memdb::DB mem(c->icmp(), 1 << 16);
    for (char k = 'a'; k <= 'z'; k++) {
      ASSERT_FALSE(mem.Put(newIkey(std::string(1, k), 1, kTypeValue).bytes(), "old"));
    }
    cMem f(c->sess());
    ASSERT_FALSE(f.flush(&mem, 0));
    ASSERT_FALSE(f.commit(c->mems().journalNum(), c->getSeq()));
  }
}

// Level-0 flow control: with 8 tables every write sleeps once (1 ms) and the delays are logged
// in one line; with 12 a write waits for the table compaction only when the memory table is
// full, and (the pause trigger being below the compaction trigger here) goes on to rotate
// instead of waiting forever.
TEST(DBWrite, FlowControl) {
  memDatabase m;
  m.o.WriteBuffer = 8 << 10;
  m.o.CompactionL0Trigger = 100;  // the table compaction leaves level 0 alone
  ASSERT_FALSE(m.open());
  fillLevel0(m.db.get(), 8);
  ASSERT_EQ(dbtest::tablesAt(m.db.get(), 0), 8);
  for (int i = 0; i < 3; i++) ASSERT_FALSE(m.db->Put(util::Sprintf("s%d", i), "small"));
  EXPECT_EQ(writerTestPeer::delays(m.db.get()).sinceLogN, 3) << "one delay per write";
  EXPECT_GE(writerTestPeer::delays(m.db.get()).sinceLog, std::chrono::milliseconds(3));
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "db@write was delayed"), 0);

  fillLevel0(m.db.get(), 12);
  KV model;
  for (int i = 0; i < 100; i++) {
    std::string k = util::Sprintf("p%03d", i), v(300, 'p');
    ASSERT_FALSE(m.db->Put(k, v));  // fills the memory table several times over
    model[k] = v;
  }
  ASSERT_FALSE(dbtest::flushFrozen(m.db.get()));
  EXPECT_GT(dbtest::tablesAt(m.db.get(), 0) + dbtest::tablesAt(m.db.get(), 1), 12);
  KV all = dbtest::scan(m.db.get());
  for (const auto& [k, v] : model) EXPECT_EQ(all[k], v);
  ASSERT_FALSE(m.db->Close());
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "db@write was delayed N·"), 1);
  // The totals since open outlive the logged counts.
  EXPECT_GT(writerTestPeer::delays(m.db.get()).totalN, 3);
  EXPECT_GE(writerTestPeer::delays(m.db.get()).total, std::chrono::milliseconds(3));
}

// The counter properties that benchmarks print read the wrong figure or are not numbers: each
// is parsed as a decimal number before and after flow-control delays and a flush, and must
// start at 0, then match the delays made and count the flushed table's bytes.
TEST(DBWrite, CounterProperties) {
  memDatabase m;
  m.o.WriteBuffer = 8 << 10;
  m.o.CompactionL0Trigger = 100;  // the table compaction leaves level 0 alone
  ASSERT_FALSE(m.open());
  auto counter = [&](const char* name) -> int64_t {
    auto [v, err] = m.db->GetProperty(name);
    EXPECT_FALSE(err) << name;
    EXPECT_FALSE(v.empty()) << name;
    EXPECT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << name << " = " << v;
    return std::stoll(v);
  };
  struct Case {
    const char* name;
    int64_t minAfter;  // the least value after the delayed writes and the flush
  };
  const Case cases[] = {
      {"leveldb.write-delay-count", 3},
      {"leveldb.write-delay-ns", 3'000'000},  // three delays of 1 ms each
      {"leveldb.compaction-bytes-written", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(counter(c.name), 0);
  }
  fillLevel0(m.db.get(), 8);  // written by the test itself, not counted as a compaction's
  for (int i = 0; i < 3; i++) ASSERT_FALSE(m.db->Put(util::Sprintf("s%d", i), "small"));
  for (int i = 0; i < 40; i++)
    ASSERT_FALSE(m.db->Put(util::Sprintf("p%03d", i), std::string(300, 'p')));
  ASSERT_FALSE(dbtest::flushFrozen(m.db.get()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(counter(c.name), c.minAfter);
  }
  EXPECT_EQ(counter("leveldb.write-delay-count"), writerTestPeer::delays(m.db.get()).totalN);
  ASSERT_FALSE(m.db->Close());
}

}  // namespace
}  // namespace leveldb
