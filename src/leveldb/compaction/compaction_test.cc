// Tests of the compaction tasks: drop rules, output splitting, retries under injected faults
// with the backoff on a test clock, corruption, CompactRange with concurrent writers, Close
// at awkward moments, and a stress run of everything together.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/compaction/compactor_testpeer.h"
#include "leveldb/db/db_testutil.h"
#include "leveldb/util/clock.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_testenv.h"
#include "leveldb/write/writer_testpeer.h"
#include "testutil/forwarding_fs.h"

namespace leveldb {
namespace {

using namespace std::chrono_literals;
using dbtest::expectLevelsSorted;
using dbtest::KV;
using dbtest::memDatabase;

// Waits up to `limit` for pred; its last answer.
template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Freezes the memory table and waits until it is written as a table (at the level the flusher
// picks).
void flushMem(DB* db) {
  writerTestPeer::rotation r = writerTestPeer::rotate(db);
  ASSERT_TRUE(r.locked);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_FALSE(dbtest::flushFrozen(db));
}

// Compacts everything of one level into the next.
Error compactLevel(DB* db, int level) { return compactorTestPeer::compactLevel(db, level); }

// The internal records of one user key, newest first: "v:<value>" or "d".
std::vector<std::string> recordsOf(DB* db, const std::string& key) {
  std::vector<std::string> out;
  for (const dbtest::rawRec& r : dbtest::rawRecords(db)) {
    if (r.ukey != key) continue;
    out.push_back(r.kt == kTypeDeletion ? "d" : "v:" + r.value);
  }
  return out;
}

// The table numbers of the current version.
std::set<uint64_t> versionTables(DB* db) {
  std::set<uint64_t> out;
  version* v = dbTestPeer::core(db)->sess()->version();
  for (const tFiles& tf : v->tables) {
    for (const tFilePtr& t : tf) out.insert(t->num());
  }
  v->release();
  return out;
}

// The numbers of the table files in the directory.
std::set<uint64_t> tableFiles(const memDatabase& m) {
  std::set<uint64_t> out;
  for (const std::string& n : m.namesWithSuffix(".ldb")) out.insert(std::stoull(n));
  return out;
}

std::string key(int i) { return util::Sprintf("k%06d", i); }

// ---- Drop rules ----

// Compaction drops a record some reader can still see (a snapshot's old value, a deletion
// marker hiding a deeper value), or keeps records nobody can see: each case builds a level
// layout, compacts one level and checks the records of "k" that remain.
TEST(DBCompaction, DropRules) {
  struct Case {
    const char* name;
    // Builds the layout; may keep a snapshot in *snap.
    std::function<void(DB*, SnapshotPtr* snap)> setup;
    int level;  // the level to compact
    std::vector<std::string> want;
    const char* snapWants;  // what the snapshot reads for "k" afterwards (null: no snapshot)
  };
  auto put = [](DB* db, const std::string& k, const std::string& v) {
    ASSERT_FALSE(db->Put(k, v));
  };
  const Case cases[] = {
      {"an overwritten value goes",
       [&](DB* db, SnapshotPtr*) {
         put(db, "k", "a");
         put(db, "k", "b");
         flushMem(db);  // level 2 of an empty database
       },
       2,
       {"v:b"},
       nullptr},
      {"a snapshot keeps the value it reads",
       [&](DB* db, SnapshotPtr* snap) {
         put(db, "k", "a");
         *snap = std::move(db->GetSnapshot().value);
         put(db, "k", "b");
         flushMem(db);
       },
       2,
       {"v:b", "v:a"},
       "a"},
      {"a deletion with nothing below goes with the value",
       [&](DB* db, SnapshotPtr*) {
         put(db, "k", "a");
         ASSERT_FALSE(db->Delete("k"));
         flushMem(db);
       },
       2,
       {},
       nullptr},
      {"a deletion seen by no snapshot but newer than one stays",
       [&](DB* db, SnapshotPtr* snap) {
         put(db, "k", "a");
         *snap = std::move(db->GetSnapshot().value);
         ASSERT_FALSE(db->Delete("k"));
         flushMem(db);
       },
       2,
       {"d", "v:a"},
       "a"},
      {"a marker stays while level L+2 holds the key",
       [&](DB* db, SnapshotPtr*) {
         put(db, "k", "deep");
         flushMem(db);  // L2: [k]
         put(db, "j", "1");
         put(db, "l", "1");
         flushMem(db);  // L1: [j, l] (L2 overlaps it)
         ASSERT_FALSE(db->Delete("k"));
         flushMem(db);  // L0: [k] (L1 overlaps it)
         ASSERT_EQ(dbtest::tablesAt(db, 0), 1);
       },
       0,
       {"d", "v:deep"},
       nullptr},
      {"a marker goes when the key falls in a gap of level L+2",
       [&](DB* db, SnapshotPtr*) {
         put(db, "a", "1");
         flushMem(db);  // L2: [a]
         put(db, "z", "1");
         flushMem(db);  // L2: [a] [z]
         put(db, "a", "2");
         put(db, "m", "2");
         flushMem(db);  // L1: [a, m]
         ASSERT_FALSE(db->Delete("k"));
         flushMem(db);  // L0: [k]
         ASSERT_EQ(dbtest::tablesAt(db, 0), 1);
         ASSERT_EQ(dbtest::tablesAt(db, 2), 2);
       },
       0,
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memDatabase m;
    ASSERT_FALSE(m.open());
    SnapshotPtr snap;
    c.setup(m.db.get(), &snap);
    ASSERT_FALSE(compactLevel(m.db.get(), c.level));
    EXPECT_EQ(dbtest::countLines(m.infoLog(), util::Sprintf("table@compaction L%d·", c.level)), 1)
        << m.infoLog();
    EXPECT_EQ(recordsOf(m.db.get(), "k"), c.want);
    if (c.want.size() < 2) {
      // Records went: the size difference in the log is negative, not wrapped around.
      EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@compaction committed F"), 1);
      EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@compaction committed F") -
                    dbtest::countLines(m.infoLog(), " S-"),
                0)
          << m.infoLog();
    }
    auto [v, err] = m.db->Get("k");
    if (!c.want.empty() && c.want[0] != "d") {
      EXPECT_EQ(v, c.want[0].substr(2));
    } else {
      EXPECT_EQ(err, errors::ErrNotFound());
    }
    if (c.snapWants) {
      auto [sv, serr] = snap->Get("k");
      EXPECT_FALSE(serr);
      EXPECT_EQ(sv, c.snapWants);
    }
    expectLevelsSorted(m.db.get());
    if (snap) snap->Release();
    // With no snapshot left, compacting once more leaves only the newest value.
    ASSERT_FALSE(compactLevel(m.db.get(), c.level + 1));
    std::vector<std::string> rest = recordsOf(m.db.get(), "k");
    if (c.want.empty() || c.want[0] == "d") {
      EXPECT_EQ(rest, std::vector<std::string>{});
    } else {
      EXPECT_EQ(rest, std::vector<std::string>{c.want[0]});
    }
  }
}

// ---- Compactions split into key sub-ranges ----

// Every internal record of the database, one line each, for comparing whole layouts.
std::vector<std::string> rawLines(DB* db) {
  std::vector<std::string> out;
  for (const dbtest::rawRec& r : dbtest::rawRecords(db)) {
    out.push_back(util::Sprintf("%s@%llu:%d=%s", r.ukey.c_str(),
                                static_cast<unsigned long long>(r.seq), static_cast<int>(r.kt),
                                r.value.c_str()));
  }
  return out;
}

// A level 1 of many small tables under a level 0 that overwrites and deletes keys across all
// of it, with a snapshot pinning the older values and a hot key whose versions the snapshot
// partly pins: a level-0 compaction of it takes many level-1 tables, enough to split.
struct splitLayout {
  KV model;      // what the database reads now
  KV snapModel;  // what the snapshot reads
  SnapshotPtr snap;

  void build(DB* db) {
    std::mt19937 rng(21);
    auto value = [&](int i, const char* tag) {
      std::string v = util::Sprintf("%s-%d-", tag, i);
      for (int j = 0; j < 40; j++) v += static_cast<char>('a' + rng() % 26);
      return v;
    };
    for (int i = 0; i < 1200; i++) {
      ASSERT_FALSE(db->Put(key(i), model[key(i)] = value(i, "old")));
    }
    flushMem(db);
    ASSERT_FALSE(compactLevel(db, 0));
    ASSERT_GT(dbtest::tablesAt(db, 1), 8);
    for (int i = 0; i < 50; i++) ASSERT_FALSE(db->Put(key(600), model[key(600)] = value(i, "hot")));
    snapModel = model;
    snap = std::move(db->GetSnapshot().value);
    for (int i = 0; i < 50; i++)
      ASSERT_FALSE(db->Put(key(600), model[key(600)] = value(i, "hot2")));
    for (int i = 0; i < 1200; i += 3)
      ASSERT_FALSE(db->Put(key(i), model[key(i)] = value(i, "new")));
    for (int i = 1; i < 1200; i += 5) {
      ASSERT_FALSE(db->Delete(key(i)));
      model.erase(key(i));
    }
    flushMem(db);
    ASSERT_GE(dbtest::tablesAt(db, 0), 1);
  }
};

// Split compactions lose, duplicate or resurrect records at the sub-range ends, apply the drop
// rules differently from one builder over the whole range, or leave levels overlapping: the
// same layout compacted with 1, 2 and 4 workers must leave exactly the same internal records,
// sorted levels and no stray table files, and the snapshot must read its own view.
TEST(DBCompaction, SplitCompactionKeepsTheRecordsOfOneBuilder) {
  std::vector<std::string> want;
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(util::Sprintf("%d workers", workers));
    memDatabase m;
    m.o.WriteBuffer = 8 << 20;
    m.o.CompactionTableSize = 2048;
    m.o.MaxMemCompationLevel = -1;
    m.o.CompactionL0Trigger = 100;  // only the compactions asked for here
    m.o.CompactionWorkers = workers;
    ASSERT_FALSE(m.open());
    DB* db = m.db.get();
    splitLayout l;
    l.build(db);
    if (HasFatalFailure()) return;
    ASSERT_FALSE(compactLevel(db, 0));
    std::string log = m.infoLog();
    EXPECT_EQ(dbtest::countLines(log, "table@compaction split") > 0, workers > 1) << log;
    EXPECT_EQ(dbtest::countLines(log, "table@compaction committed"), 2) << log;
    EXPECT_EQ(dbtest::tablesAt(db, 0), 0);
    expectLevelsSorted(db);
    EXPECT_EQ(dbtest::scan(db), l.model);
    for (const auto& [k, v] : l.snapModel) {
      ASSERT_EQ(l.snap->Get(k).value, v) << k;
    }
    std::vector<std::string> got = rawLines(db);
    if (workers == 1) {
      want = got;
    } else {
      EXPECT_EQ(got, want);
    }
    EXPECT_TRUE(waitFor([&] { return tableFiles(m) == versionTables(db); }));
    l.snap->Release();
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open());
    EXPECT_EQ(dbtest::scan(m.db.get()), l.model);
  }
}

// A failed create, write or sync in one sub-range of a split compaction leaves an orphan or a
// duplicate (a sub-range finished by the failed attempt built again), or loses records: fail
// the N-th operation of each kind, retry until the compaction ends, and compare every internal
// record with the compaction that met no fault.
TEST(DBCompaction, FaultsInSplitCompaction) {
  std::vector<std::string> want;
  const testutil::Op ops[] = {testutil::Op::kCreate, testutil::Op::kWrite, testutil::Op::kSync};
  for (testutil::Op op : ops) {
    for (int n = 0; n < 40; n += n < 6 ? 1 : 5 * dbtest::kScale) {
      SCOPED_TRACE(util::Sprintf("%s #%d", testutil::OpName(op), n));
      memDatabase m;
      m.o.DisableCompactionBackoff = true;
      m.o.WriteBuffer = 8 << 20;
      m.o.CompactionTableSize = 2048;
      m.o.MaxMemCompationLevel = -1;
      m.o.CompactionL0Trigger = 100;
      m.o.CompactionWorkers = 4;
      ASSERT_FALSE(m.open());
      DB* db = m.db.get();
      splitLayout l;
      l.build(db);
      if (HasFatalFailure()) return;
      if (n > 0) m.fs->FailNth(op, n, ".ldb");
      Error err = compactLevel(db, 0);
      for (int i = 0; err && i < 1000; i++) {
        std::this_thread::sleep_for(2ms);
        err = compactLevel(db, 0);
      }
      ASSERT_FALSE(err) << err.Text() << "\n" << m.infoLog();
      ASSERT_GT(dbtest::countLines(m.infoLog(), "table@compaction split"), 0);
      std::vector<std::string> got = rawLines(db);
      if (n == 0) {
        if (op == ops[0]) want = got;
      } else {
        EXPECT_EQ(got, want);
      }
      expectLevelsSorted(db);
      EXPECT_TRUE(waitFor([&] { return tableFiles(m) == versionTables(db); }))
          << "orphan or missing table files\n"
          << m.infoLog();
      l.snap->Release();
      ASSERT_FALSE(m.close());
      ASSERT_FALSE(m.open());
      EXPECT_EQ(dbtest::scan(m.db.get()), l.model);
    }
  }
}

// ---- Output splitting ----

// An output table is cut inside one user key (a reader of the level then misses versions), or
// tables are never cut at all: a thousand versions of one key, pinned by snapshots, amid
// filler keys compacted with a tiny table size.
TEST(DBCompaction, OutputSplitting) {
  memDatabase m;
  m.o.WriteBuffer = 8 << 20;
  m.o.CompactionTableSize = 4096;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  std::vector<SnapshotPtr> snaps;
  std::mt19937 rng(5);
  std::string filler(100, ' ');
  for (int i = 0; i < 3000; i++) {
    for (char& ch : filler) ch = static_cast<char>('a' + rng() % 26);
    if (i >= 1000 && i < 2000) {
      ASSERT_FALSE(db->Put("k001500", util::Sprintf("hot%04d", i)));
      snaps.push_back(std::move(db->GetSnapshot().value));
    } else {
      ASSERT_FALSE(db->Put(key(i), filler));
    }
  }
  flushMem(db);
  ASSERT_EQ(dbtest::tablesAt(db, 2), 1);
  ASSERT_FALSE(compactLevel(db, 2));
  version* v = dbTestPeer::core(db)->sess()->version();
  const tFiles& out = v->tables[3];
  EXPECT_GT(out.size(), 10u) << "tables were not cut";
  int holding = 0;
  for (const tFilePtr& t : out) {
    if (t->imin.ukey() <= "k001500" && "k001500" <= t->imax.ukey()) holding++;
  }
  v->release();
  EXPECT_EQ(holding, 1) << "the versions of one key span several tables";
  EXPECT_EQ(recordsOf(db, "k001500").size(), 1000u);
  expectLevelsSorted(db);
  // Every snapshot still reads its own version.
  for (size_t i = 0; i < snaps.size(); i += 97) {
    EXPECT_EQ(snaps[i]->Get("k001500").value, util::Sprintf("hot%04d", int(1000 + i)));
  }
  for (auto& s : snaps) s->Release();
}

// A grandparent cut asked for within one user key's entries is lost (shouldStopBefore counts
// from zero once it has asked, and the builder cuts only between user keys), so the output
// table overlaps the grandparents beyond the limit. Level 1 holds "a", many versions of "k",
// then "m", "n", "o"; the one grandparent at level 3, larger than the limit, ends inside the
// run of "k" (at k@50). The output must be cut before "m", the next user key.
TEST(DBCompaction, GrandparentCutInsideOneUserKey) {
  opt::Options o;
  o.CompactionTableSize = 64 << 10;  // no table fills up here
  o.CompactionGPOverlapsFactor = 1;  // grandparent limit 64 KiB
  o.Compression = opt::NoCompression;
  auto fs = std::make_shared<testutil::MemFs>(7);
  KV model;
  {
    testenv::Env env(o);
    env.fs = fs;
    ASSERT_FALSE(env.OpenDB());
    std::vector<testenv::Ent> gp, in;
    std::mt19937 rng(3);
    for (char k = 'b'; k <= 'j'; k++) {
      std::string big(10 << 10, ' ');
      for (char& ch : big) ch = static_cast<char>('a' + rng() % 26);
      gp.push_back({std::string(1, k), static_cast<uint64_t>(k - 'a'), kTypeValue, big});
      model[std::string(1, k)] = big;
    }
    gp.push_back({"k", 50, kTypeValue, "gp"});
    for (uint64_t seq = 11; seq <= 100; seq++) {
      if (seq != 50) in.push_back({"k", seq, kTypeValue, util::Sprintf("v%d", int(seq))});
    }
    model["k"] = "v100";
    uint64_t seq = 201;
    for (const char* k : {"a", "m", "n", "o"}) {
      in.push_back({k, seq++, kTypeValue, k});
      model[k] = k;
    }
    tFilePtr g = env.Table(gp), t = env.Table(in);
    ASSERT_TRUE(g && t);
    ASSERT_GT(g->size, static_cast<uint64_t>(o.GetCompactionGPOverlaps(1)));
    sessionRecord r(o.GetNumLevel());
    r.addTableFile(3, *g);
    r.addTableFile(1, *t);
    r.setSeqNum(300);
    ASSERT_FALSE(env.s->commit(&r));
  }
  memDatabase m;
  m.fs = fs;
  m.o = o;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  ASSERT_FALSE(compactLevel(db, 1));
  version* v = dbTestPeer::core(db)->sess()->version();
  std::vector<std::string> spans;
  for (const tFilePtr& t : v->tables[2]) {
    spans.push_back(std::string(t->imin.ukey()) + ".." + std::string(t->imax.ukey()));
  }
  v->release();
  EXPECT_EQ(spans, (std::vector<std::string>{"a..k", "m..o"})) << m.infoLog();
  EXPECT_EQ(dbtest::scan(db), model);
}

// ---- Faults during compaction ----

// A layout of three overlapping levels (L2, L1, L0) over keys 0..n-1 with a model of its
// contents.
KV buildLevels(DB* db, int n) {
  KV model;
  std::mt19937 rng(n);
  for (int round = 0; round < 3; round++) {
    for (int i = round; i < n; i += 1 + round) {
      std::string v = util::Sprintf("r%d-%d-", round, i);
      for (int j = 0; j < 40; j++) v += static_cast<char>('a' + rng() % 26);
      EXPECT_FALSE(db->Put(key(i), v));
      model[key(i)] = v;
    }
    if (round == 2) {
      for (int i = 0; i < n; i += 7) {
        EXPECT_FALSE(db->Delete(key(i)));
        model.erase(key(i));
      }
    }
    flushMem(db);
  }
  return model;
}

// A failed create, write or sync of an output table leaves an orphan or a duplicate, loses
// data, or references a partial table: fail the N-th operation of each kind during a full
// compaction, for N = 1, 2, ... until nothing fails, and check files and contents each time.
TEST(DBCompaction, FaultSweepOnOutputTables) {
  const testutil::Op ops[] = {testutil::Op::kCreate, testutil::Op::kWrite, testutil::Op::kSync};
  for (testutil::Op op : ops) {
    // Every one of the first operations, then a sample, so that sanitizer runs stay short.
    for (int n = 1; n < 400; n += n < 8 ? 1 : 4 * dbtest::kScale) {
      SCOPED_TRACE(util::Sprintf("%s #%d", testutil::OpName(op), n));
      memDatabase m;
      m.o.DisableCompactionBackoff = true;
      m.o.CompactionTableSize = 8192;
      ASSERT_FALSE(m.open());
      DB* db = m.db.get();
      KV model = buildLevels(db, dbtest::kScale == 1 ? 1000 : 300);
      m.fs->FailNth(op, n, ".ldb");
      // A transient error may come back while the compaction is retried; ask until it ends.
      Error err = db->CompactRange(util::Range{});
      for (int i = 0; err && i < 1000; i++) {
        std::this_thread::sleep_for(2ms);
        err = db->CompactRange(util::Range{});
      }
      ASSERT_FALSE(err) << err.Text() << "\n" << m.infoLog();
      bool injected = m.fs->FaultsInjected() > 0;
      if (injected) {
        EXPECT_GT(dbtest::countLines(m.infoLog(), "error I·"), 0) << m.infoLog();
        EXPECT_GT(dbtest::countLines(m.infoLog(), "retrying N·1"), 0);
      }
      EXPECT_EQ(compactorTestPeer::backoffWaits(db), 0) << "waited with backoff disabled";
      EXPECT_TRUE(waitFor([&] { return tableFiles(m) == versionTables(db); }))
          << "orphan or missing table files";
      EXPECT_EQ(dbtest::scan(db), model);
      expectLevelsSorted(db);
      dbtest::expectUniqueSeqs(db);
      ASSERT_FALSE(m.close());
      ASSERT_FALSE(m.open());
      EXPECT_EQ(dbtest::scan(m.db.get()), model);
      if (!injected) break;
    }
  }
}

// The retry waits are wrong (no wait, or no reset after progress): failures on a test clock
// must wait 1 s after an attempt that got further than the last one, and 8 s otherwise.
TEST(DBCompaction, BackoffOnTestClock) {
  util::FakeClock clock;
  memDatabase m;
  m.o.CompactionTableSize = 4096;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  compactorTestPeer::setClock(db, &clock);
  KV model = buildLevels(db, 1500);

  auto waits = [&](int n) {
    return waitFor([&] { return compactorTestPeer::backoffWaits(db) >= n; });
  };
  auto lastWait = [&] { return compactorTestPeer::lastBackoff(db); };

  ASSERT_GE(dbtest::tablesAt(db, 0), 1);
  // Attempt 1 finishes one table and fails to create the second.
  m.fs->FailNth(testutil::Op::kCreate, 2, ".ldb");
  std::thread t([&] { (void)compactLevel(db, 0); });
  ASSERT_TRUE(waits(1)) << m.infoLog();
  EXPECT_EQ(lastWait(), 1s);
  // Attempt 2 fails at the same place: no progress.
  m.fs->FailNth(testutil::Op::kCreate, 1, ".ldb");
  clock.Advance(1s);
  ASSERT_TRUE(waits(2)) << m.infoLog();
  EXPECT_EQ(lastWait(), 8s);
  clock.Advance(7s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@build retrying N·2"), 0) << "retried early";
  // Attempt 3 gets one table further before it fails: back to 1 s.
  m.fs->FailNth(testutil::Op::kCreate, 2, ".ldb");
  clock.Advance(1s);
  ASSERT_TRUE(waits(3)) << m.infoLog();
  EXPECT_EQ(lastWait(), 1s);
  clock.Advance(1s);
  t.join();
  ASSERT_TRUE(
      waitFor([&] { return dbtest::countLines(m.infoLog(), "table@compaction committed") >= 1; }));
  std::string log = m.infoLog();
  EXPECT_EQ(dbtest::countLines(log, "table@build error I·"), 3) << log;
  EXPECT_EQ(dbtest::countLines(log, "table@build retrying N·3"), 1) << log;
  EXPECT_GE(dbtest::countLines(log, "table@build created L1@"), 4) << log;
  EXPECT_EQ(dbtest::scan(db), model);
  EXPECT_TRUE(waitFor([&] { return tableFiles(m) == versionTables(db); }));
}

// A MemFs that runs a hook once, at the next creation of a table file after `armed` is set
// (before the creation itself, which may then fail as planned with FailNth).
class hookedCreateFs final : public testutil::MemFs {
 public:
  using MemFs::MemFs;
  std::function<void()> hook;  // set before the database opens
  std::atomic<bool> armed{false};

  Result<std::unique_ptr<storage::FsFile>> Open(const std::string& path,
                                                storage::OpenMode mode) override {
    if (mode != storage::OpenMode::kRead && path.find(".ldb") != std::string::npos &&
        armed.exchange(false)) {
      hook();
    }
    return MemFs::Open(path, mode);
  }
};

// Closing the database in the middle of a split compaction leaves tables of the finished
// sub-ranges behind, or changes the manifest: Close starts while one builder opens an output
// table and the others go on; every table written by any builder must be removed and the
// layout must be the one from before the compaction.
TEST(DBCompaction, CloseDuringSplitCompaction) {
  memDatabase m;
  auto fs = std::make_shared<hookedCreateFs>(7);
  m.fs = fs;
  m.o.WriteBuffer = 8 << 20;
  m.o.CompactionTableSize = 2048;
  m.o.MaxMemCompationLevel = -1;
  m.o.CompactionL0Trigger = 100;
  m.o.CompactionWorkers = 4;
  std::thread closer;
  Error closeErr;
  // The second output table of the compaction starts the close, and its builder goes on only
  // once the close has begun, so that the build cannot commit first.
  int creates = 0;
  fs->hook = [&] {
    if (++creates < 2) {
      fs->armed = true;
      return;
    }
    closer = std::thread([&] { closeErr = m.db->Close(); });
    (void)waitFor([&] { return dbTestPeer::core(m.db)->isClosed(); });
  };
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  splitLayout l;
  l.build(db);
  if (HasFatalFailure()) return;
  std::set<uint64_t> before = versionTables(db);
  std::vector<std::string> beforeRecords = rawLines(db);
  l.snap->Release();
  fs->armed = true;
  Error err = compactLevel(db, 0);
  EXPECT_EQ(err, ErrClosed()) << err.Text();
  closer.join();
  EXPECT_FALSE(closeErr) << closeErr.Text();
  std::string log = m.infoLog();
  EXPECT_GT(dbtest::countLines(log, "table@compaction split"), 0) << log;
  EXPECT_EQ(dbtest::countLines(log, "table@compaction committed"), 1) << log;
  EXPECT_EQ(tableFiles(m), before) << log;
  ASSERT_FALSE(m.open());
  EXPECT_EQ(versionTables(m.db.get()), before);
  EXPECT_EQ(rawLines(m.db.get()), beforeRecords);
}

// The first retry skips its backoff when the wait is armed as the attempt starts: an attempt
// that runs longer than the wait leaves a tick behind that ends the wait at once. Here the
// attempt takes 2 s of the test clock before it fails; the retry must still wait its full 1 s
// from the failure.
TEST(DBCompaction, BackoffCountsFromTheFailure) {
  util::FakeClock clock;
  memDatabase m;
  auto fs = std::make_shared<hookedCreateFs>(7);
  fs->hook = [&] { clock.Advance(2s); };
  m.fs = fs;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  compactorTestPeer::setClock(db, &clock);
  KV model = buildLevels(db, 800);

  fs->FailNth(testutil::Op::kCreate, 1, ".ldb");
  fs->armed = true;
  std::thread t([&] { (void)compactLevel(db, 0); });
  ASSERT_TRUE(waitFor([&] { return compactorTestPeer::backoffWaits(db) >= 1; })) << m.infoLog();
  EXPECT_EQ(compactorTestPeer::lastBackoff(db), 1s);
  EXPECT_FALSE(waitFor(
      [&] { return dbtest::countLines(m.infoLog(), "table@build retrying N·1") > 0; }, 200ms))
      << "retried without waiting\n"
      << m.infoLog();
  clock.Advance(1s);
  t.join();
  ASSERT_TRUE(waitFor([&] {
    return dbtest::countLines(m.infoLog(), "table@compaction committed") >= 1;
  })) << m.infoLog();
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@build retrying N·1"), 1) << m.infoLog();
  EXPECT_EQ(dbtest::scan(db), model);
  EXPECT_TRUE(waitFor([&] { return tableFiles(m) == versionTables(db); }));
}

// A table compaction that keeps failing blocks every memory-table flush (and so every write
// that needs a rotation) until its backoff ends: a flush must get its pause while the
// compaction waits out the backoff, here on a test clock that does not move.
TEST(DBCompaction, FlushDuringBackoff) {
  util::FakeClock clock;
  memDatabase m;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  compactorTestPeer::setClock(db, &clock);
  KV model = buildLevels(db, 800);
  m.fs->FailNth(testutil::Op::kCreate, 1, ".ldb");
  std::thread t([&] { (void)compactLevel(db, 0); });
  ASSERT_TRUE(waitFor([&] { return compactorTestPeer::backoffWaits(db) >= 1; })) << m.infoLog();

  ASSERT_FALSE(db->Put("during", "backoff"));
  model["during"] = "backoff";
  std::atomic<bool> flushed{false};
  std::thread f([&] {
    // The transient error is offered to every waiter meanwhile: rotate until it passes.
    dbCore* c = dbTestPeer::core(db);
    for (int i = 0; i < 1000; i++) {
      writerTestPeer::rotation r = writerTestPeer::rotate(db);
      ASSERT_TRUE(r.locked);
      if (!r.err) break;
    }
    ASSERT_TRUE(waitFor([&] { return !c->mems().hasFrozenMem(); }, 10000ms));
    flushed = true;
  });
  bool inTime = waitFor([&] { return flushed.load(); }, 3000ms);
  EXPECT_TRUE(inTime) << "the flush waited for the backoff";
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@build retrying"), 0);
  clock.Advance(1s);
  f.join();
  t.join();
  ASSERT_TRUE(
      waitFor([&] { return dbtest::countLines(m.infoLog(), "table@compaction committed") >= 1; }));
  EXPECT_EQ(dbtest::scan(db), model);
  expectLevelsSorted(db);
}

// One failed manifest write during a compaction's commit fails every later commit until
// reopen (the manifest writer keeps its error): the retry must write a fresh manifest under a
// new number, switch CURRENT to it and commit, so the compaction ends without a reopen; the
// tables on disk are then exactly the version's, and a reopen shows the same data.
TEST(DBCompaction, ManifestFailureDuringCommit) {
  util::FakeClock clock;
  memDatabase m;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  compactorTestPeer::setClock(db, &clock);
  KV model = buildLevels(db, 800);
  uint64_t before = dbTestPeer::core(db)->sess()->manifestFile()->Num();
  // The first manifest write is the record with which CompactRange's flush of the (empty)
  // memory table names the new journal; the second is the compaction's commit.
  m.fs->FailNth(testutil::Op::kWrite, 2, "MANIFEST");
  std::thread t([&] { (void)db->CompactRange(util::Range{}); });
  ASSERT_TRUE(waitFor([&] { return compactorTestPeer::backoffWaits(db) >= 1; })) << m.infoLog();
  clock.Advance(1s);
  t.join();  // may return with the error the retry then mends
  ASSERT_TRUE(waitFor([&] {
    return dbtest::countLines(m.infoLog(), "table@compaction committed") >= 1;
  })) << m.infoLog();
  EXPECT_EQ(m.fs->FaultsInjected(), 1);
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@commit error I·"), 1) << m.infoLog();
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@commit retrying"), 1) << m.infoLog();
  ASSERT_FALSE(db->CompactRange(util::Range{})) << m.infoLog();
  uint64_t after = dbTestPeer::core(db)->sess()->manifestFile()->Num();
  EXPECT_GT(after, before);
  EXPECT_EQ(m.fs->Contents("/db/CURRENT"),
            util::Sprintf("MANIFEST-%06llu\n", static_cast<unsigned long long>(after)));
  EXPECT_FALSE(
      m.fs->Exists(util::Sprintf("/db/MANIFEST-%06llu", static_cast<unsigned long long>(before))));
  EXPECT_TRUE(waitFor([&] { return tableFiles(m) == versionTables(db); }));
  EXPECT_EQ(dbtest::scan(db), model);
  ASSERT_FALSE(db->Put("after", "commit"));
  model["after"] = "commit";
  m.db.reset();
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  EXPECT_EQ(tableFiles(m), versionTables(m.db.get()));
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
  ASSERT_FALSE(m.db->CompactRange(util::Range{}));
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
}

// One failed manifest write or sync while a frozen memory table was committed blocked every
// later commit until reopen: the table stayed frozen, CompactRange kept returning the old error
// and writes failed once the memory table was full. The retry must commit to a fresh manifest,
// after which writes with many rotations and CompactRange work again.
TEST(DBCompaction, ManifestFailureDuringFlushCommit) {
  for (testutil::Op op : {testutil::Op::kWrite, testutil::Op::kSync}) {
    SCOPED_TRACE(testutil::OpName(op));
    memDatabase m;
    m.o.WriteBuffer = 16 << 10;
    m.o.DisableCompactionBackoff = true;
    ASSERT_FALSE(m.open());
    DB* db = m.db.get();
    uint64_t before = dbTestPeer::core(db)->sess()->manifestFile()->Num();
    m.fs->FailNth(op, 1, "MANIFEST");
    KV model;
    // Until the retry has committed, a write that waits for the flush may get the transient
    // error; such writes are left out of the model (a failed write may or may not be stored).
    std::set<std::string> failed;
    for (int i = 0; i < 300; i++) {
      std::string k = key(i);
      if (db->Put(k, std::string(100, 'v'))) {
        failed.insert(k);
      } else {
        model[k] = std::string(100, 'v');
      }
    }
    EXPECT_EQ(m.fs->FaultsInjected(), 1);
    EXPECT_TRUE(waitFor([&] { return !db->CompactRange(util::Range{}); })) << m.infoLog();
    EXPECT_GT(dbTestPeer::core(db)->sess()->manifestFile()->Num(), before);
    for (int i = 300; i < 600; i++) {
      ASSERT_FALSE(db->Put(key(i), "after")) << m.infoLog();
      model[key(i)] = "after";
    }
    ASSERT_FALSE(db->CompactRange(util::Range{}));
    KV got = dbtest::scan(db);
    for (const std::string& k : failed) got.erase(k);
    EXPECT_EQ(got, model);
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open());
    got = dbtest::scan(m.db.get());
    for (const std::string& k : failed) got.erase(k);
    EXPECT_EQ(got, model);
  }
}

// A damaged input table is silently skipped, hangs the tasks, or keeps accepting writes: the
// compaction must exit on corruption, remove what it wrote, and from then on writes and
// CompactRange return the corruption while reads of undamaged data still work and Close
// returns.
TEST(DBCompaction, CorruptInputTable) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  for (int i = 0; i < 500; i++) ASSERT_FALSE(db->Put(key(i), "deep"));
  flushMem(db);  // L2
  for (int i = 0; i < 500; i += 2) ASSERT_FALSE(db->Put(key(i), "upper"));
  flushMem(db);  // L1
  ASSERT_EQ(dbtest::tablesAt(db, 1), 1);
  version* v = dbTestPeer::core(db)->sess()->version();
  uint64_t upper = v->tables[1][0]->num();
  v->release();
  ASSERT_FALSE(m.close());

  std::string path = util::Sprintf("/db/%06llu.ldb", static_cast<unsigned long long>(upper));
  std::string data = m.fs->Contents(path);
  ASSERT_GT(data.size(), 100u);
  data[20] ^= 0x40;  // inside the first data block
  m.fs->Put(path, data);

  ASSERT_FALSE(m.open());
  db = m.db.get();
  std::set<uint64_t> before = tableFiles(m);
  Error err = db->CompactRange(util::Range{});
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();

  // The compaction-error task takes the write lock for good; from then on writes fail. It does
  // that on its own thread, which a loaded machine may run late, so the first writes can still
  // get in.
  Error werr;
  waitFor([&] { return bool(werr = db->Put("new", "x")); }, 30000ms);
  EXPECT_TRUE(errors::IsCorrupted(werr)) << werr.Text();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(errors::IsCorrupted(db->Put("new", "x")));
  Error cerr = db->CompactRange(util::Range{});
  EXPECT_TRUE(errors::IsCorrupted(cerr)) << cerr.Text();

  auto [val, gerr] = db->Get(key(499));  // beyond the damaged table's keys
  EXPECT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(val, "deep");

  Error closeErr = db->Close();
  EXPECT_TRUE(!closeErr || errors::IsCorrupted(closeErr)) << closeErr.Text();

  // Close joined the tasks, so the abandoned compaction has logged its exit and removed the
  // tables it wrote (CompactRange may return before the task gets that far).
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "table@build exiting (corruption detected)"), 1)
      << m.infoLog();
  EXPECT_EQ(tableFiles(m), before) << "the compaction's own tables were not removed";
}

// ---- CompactRange ----

// A range compaction racing flushes leaves two overlapping tables in a sorted level, stops
// after one source-size worth of tables, or never ends: writers run while CompactRange
// compacts everything again and again; then a last CompactRange must leave no table above the
// deepest level that holds data.
TEST(DBCompaction, CompactRangeWithConcurrentWriters) {
  memDatabase m;
  m.o.WriteBuffer = 32 << 10;
  m.o.CompactionTableSize = 8 << 10;
  m.o.CompactionSourceLimitFactor = 1;  // about one table per range compaction round
  m.o.CompactionExpandLimitFactor = 1;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  const int writers = 3, perWriter = 6000 / dbtest::kScale;
  std::atomic<bool> stop{false};
  std::vector<KV> models(writers);
  std::vector<std::thread> ts;
  for (int w = 0; w < writers; w++) {
    ts.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int i = 0; i < perWriter; i++) {
        std::string k = util::Sprintf("w%d-%05u", w, static_cast<unsigned>(rng() % 3000));
        std::string v = util::Sprintf("%d-%s", i, std::string(rng() % 200, 'x').c_str());
        ASSERT_FALSE(db->Put(k, v));
        models[w][k] = v;
      }
    });
  }
  std::thread checker([&] {
    while (!stop.load()) {
      expectLevelsSorted(db);
      std::this_thread::sleep_for(2ms);
    }
  });
  for (int i = 0; i < 4; i++) ASSERT_FALSE(db->CompactRange(util::Range{}));
  for (auto& t : ts) t.join();
  stop = true;
  checker.join();

  ASSERT_FALSE(db->CompactRange(util::Range{}));
  version* v = dbTestPeer::core(db)->sess()->version();
  int deepest = 0;
  for (int l = 0; l < static_cast<int>(v->tables.size()); l++) {
    if (!v->tables[l].empty()) deepest = l;
  }
  for (int l = 0; l < deepest; l++) {
    EXPECT_EQ(v->tables[l].size(), 0u) << "level " << l << " still holds tables";
  }
  v->release();
  expectLevelsSorted(db);
  KV all = dbtest::scan(db);
  for (int w = 0; w < writers; w++) {
    for (const auto& [k, val] : models[w]) {
      auto [got, err] = db->Get(k);
      ASSERT_FALSE(err) << k << ": " << err.Text();
      ASSERT_EQ(got, val) << k;
      ASSERT_EQ(all[k], val) << k;
    }
  }
}

// ---- Close at awkward moments ----

// Close hangs, or a rotation racing it stops the process ("still has frozen mem"), or data
// acknowledged before Close is lost: writers rotate small memory tables over slow table
// writes while Close comes at a random moment, again and again.
class slowFs final : public testutil::ForwardingFs {
 public:
  explicit slowFs(std::shared_ptr<storage::Fs> base) : ForwardingFs(std::move(base)) {}
  std::atomic<int> delayUs{0};

  // Holds the thread that first writes to the n-th table created from now on, in that write,
  // until the hold moves on or ends (or a long while has passed, so that a test that would
  // deadlock fails instead); tables written by other threads meanwhile pass. A test can thus
  // keep a compaction inside one of its output tables for as long as it needs.
  void HoldAtTable(int n) {
    std::lock_guard<std::mutex> l(holdMu_);
    holdAt_ = created_ + n;
    holdThread_ = {};
  }
  // Whether a thread is held now.
  bool Holding() {
    std::lock_guard<std::mutex> l(holdMu_);
    return holding_;
  }
  // Lets the held thread go on, and holds it again in the next table it creates.
  void HoldInItsNextTable() {
    {
      std::lock_guard<std::mutex> l(holdMu_);
      holdAt_ = -1;
      nextOfHeld_ = true;
    }
    holdCv_.notify_all();
  }
  // Ends every hold.
  void Release() {
    {
      std::lock_guard<std::mutex> l(holdMu_);
      holdAt_ = -1;
      nextOfHeld_ = false;
    }
    holdCv_.notify_all();
  }

  Result<std::unique_ptr<storage::FsFile>> Open(const std::string& p,
                                                storage::OpenMode mode) override {
    auto r = base_->Open(p, mode);
    if (r.err || p.size() < 4 || p.compare(p.size() - 4, 4, ".ldb") != 0) return r;
    int ordinal = 0;
    if (mode != storage::OpenMode::kRead) {
      std::lock_guard<std::mutex> l(holdMu_);
      ordinal = ++created_;
    }
    return {std::make_unique<file>(this, std::move(r.value), ordinal), Error()};
  }

 private:
  class file final : public storage::FsFile {
   public:
    file(slowFs* fs, std::unique_ptr<storage::FsFile> f, int ordinal)
        : fs_(fs), f_(std::move(f)), ordinal_(ordinal) {}
    Result<size_t> Read(char* d, size_t n) override { return f_->Read(d, n); }
    Result<size_t> ReadAt(char* d, size_t n, uint64_t off) override {
      return f_->ReadAt(d, n, off);
    }
    Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
    // The delay is per 4 KiB written, so that it slows a table build the same however its
    // writes are gathered (tables reach the file system in large buffered writes).
    Result<size_t> Write(std::string_view d) override {
      fs_->maybeHold(ordinal_);
      if (int us = fs_->delayUs.load()) {
        const auto pieces = static_cast<int64_t>(std::max<size_t>(1, d.size() / 4096));
        std::this_thread::sleep_for(std::chrono::microseconds(us * pieces));
      }
      return f_->Write(d);
    }
    Error Sync() override { return f_->Sync(); }
    Error Close() override { return f_->Close(); }

   private:
    slowFs* fs_;
    std::unique_ptr<storage::FsFile> f_;
    const int ordinal_;  // the file's place among the tables created, 0 when read
  };

  void maybeHold(int ordinal) {
    std::unique_lock<std::mutex> l(holdMu_);
    if (ordinal == 0) return;
    const bool held =
        ordinal == holdAt_ ||
        (nextOfHeld_ && std::this_thread::get_id() == holdThread_ && ordinal > heldOrdinal_);
    if (!held) return;
    holdAt_ = ordinal;
    nextOfHeld_ = false;
    holdThread_ = std::this_thread::get_id();
    heldOrdinal_ = ordinal;
    holding_ = true;
    holdCv_.wait_for(l, std::chrono::seconds(30), [&] { return holdAt_ != ordinal; });
    holding_ = false;
  }

  std::mutex holdMu_;
  std::condition_variable holdCv_;
  int created_ = 0;             // guarded by holdMu_: tables created for writing
  int holdAt_ = -1;             // guarded by holdMu_: the table whose writer is held, -1 for none
  bool nextOfHeld_ = false;     // guarded by holdMu_: hold holdThread_ in its next table
  std::thread::id holdThread_;  // guarded by holdMu_: the thread held last
  int heldOrdinal_ = 0;         // guarded by holdMu_: the table it was held in
  bool holding_ = false;        // guarded by holdMu_
};

TEST(DBCompaction, CloseDuringRotationAndPause) {
  auto mem = std::make_shared<testutil::MemFs>(3);
  auto slow = std::make_shared<slowFs>(mem);
  opt::Options o;
  o.WriteBuffer = 16 << 10;
  o.CompactionTableSize = 4 << 10;
  std::map<std::string, std::string> acked;
  std::mutex mu;
  const int rounds = 12 / dbtest::kScale + 2;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    auto [st, serr] = storage::OpenFs("/db", slow);
    ASSERT_FALSE(serr);
    auto [opened, err] = Open(st.get(), &o);
    ASSERT_FALSE(err) << err.Text();
    // A plain variable: clang before 16 cannot capture a structured binding in a lambda.
    auto& db = opened;
    slow->delayUs = 300;
    std::vector<std::thread> ts;
    for (int w = 0; w < 3; w++) {
      ts.emplace_back([&, w] {
        for (int i = 0;; i++) {
          std::string k = util::Sprintf("r%02d-w%d-%05d", round, w, i);
          std::string v(100, 'a' + w);
          if (db->Put(k, v)) return;
          std::lock_guard<std::mutex> l(mu);
          acked[k] = v;
        }
      });
    }
    if (round % 3 == 1) {
      // Also a range compaction in flight, so the table compaction is busy or paused.
      ts.emplace_back([&] { (void)db->CompactRange(util::Range{}); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + (round * 7) % 40));
    auto start = std::chrono::steady_clock::now();
    (void)db->Close();
    auto took = std::chrono::steady_clock::now() - start;
    for (auto& t : ts) t.join();
    EXPECT_LT(took, 5s) << "Close took long";
    slow->delayUs = 0;
    db.reset();
    ASSERT_FALSE(st->Close());
    st.reset();

    auto [st2, serr2] = storage::OpenFs("/db", slow);
    ASSERT_FALSE(serr2);
    auto [db2, err2] = Open(st2.get(), &o);
    ASSERT_FALSE(err2) << err2.Text();
    KV all = dbtest::scan(db2.get());
    for (const auto& [k, v] : acked) {
      ASSERT_EQ(all[k], v) << "acknowledged " << k << " lost";
    }
    ASSERT_FALSE(db2->Close());
    db2.reset();
    ASSERT_FALSE(st2->Close());
  }
}

// Close during a backoff waits for the backoff (8 s, or forever on a test clock that nobody
// advances), or leaves the tables the abandoned build had finished on disk: Close must end
// the retries at once, the finished table must be removed by the revert (so the next open
// finds no stray table), and the data must stay.
TEST(DBCompaction, CloseDuringBackoff) {
  util::FakeClock clock;
  memDatabase m;
  m.o.CompactionTableSize = 4096;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  compactorTestPeer::setClock(db, &clock);
  KV model = buildLevels(db, 1000);
  m.fs->FailNth(testutil::Op::kCreate, 2, ".ldb", /*sticky=*/true);
  std::thread t([&] { (void)compactLevel(db, 0); });
  ASSERT_TRUE(waitFor([&] { return compactorTestPeer::backoffWaits(db) >= 1; })) << m.infoLog();
  (void)db->Close();
  t.join();
  std::string log = m.infoLog();
  EXPECT_EQ(dbtest::countLines(log, "table@build exiting"), 1) << log;
  EXPECT_EQ(dbtest::countLines(log, "table@build created"), 1) << log;
  EXPECT_EQ(dbtest::countLines(log, "table@build revert @"), 1) << log;
  m.fs->ClearFaults();
  m.db.reset();
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  EXPECT_EQ(dbtest::countLines(m.infoLog(), "db@janitor removing table"), 0) << m.infoLog();
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
  EXPECT_EQ(tableFiles(m), versionTables(m.db.get()));
}

// ---- Stress ----

// Data races and lost records between the tasks and the callers: writers, readers, snapshots,
// iterators and CompactRange run together, then Close comes while they still run.
TEST(DBCompaction, StressEverythingTogether) {
  memDatabase m;
  m.o.WriteBuffer = 32 << 10;
  m.o.CompactionTableSize = 8 << 10;
  ASSERT_FALSE(m.open());
  DB* db = m.db.get();
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; w++) {
    ts.emplace_back([&, w] {
      std::mt19937 rng(w + 10);
      while (!stop.load()) {
        std::string k = util::Sprintf("%05u", static_cast<unsigned>(rng() % 4000));
        Error e = (rng() % 8 == 0) ? db->Delete(k) : db->Put(k, std::string(rng() % 300, 'v'));
        if (e) return;
        written++;
      }
    });
  }
  ts.emplace_back([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      auto [v, err] = db->Get(util::Sprintf("%05u", static_cast<unsigned>(rng() % 4000)));
      if (err && err != errors::ErrNotFound() && err != ErrClosed()) {
        ADD_FAILURE() << err.Text();
        return;
      }
    }
  });
  ts.emplace_back([&] {
    while (!stop.load()) {
      auto [snap, err] = db->GetSnapshot();
      if (err) return;
      auto it = snap->NewIterator();
      std::string last;
      int n = 0;
      for (it->First(); it->Valid() && n < 500; it->Next(), n++) {
        std::string k(it->Key());
        if (!last.empty() && k <= last) ADD_FAILURE() << "iterator out of order: " << k;
        last = k;
      }
      it->Release();
      snap->Release();
    }
  });
  ts.emplace_back([&] {
    while (!stop.load()) {
      if (Error e = db->CompactRange(
              util::Range{util::Sprintf("%05d", 1000), util::Sprintf("%05d", 3000)})) {
        if (e != ErrClosed()) ADD_FAILURE() << e.Text();
        return;
      }
      (void)db->GetProperty("leveldb.stats");
      (void)db->SizeOf({util::Range{}});
    }
  });
  waitFor([&] { return written.load() > 20000 / dbtest::kScale; }, 3000ms);
  (void)db->Close();
  stop = true;
  for (auto& t : ts) t.join();
  m.db.reset();
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  expectLevelsSorted(m.db.get());
}

// With several compactions in flight, a flush goes no deeper than the lowest source level
// among the spans its keys meet, whatever order they were published in; spans it does not
// meet, or whose source lies below the version's choice, change nothing. A flush that looked
// at one span only could land on the output level of another and overlap its outputs there.
TEST(DBCompaction, FlushLevelKeepsAboveEverySpanItMeets) {
  struct span {
    int level;
    const char *min, *max;
  };
  struct Case {
    const char* name;
    std::vector<span> spans;
    int want;  // the flush of keys "m".."p" into an empty database: level 2 by default
  };
  const Case cases[] = {
      {"no compaction in flight", {}, 2},
      {"one met", {{1, "a", "n"}}, 1},
      {"two met, the lower first", {{0, "o", "z"}, {1, "a", "n"}}, 0},
      {"two met, the lower last", {{1, "a", "n"}, {0, "o", "z"}}, 0},
      {"one met, one apart", {{0, "q", "z"}, {1, "n", "n"}}, 1},
      {"met below the choice", {{3, "a", "z"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memDatabase m;
    ASSERT_FALSE(m.open());
    memdb::DB mem(dbTestPeer::core(m.db)->icmp(), 1 << 16);
    ASSERT_FALSE(mem.Put(testenv::IK("m", 1).bytes(), "1"));
    ASSERT_FALSE(mem.Put(testenv::IK("p", 2).bytes(), "2"));
    uint64_t id = 1000;
    for (const span& sp : c.spans) {
      compactorTestPeer::addSpan(m.db.get(), id++, sp.level, sp.min, sp.max);
    }
    EXPECT_EQ(compactorTestPeer::flushLevel(m.db.get(), mem), c.want);
    for (uint64_t i = 1000; i < id; i++) compactorTestPeer::removeSpan(m.db.get(), i);
    EXPECT_EQ(compactorTestPeer::flushLevel(m.db.get(), mem), 2) << "spans left behind";
  }
}

// A compaction of level 0 starts while one of level 2 is held inside its first output table,
// and ends first. Then either the held one goes on and commits too, with no sorted level
// overlapping, or the database closes first: the held compaction then gives up before its
// next table and removes the tables it wrote (C1), and the reopened database holds exactly the
// tables its manifest names, with every record. A table task that ran one compaction at a time
// would keep level 0 waiting behind the held one.
TEST(DBCompaction, LevelZeroCompactsBesideADeeperOne) {
  for (bool closeFirst : {false, true}) {
    SCOPED_TRACE(closeFirst ? "the close comes first" : "the held compaction goes on");
    auto mem = std::make_shared<testutil::MemFs>(5);
    auto slow = std::make_shared<slowFs>(mem);
    auto [st, serr] = storage::OpenFs("/db", slow);
    ASSERT_FALSE(serr);
    std::string v1(60, '1'), v2(60, '2'), v3(60, '3');
    opt::Options o;
    o.CompactionTableSize = 2048;
    o.CompactionWorkers = 1;
    o.Compression = opt::NoCompression;
    {
      // Level 3 holds k000..k199; level 2 newer values of every other key.
      auto [db, err] = Open(st.get(), &o);
      ASSERT_FALSE(err) << err.Text();
      for (int i = 0; i < 200; i++) ASSERT_FALSE(db->Put(util::Sprintf("k%03d", i), v1));
      flushMem(db.get());
      ASSERT_FALSE(compactLevel(db.get(), 2));
      for (int i = 0; i < 200; i += 2) ASSERT_FALSE(db->Put(util::Sprintf("k%03d", i), v2));
      flushMem(db.get());
      ASSERT_GT(dbtest::tablesAt(db.get(), 2), 0);
      ASSERT_GT(dbtest::tablesAt(db.get(), 3), 0);
      ASSERT_FALSE(db->Close());
    }
    // Tiny budgets: level 2 is due at once; flushes go to level 0, two of them make it due.
    opt::Options tiny = o;
    tiny.CompactionTotalSize = 16;
    tiny.CompactionL0Trigger = 2;
    tiny.MaxMemCompationLevel = -1;
    // The info log of this open only.
    const size_t logStart = mem->Contents("/db/LOG").size();
    auto logText = [&] { return mem->Contents("/db/LOG").substr(logStart); };
    slow->HoldAtTable(1);
    auto [opened, err] = Open(st.get(), &tiny);
    ASSERT_FALSE(err) << err.Text();
    auto& db = opened;
    ASSERT_TRUE(waitFor([&] { return slow->Holding(); })) << logText();
    ASSERT_EQ(dbtest::countLines(logText(), "table@compaction L2"), 1) << logText();
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < 20; i++) ASSERT_FALSE(db->Put(util::Sprintf("a%03d", i), v3));
      flushMem(db.get());
    }
    ASSERT_TRUE(waitFor([&] {
      return dbtest::countLines(logText(), "table@compaction committed") >= 1;
    })) << "level 0 waited behind the held compaction\n"
        << logText();
    EXPECT_GE(compactorTestPeer::parallelStarts(db.get()), 1);
    EXPECT_EQ(dbtest::countLines(logText(), "table@compaction parallel L0 beside L2"), 1)
        << logText();
    expectLevelsSorted(db.get());
    auto expectRecords = [&](DB* d) {
      for (int i = 0; i < 200; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d->Get(util::Sprintf("k%03d", i)).value, i % 2 ? v1 : v2);
      }
      EXPECT_EQ(d->Get("a007").value, v3);
    };
    if (!closeFirst) {
      slow->Release();
      ASSERT_FALSE(db->WaitCompactionsIdle());
      expectLevelsSorted(db.get());
      expectRecords(db.get());
      EXPECT_EQ(dbtest::countLines(logText(), "table@compaction committed"), 2) << logText();
      ASSERT_FALSE(db->Close());
      ASSERT_FALSE(st->Close());
      continue;
    }
    Error closeErr;
    std::thread closer([&] { closeErr = db->Close(); });
    EXPECT_TRUE(waitFor([&] { return dbTestPeer::core(db)->isClosed(); }));
    slow->Release();
    closer.join();
    EXPECT_FALSE(closeErr) << closeErr.Text();
    EXPECT_EQ(dbtest::countLines(logText(), "table@compaction committed"), 1) << logText();
    EXPECT_GE(dbtest::countLines(logText(), "table@build revert @"), 1) << logText();
    // The files as the close left them; the reopen's janitor would tidy strays away.
    std::set<uint64_t> files;
    for (const auto& [path, content] : mem->Files()) {
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".ldb") == 0) {
        files.insert(std::stoull(path.substr(4)));
      }
    }
    db.reset();
    auto [again, aerr] = Open(st.get(), &o);
    ASSERT_FALSE(aerr) << aerr.Text();
    EXPECT_EQ(files, versionTables(again.get())) << "stray or missing table files\n" << logText();
    expectLevelsSorted(again.get());
    expectRecords(again.get());
    ASSERT_FALSE(again->Close());
    ASSERT_FALSE(st->Close());
  }
}

// A memory table flushed while a range compaction of level L is paused between two output
// tables lands at L+1 inside the compaction's span, and the compaction then commits a table
// that overlaps it. L1 holds [a..c] and [x..z] over L2 tables [a5] and [y5]; a table with key
// "m" (in no table's range) is flushed while L1 is being compacted into L2.
TEST(DBCompaction, FlushDuringRangeCompactionStaysAbove) {
  auto mem = std::make_shared<testutil::MemFs>(4);
  auto slow = std::make_shared<slowFs>(mem);
  opt::Options o;
  o.CompactionTableSize = 2048;
  o.CompactionSourceLimitFactor = 1000;
  // One builder, whose output tables the file system counts and holds.
  o.CompactionWorkers = 1;
  auto [st, serr] = storage::OpenFs("/db", slow);
  ASSERT_FALSE(serr);
  auto [opened, err] = Open(st.get(), &o);
  ASSERT_FALSE(err) << err.Text();
  // A plain variable: clang before 16 cannot capture a structured binding in a lambda.
  auto& db = opened;
  std::string v(60, 'v');
  ASSERT_FALSE(db->Put("a5", v));
  flushMem(db.get());
  ASSERT_FALSE(db->Put("y5", v));
  flushMem(db.get());
  ASSERT_EQ(dbtest::tablesAt(db.get(), 2), 2);
  for (char c : {'a', 'b', 'c'}) {
    for (int i = 0; i < 100; i++) ASSERT_FALSE(db->Put(util::Sprintf("%c%03d", c, i), v));
  }
  flushMem(db.get());
  for (char c : {'x', 'y', 'z'}) {
    for (int i = 0; i < 100; i++) ASSERT_FALSE(db->Put(util::Sprintf("%c%03d", c, i), v));
  }
  flushMem(db.get());
  ASSERT_EQ(dbtest::tablesAt(db.get(), 1), 2);

  // The compaction is held in its second output table until the flush has asked it to pause
  // (the flush waits for it between two output tables), then in its third one until the flush
  // is done. The flush asks right after its first line; the second table's write, slowed once
  // it goes on, leaves it time for that.
  slow->HoldAtTable(2);
  std::thread t([&] { EXPECT_FALSE(compactLevel(db.get(), 1)); });
  auto logText = [&] { return mem->Contents("/db/LOG"); };
  ASSERT_TRUE(waitFor([&] { return slow->Holding(); })) << logText();
  EXPECT_EQ(dbtest::countLines(logText(), "table@build created L2@"), 1) << logText();
  ASSERT_FALSE(db->Put("m", "flushed"));
  writerTestPeer::rotation r = writerTestPeer::rotate(db.get());
  ASSERT_TRUE(r.locked);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(waitFor([&] { return dbtest::countLines(logText(), "mem@flush N") >= 1; }))
      << logText();
  slow->delayUs = 3000;
  slow->HoldInItsNextTable();
  ASSERT_FALSE(dbtest::flushFrozen(db.get()));
  EXPECT_EQ(dbtest::countLines(logText(), "table@compaction committed"), 0)
      << "the compaction ended before the flush; nothing was shown";
  slow->delayUs = 0;
  slow->Release();
  {
    version* v = dbTestPeer::core(db)->sess()->version();
    int at = -1;
    for (int l = 0; l < static_cast<int>(v->tables.size()); l++) {
      for (const tFilePtr& tf : v->tables[l]) {
        if (tf->imin.ukey() == "m") at = l;
      }
    }
    v->release();
    EXPECT_EQ(at, 1) << "the flushed table went below the compaction's source level";
  }
  t.join();
  expectLevelsSorted(db.get());
  EXPECT_EQ(db->Get("m").value, "flushed");
  EXPECT_EQ(db->Get("b050").value, v);
  ASSERT_FALSE(db->Close());
  ASSERT_FALSE(st->Close());
}

// ---- Properties and size estimates ----

// A property name is accepted that should not be (a sign, a second word, a level beyond the
// count, a missing prefix) or a good one is refused.
TEST(DBProperty, Names) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  const std::string invalid = "leveldb: GetProperty: invalid property: ";
  const std::string unknown = "leveldb: GetProperty: unknown property: ";
  struct Case {
    std::string name;
    std::string want;  // the value, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"leveldb.num-files-at-level0", "0", true},
      {"leveldb.num-files-at-level 1 ", "0", true},
      {"leveldb.num-files-at-level6", "0", true},
      {"leveldb.num-files-at-level7", invalid + "leveldb.num-files-at-level7", false},
      {"leveldb.num-files-at-level", invalid + "leveldb.num-files-at-level", false},
      {"leveldb.num-files-at-level1x", invalid + "leveldb.num-files-at-level1x", false},
      {"leveldb.num-files-at-level1 x", invalid + "leveldb.num-files-at-level1 x", false},
      {"leveldb.num-files-at-level-0", invalid + "leveldb.num-files-at-level-0", false},
      {"leveldb.num-files-at-level+1", invalid + "leveldb.num-files-at-level+1", false},
      {"leveldb.num-files-at-level18446744073709551617",
       invalid + "leveldb.num-files-at-level18446744073709551617", false},
      {"stats", unknown + "stats", false},
      {"leveldb.nosuch", unknown + "leveldb.nosuch", false},
      {"leveldb.stats2", unknown + "leveldb.stats2", false},
      {"leveldb.alivesnaps", "0", true},
      {"leveldb.aliveiters", "0", true},
      {"leveldb.openedtables", "0", true},
      {"leveldb.cachedblock", "0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [v, err] = m.db->GetProperty(c.name);
    if (c.ok) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(v, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  auto it = m.db->NewIterator();
  auto [snap, serr] = m.db->GetSnapshot();
  EXPECT_EQ(m.db->GetProperty("leveldb.aliveiters").value, "1");
  EXPECT_EQ(m.db->GetProperty("leveldb.alivesnaps").value, "1");
  EXPECT_FALSE(m.db->GetProperty("leveldb.blockpool").value.empty());
  it->Release();
  snap->Release();

  opt::Options noCache;
  noCache.DisableBlockCache = true;
  memDatabase m2;
  m2.o = noCache;
  ASSERT_FALSE(m2.open());
  EXPECT_EQ(m2.db->GetProperty("leveldb.cachedblock").value, "<nil>");

  ASSERT_FALSE(m.db->Close());
  EXPECT_EQ(m.db->GetProperty("leveldb.stats").err, ErrClosed());
  EXPECT_EQ(m.db->SizeOf({util::Range{}}).err, ErrClosed());
  m.db.reset();
}

// The statistics table or the table list is misformatted, lists empty levels, or misses the
// work of a flush or a compaction.
TEST(DBProperty, StatsAndTables) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  const std::string header =
      "Compactions\n"
      " Level |   Tables   |    Size(MB)   |    Time(sec)  |    Read(MB)   |   Write(MB)\n"
      "-------+------------+---------------+---------------+---------------+---------------\n";
  EXPECT_EQ(m.db->GetProperty("leveldb.stats").value, header);
  EXPECT_EQ(m.db->GetProperty("leveldb.sstables").value,
            "--- level 0 ---\n--- level 1 ---\n--- level 2 ---\n--- level 3 ---\n"
            "--- level 4 ---\n--- level 5 ---\n--- level 6 ---\n");

  ASSERT_FALSE(m.db->Put("a", "1"));
  ASSERT_FALSE(m.db->Put("b", "2"));
  flushMem(m.db.get());  // level 2
  version* v = dbTestPeer::core(m.db)->sess()->version();
  ASSERT_EQ(v->tables[2].size(), 1u);
  tFilePtr t = v->tables[2][0];
  v->release();

  std::string stats = m.db->GetProperty("leveldb.stats").value;
  ASSERT_EQ(stats.compare(0, header.size(), header), 0) << stats;
  std::string row = stats.substr(header.size());
  int level = -1, tables = -1;
  double size, secs, read, write;
  ASSERT_EQ(std::sscanf(row.c_str(), " %d | %d | %lf | %lf | %lf | %lf\n", &level, &tables, &size,
                        &secs, &read, &write),
            6)
      << row;
  EXPECT_EQ(level, 2);
  EXPECT_EQ(tables, 1);
  EXPECT_NEAR(size, t->size / 1048576.0, 1e-5);
  EXPECT_GT(secs, 0);
  EXPECT_EQ(read, 0);
  EXPECT_NEAR(write, t->size / 1048576.0, 1e-5);
  EXPECT_EQ(row, util::Sprintf(" %3d   | %10d | %13.5f | %13.5f | %13.5f | %13.5f\n", 2, 1,
                               t->size / 1048576.0, secs, 0.0, t->size / 1048576.0));
  EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1) << "one row per busy level";

  std::string sst = m.db->GetProperty("leveldb.sstables").value;
  EXPECT_EQ(sst, util::Sprintf("--- level 0 ---\n--- level 1 ---\n--- level 2 ---\n"
                               "%llu:%llu[\"a,v1\" .. \"b,v2\"]\n"
                               "--- level 3 ---\n--- level 4 ---\n--- level 5 ---\n"
                               "--- level 6 ---\n",
                               static_cast<unsigned long long>(t->num()),
                               static_cast<unsigned long long>(t->size)))
      << sst << "\nimin: " << t->imin.String();
  EXPECT_EQ(m.db->GetProperty("leveldb.num-files-at-level2").value, "1");
}

// Size estimates ignore absent bounds, do not grow with the range, or go negative for an
// inverted one.
TEST(DBProperty, SizeOf) {
  memDatabase m;
  m.o.CompactionTableSize = 16 << 10;
  ASSERT_FALSE(m.open());
  {
    auto [sz, err] = m.db->SizeOf({util::Range{}, util::Range{"a", "z"}});
    ASSERT_FALSE(err);
    EXPECT_EQ(sz, (Sizes{{0, 0}})) << "an empty database";
  }
  std::mt19937 rng(1);
  for (int i = 0; i < 4000; i++) {
    std::string val(100, ' ');
    for (char& c : val) c = static_cast<char>('a' + rng() % 26);
    ASSERT_FALSE(m.db->Put(key(i), val));
  }
  flushMem(m.db.get());
  ASSERT_FALSE(compactLevel(m.db.get(), 2));  // many tables at level 3
  uint64_t total = 0;
  version* v = dbTestPeer::core(m.db)->sess()->version();
  for (const tFiles& tf : v->tables) total += tFilesSize(tf);
  v->release();
  ASSERT_GT(total, 100000u);

  auto sizeOf = [&](util::Range r) {
    auto [sz, err] = m.db->SizeOf({r});
    EXPECT_FALSE(err) << err.Text();
    return sz.empty() ? 0 : sz[0];
  };
  EXPECT_EQ(sizeOf(util::Range{}), total);
  EXPECT_EQ(sizeOf(util::Range{std::nullopt, "zzz"}), sizeOf(util::Range{"", "zzz"}));
  EXPECT_NEAR(static_cast<double>(sizeOf(util::Range{key(0), std::nullopt})),
              static_cast<double>(total), total * 0.05);
  uint64_t prev = 0;
  for (int limit = 500; limit <= 4000; limit += 500) {
    uint64_t s = sizeOf(util::Range{key(0), key(limit)});
    EXPECT_GE(s, prev) << limit;
    prev = s;
  }
  EXPECT_GT(prev, total / 2);
  uint64_t half = sizeOf(util::Range{key(0), key(2000)});
  EXPECT_NEAR(static_cast<double>(half), total / 2.0, total * 0.15);
  EXPECT_EQ(sizeOf(util::Range{key(3000), key(1000)}), 0u);
  auto [sz, err] =
      m.db->SizeOf({util::Range{key(0), key(2000)}, util::Range{key(2000), key(4000)}});
  ASSERT_FALSE(err);
  EXPECT_NEAR(static_cast<double>(sz.Sum()), static_cast<double>(total), total * 0.05);
}

// An empty memory table is written as a table, or its journal is kept.
TEST(DBCompaction, EmptyMemoryTableIsSkipped) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->CompactRange(util::Range{}));  // rotates the empty memory table
  std::string log = m.infoLog();
  EXPECT_EQ(dbtest::countLines(log, "mem@flush N·0 S·0B"), 1) << log;
  EXPECT_EQ(dbtest::countLines(log, "mem@flush skipping"), 1) << log;
  EXPECT_EQ(dbtest::countLines(log, "mem@flush created"), 0) << log;
  EXPECT_EQ(m.namesWithSuffix(".log").size(), 1u);
  EXPECT_TRUE(m.namesWithSuffix(".ldb").empty());
}

// Close while a rotation's idle request waits for a flush that waits for the table
// compaction: when the flush gives up and the request is answered with success, the writer
// creates a new memory table while the frozen one is still there ("still has frozen mem").
// The table compaction is held in a pause by the test, a memory table is frozen, and an idle
// request is in the flush task's hands when Close comes: its answer must be ErrClosed.
TEST(DBCompaction, CloseWhileFlushWaitsForPause) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("a", "1"));

  auto resumeC = std::make_shared<util::Chan<util::Token>>(0);
  ASSERT_TRUE(
      compactorTestPeer::pauseTable(m.db.get(), resumeC));  // the table compaction now waits for us

  // Freezes the table without waking the flush task.
  writerTestPeer::rotation r = writerTestPeer::freezeQuietly(m.db.get());
  ASSERT_TRUE(r.locked);
  ASSERT_FALSE(r.err) << r.err.Text();

  auto ackC = std::make_shared<util::Chan<Error>>(0);
  cCmd cmd;
  cmd.kind = cCmd::cIdle;
  cmd.ackC = ackC;
  ASSERT_TRUE(compactorTestPeer::sendFlushCommand(
      m.db.get(), std::move(cmd)));  // taken: the flush now waits for the pause
  ASSERT_TRUE(waitFor([&] { return dbtest::countLines(m.infoLog(), "mem@flush N·1") == 1; }));

  std::thread closer([&] { (void)m.db->Close(); });
  std::optional<Error> reply = ackC->Recv();
  closer.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, ErrClosed()) << "the idle request was answered as if the flush were done";
  m.db.reset();
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  EXPECT_EQ(m.db->Get("a").value, "1");
}

// A rotation's wake-up for the flush task is lost when the task is still busy answering an
// earlier request; the frozen table then waits for the next rotation, and every writer behind
// it. The test keeps the task busy with an idle request whose answer it does not take yet,
// freezes a table and wakes the task: the table must be written once the task is free.
TEST(DBCompaction, WakeUpWhileBusyIsNotLost) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  dbCore* c = dbTestPeer::core(m.db);
  ASSERT_FALSE(m.db->Put("a", "1"));

  auto ackC = std::make_shared<util::Chan<Error>>(0);
  cCmd cmd;
  cmd.kind = cCmd::cIdle;
  cmd.ackC = ackC;
  ASSERT_TRUE(compactorTestPeer::sendFlushCommand(
      m.db.get(), std::move(cmd)));  // the task now waits to answer us

  writerTestPeer::rotation r = writerTestPeer::freezeQuietly(m.db.get());
  ASSERT_TRUE(r.locked);
  ASSERT_FALSE(r.err) << r.err.Text();
  c->compactions().kickFlush();  // finds the task busy

  std::optional<Error> reply = ackC->Recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(*reply);
  EXPECT_TRUE(waitFor([&] { return !c->mems().hasFrozenMem(); }, 3000ms))
      << "the frozen table waits for another request";
  EXPECT_EQ(m.db->Get("a").value, "1");
}

// A trivial move rewrites the table, loses it, or keeps it at both levels: with flushes going
// to level 0 and a level-0 trigger of one table, the one table moves to level 1 under the same
// file number, and its data stays readable.
TEST(DBCompaction, TrivialMoveKeepsTheFile) {
  memDatabase m;
  m.o.MaxMemCompationLevel = -1;  // every flush goes to level 0
  m.o.CompactionL0Trigger = 1;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("a", "1"));
  ASSERT_FALSE(m.db->Put("b", "2"));
  flushMem(m.db.get());
  ASSERT_TRUE(waitFor([&] { return dbtest::tablesAt(m.db.get(), 1) == 1; })) << m.infoLog();
  std::string log = m.infoLog();
  version* v = dbTestPeer::core(m.db)->sess()->version();
  uint64_t num = v->tables[1][0]->num();
  EXPECT_EQ(v->tables[0].size(), 0u);
  v->release();
  EXPECT_EQ(dbtest::countLines(log, util::Sprintf("table@move L0@%llu -> L1",
                                                  static_cast<unsigned long long>(num))),
            1)
      << log;
  EXPECT_EQ(dbtest::countLines(log, "table@build"), 0) << "the table was rewritten";
  EXPECT_EQ(tableFiles(m), (std::set<uint64_t>{num}));
  EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"a", "1"}, {"b", "2"}}));
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open());
  EXPECT_EQ(dbtest::tablesAt(m.db.get(), 1), 1);
  EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"a", "1"}, {"b", "2"}}));
}

// Level sizing that makes every level-0 compaction of random keys rewrite all of a level 1 many
// times its input: the default budgets, write buffer and table size scaled down together by
// 64, and random keys, so that every level-0 table overlaps the whole of level 1. The bytes of
// level 1 that the level-0 compactions read must stay proportional to the level-0 bytes they
// merge in.
TEST(DBCompaction, LevelZeroCompactionReadsLevelOneInProportion) {
  constexpr int kShrink = 64;
  memDatabase m;
  m.o.WriteBuffer = opt::DefaultWriteBuffer / kShrink;
  m.o.CompactionTableSize = opt::DefaultCompactionTableSize / kShrink;
  m.o.CompactionTotalSize = opt::DefaultCompactionTotalSize / kShrink;
  ASSERT_FALSE(m.open());
  std::mt19937 rng(18);
  std::string value(100, ' ');
  for (int i = 0; i < 80000; i++) {
    for (char& ch : value) ch = static_cast<char>('a' + rng() % 26);
    ASSERT_FALSE(m.db->Put(key(static_cast<int>(rng() % 1000000)), value));
  }
  ASSERT_FALSE(dbTestPeer::core(m.db)->compactions().waitTableIdle());
  compactor& cp = dbTestPeer::core(m.db)->compactions();
  // Flushes into level 0 are its writes; a level-0 compaction adds the bytes of both of its
  // input levels to the reads of level 1.
  const uint64_t flushed = cp.stats(0).write;
  const uint64_t read1 = cp.stats(1).read;
  ASSERT_GT(flushed, 4u << 20) << m.infoLog();
  EXPECT_LT(read1, 3 * flushed) << "level 1 read " << read1 << " bytes for " << flushed
                                << " bytes flushed into level 0";
  expectLevelsSorted(m.db.get());
}

}  // namespace
}  // namespace leveldb
