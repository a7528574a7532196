// Fault sweeps over whole-database workloads: the N-th create, write, sync, rename, removal or
// directory sync of a run fails, for N = 1, 2, 3, ... until a run injects nothing; each time
// the database must reopen without faults and hold what its writers were told.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/db/db_testutil.h"
#include "leveldb/db/history_testutil.h"
#include "testutil/forwarding_fs.h"

namespace leveldb {
namespace {

using dbhist::Durability;
using dbhist::History;
using dbhist::KV;

// Knobs of one workload run.
struct workloadOpts {
  int writes = 90;        // writes after the faulted open
  int keySpace = 40;      // keys k000..k039
  int syncEvery = 3;      // about one write in three is synced
  bool existing = false;  // a database with a journal to replay exists before the faults
  int bigEvery = 0;       // one write in bigEvery has values of 10-70 KiB
};

opt::Options smallOptions() {
  opt::Options o;
  o.WriteBuffer = 4 << 10;  // a rotation every few dozen writes
  o.CompactionTableSize = 4 << 10;
  o.CompactionL0Trigger = 2;  // table compactions run during the workload too
  o.DisableCompactionBackoff = true;
  return o;
}

// Writes without faults and leaves the journal unflushed (the next open replays it).
void prepareExisting(const std::shared_ptr<storage::Fs>& fs, History& h, std::mt19937_64& rng) {
  auto [st, err] = storage::OpenFs("/db", fs);
  ASSERT_FALSE(err) << err.Text();
  opt::Options o = smallOptions();
  o.WriteBuffer = 1 << 20;  // everything stays in the journal
  auto [db, oerr] = Open(st.get(), &o);
  ASSERT_FALSE(oerr) << oerr.Text();
  for (int i = 0; i < 30; i++) {
    ASSERT_FALSE(dbhist::randomWrite(db.get(), h, rng, 40, 1));
  }
  ASSERT_FALSE(db->Close());
  ASSERT_FALSE(st->Close());
}

// Open, writes with rotations and compactions (also CompactRange), close; every result goes into
// the history. Errors are expected here (that is the point); nothing may hang or crash. Returns
// whether the database was opened.
bool runWorkload(const std::shared_ptr<storage::Fs>& fs, History& h, std::mt19937_64& rng,
                 const workloadOpts& w) {
  auto [st, err] = storage::OpenFs("/db", fs);
  if (err) return false;
  opt::Options o = smallOptions();
  auto [db, oerr] = Open(st.get(), &o);
  if (!oerr) {
    for (int i = 0; i < w.writes; i++) {
      (void)dbhist::randomWrite(db.get(), h, rng, w.keySpace, w.syncEvery, w.bigEvery);
      if (i % 30 == 29) (void)db->CompactRange(util::Range{});
    }
    (void)db->Close();
  }
  // A file left open by a failed path (a writer or reader nobody closes) shows here.
  Error cerr = st->Close();
  EXPECT_TRUE(!cerr || cerr.Text().find("still open") == std::string::npos) << cerr.Text();
  return !oerr;
}

// Opens the database of fs without faults and checks it against the history: it opens, shows
// an allowed state (scan and point reads agree), no sequence number is used twice, and it
// takes a new write that survives one more reopen.
// `neverCreated`: the creation of the database failed, so a power cut may leave a manifest
// without CURRENT; such a directory is refused as corrupted (never taken for an empty one),
// which is accepted here.
void verifyRecovered(const std::shared_ptr<testutil::MemFs>& fs, const History& h, Durability d,
                     bool neverCreated = false) {
  fs->ClearFaults();
  dbtest::memDatabase m;
  m.fs = fs;
  m.o = smallOptions();
  Error err = m.open();
  if (err && neverCreated && errors::IsCorrupted(err) && h.size() == 0 &&
      !fs->Exists("/db/CURRENT")) {
    return;
  }
  ASSERT_FALSE(err) << "reopen failed: " << err.Text() << "\n" << m.infoLog();
  auto [got, serr] = dbhist::scanAll(m.db.get());
  ASSERT_FALSE(serr) << serr.Text();
  std::string problem = h.check(got, d);
  ASSERT_TRUE(problem.empty()) << problem << "\n" << m.infoLog();
  for (int i = 0; i < 40; i++) {
    std::string k = util::Sprintf("k%03d", i);
    auto r = m.db->Get(k);
    if (got.count(k)) {
      EXPECT_EQ(r.value, got[k]) << k;
    } else {
      EXPECT_EQ(r.err, errors::ErrNotFound()) << k;
    }
  }
  dbtest::expectUniqueSeqs(m.db.get());
  for (const dbtest::rawRec& r : dbtest::rawRecords(m.db.get())) {
    ASSERT_LE(r.seq, dbTestPeer::core(m.db)->getSeq())
        << "a record above the database's sequence: the "
           "next write would reuse its number";
  }
  opt::WriteOptions wo;
  wo.Sync = true;
  ASSERT_FALSE(m.db->Put("zz-after", "x", &wo));
  got["zz-after"] = "x";
  ASSERT_FALSE(m.close());
  ASSERT_FALSE(m.open()) << m.infoLog();
  auto [again, aerr] = dbhist::scanAll(m.db.get());
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(again, got) << "a second reopen changed the data";
}

struct sweepCase {
  const char* name;
  testutil::Op op;
  bool sticky;  // from the N-th operation on, every one fails (a dying disk)
};

const sweepCase kSweepCases[] = {
    {"create", testutil::Op::kCreate, false},
    {"write", testutil::Op::kWrite, false},
    {"sync", testutil::Op::kSync, false},
    {"rename", testutil::Op::kRename, false},
    {"remove", testutil::Op::kRemove, false},
    {"syncdir", testutil::Op::kSyncDir, false},
    {"create*", testutil::Op::kCreate, true},
    {"write*", testutil::Op::kWrite, true},
    {"sync*", testutil::Op::kSync, true},
    {"rename*", testutil::Op::kRename, true},
    // Reads: a failed journal read during recovery must fail the open, never end the replay
    // early (the journal would then be removed with the rest of its writes).
    {"open", testutil::Op::kOpen, false},
    {"read", testutil::Op::kRead, false},
    {"list", testutil::Op::kList, false},
};

// One sweep: for N = 1, 2, ... fail the N-th operation of the case's kind during the workload
// and verify the recovered database twice: as the files stand (every acknowledged write is
// there) and after a power cut at the end (every acknowledged synced write is there).
void sweep(const sweepCase& c, const workloadOpts& w, uint64_t seed, dbhist::Watchdog& dog) {
  // Every N for single faults; sticky faults (a run's useful work ends at N) every second N.
  // Sanitizer builds take every fifth N (every tenth sticky) unless soaking.
  int stride = (dbtest::kScale > 1 ? 5 : 1) * (c.sticky ? 2 : 1);
  if (dbhist::soak()) stride = 1;
  int runs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int n = 1; n < 100000; n += stride) {
    std::string label =
        util::Sprintf("%s #%d seed %llu%s", c.name, n, static_cast<unsigned long long>(seed),
                      w.existing ? " existing" : " fresh");
    SCOPED_TRACE(label);
    dog.step(label);
    auto fs = std::make_shared<testutil::MemFs>(seed);
    std::mt19937_64 rng(seed);
    History h;
    if (w.existing) {
      prepareExisting(fs, h, rng);
      if (testing::Test::HasFatalFailure()) return;
    }
    fs->FailNth(c.op, n, "", c.sticky);
    bool opened = runWorkload(fs, h, rng, w);
    int injected = fs->FaultsInjected();
    fs->ClearFaults();
    auto afterCut = std::make_shared<testutil::MemFs>(seed + n);
    afterCut->Restore(fs->DurableFiles());
    verifyRecovered(fs, h, Durability::kAcked);
    if (testing::Test::HasFatalFailure()) return;
    {
      SCOPED_TRACE("after a power cut at the end");
      verifyRecovered(afterCut, h, Durability::kSynced, !opened && !w.existing);
    }
    if (testing::Test::HasFatalFailure()) return;
    runs++;
    if (injected == 0) break;
  }
  std::printf("sweep %s (%s): %d runs, %lld ms\n", c.name, w.existing ? "existing" : "fresh", runs,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  EXPECT_GT(runs, 1) << c.name << ": the workload never reached the operation";
}

// A failed file operation anywhere in the life of a new database (creation, journal writes,
// rotations, flushes, compactions, manifest switches, close) loses acknowledged writes,
// brings back overwritten values, reuses sequence numbers or leaves a database that no
// longer opens.
TEST(DBFault, SweepFreshDatabase) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  for (uint64_t seed : dbhist::seeds({11})) {
    for (const sweepCase& c : kSweepCases) {
      workloadOpts w;
      sweep(c, w, seed, dog);
      if (HasFatalFailure()) return;
    }
  }
}

// The same sweep when the faulted open must first replay a journal into a table, commit it
// and remove the journal: a fault there must neither lose the replayed writes nor replay
// them twice over newer ones.
TEST(DBFault, SweepWithRecovery) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  for (uint64_t seed : dbhist::seeds({23})) {
    for (const sweepCase& c : kSweepCases) {
      workloadOpts w;
      w.existing = true;
      w.writes = 40;
      sweep(c, w, seed, dog);
      if (HasFatalFailure()) return;
    }
  }
}

// ---- Concurrent writers ----

// Group commit under faults: one writer's batch carries others' batches, so a failed journal
// write or sync must reach exactly the writers whose batches it held, and a success only
// writers whose batches are durable. Four writers (own keys each) write synced and unsynced
// batches while the N-th journal write, sync or creation fails; each writer's history is then
// checked as the files stand and after a power cut.
TEST(DBFault, ConcurrentWritersUnderFaults) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  struct Case {
    const char* name;
    testutil::Op op;
    const char* part;
  } cases[] = {{"journal write", testutil::Op::kWrite, ".log"},
               {"journal sync", testutil::Op::kSync, ".log"},
               {"create", testutil::Op::kCreate, ""}};
  const int writers = 4, perWriter = 25;
  const int stride = dbtest::kScale > 1 && !dbhist::soak() ? 4 : 1;
  for (uint64_t seed : dbhist::seeds({31})) {
    for (const Case& c : cases) {
      int runs = 0;
      for (int n = 1; n < 100000; n += stride) {
        std::string label =
            util::Sprintf("%s #%d, seed %llu", c.name, n, static_cast<unsigned long long>(seed));
        SCOPED_TRACE(label);
        dog.step(label);
        auto fs = std::make_shared<testutil::MemFs>(seed + n);
        std::vector<History> hist(writers);
        {
          auto [st, err] = storage::OpenFs("/db", fs);
          ASSERT_FALSE(err) << err.Text();
          opt::Options o = smallOptions();
          auto [opened, oerr] = Open(st.get(), &o);
          ASSERT_FALSE(oerr) << oerr.Text();
          // A plain variable: clang before 16 cannot capture a structured binding in a lambda.
          auto& db = opened;
          fs->FailNth(c.op, n, c.part);
          std::vector<std::thread> ts;
          for (int t = 0; t < writers; t++) {
            ts.emplace_back([&, t] {
              std::mt19937_64 rng(seed * 13 + t);
              std::string prefix = util::Sprintf("w%d-", t);
              for (int i = 0; i < perWriter; i++) {
                dbhist::PlannedWrite pw = dbhist::planWrite(rng, i, 12, 2, prefix);
                int w = hist[t].add(pw);
                hist[t].done(w, !dbhist::applyWrite(db.get(), pw));
              }
            });
          }
          for (auto& t : ts) t.join();
          (void)db->Close();
          Error cerr = st->Close();
          EXPECT_TRUE(!cerr || cerr.Text().find("still open") == std::string::npos) << cerr.Text();
        }
        int injected = fs->FaultsInjected();
        fs->ClearFaults();
        auto afterCut = std::make_shared<testutil::MemFs>(seed + n);
        afterCut->Restore(fs->DurableFiles());
        for (int pass = 0; pass < 2; pass++) {
          SCOPED_TRACE(pass ? "after a power cut at the end" : "as the files stand");
          dbtest::memDatabase m;
          m.fs = pass ? afterCut : fs;
          m.o = smallOptions();
          Error err = m.open();
          ASSERT_FALSE(err) << err.Text() << "\n" << m.infoLog();
          auto [got, serr] = dbhist::scanAll(m.db.get());
          ASSERT_FALSE(serr) << serr.Text();
          for (int t = 0; t < writers; t++) {
            std::string problem = hist[t].check(dbhist::withPrefix(got, util::Sprintf("w%d-", t)),
                                                pass ? Durability::kSynced : Durability::kAcked);
            ASSERT_TRUE(problem.empty()) << "writer " << t << ": " << problem;
          }
          dbtest::expectUniqueSeqs(m.db.get());
          ASSERT_FALSE(m.close());
        }
        runs++;
        if (injected == 0) break;
      }
      EXPECT_GT(runs, 1) << c.name;
    }
  }
}

// ---- One fault, one batch ----

// One failed journal write or sync failed every later write with the same stale error until
// reopen. Now the failed batch's writer gets the error, the journal is retired, later writes
// succeed on a fresh journal, and once the retired journal's memory table is in a table the
// failed batch is gone for good (also after a reopen and after a power cut).
TEST(DBFault, OneJournalFaultCostsOneBatch) {
  struct Case {
    const char* name;
    testutil::Op op;
    size_t valueSize;  // 200 KiB: the journal-writer task writes the batch
  } cases[] = {{"journal write fails", testutil::Op::kWrite, 1},
               {"journal sync fails", testutil::Op::kSync, 1},
               {"large batch, journal write fails", testutil::Op::kWrite, 200 << 10},
               {"large batch, journal sync fails", testutil::Op::kSync, 200 << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbtest::memDatabase m;
    ASSERT_FALSE(m.open());
    DB* db = m.db.get();
    opt::WriteOptions sync;
    sync.Sync = true;
    KV model;
    for (int i = 0; i < 10; i++) {
      std::string k = util::Sprintf("before%02d", i);
      ASSERT_FALSE(db->Put(k, "v", i % 3 == 0 ? &sync : nullptr));
      model[k] = "v";
    }
    m.fs->FailNth(c.op, 1, ".log");
    Error err = db->Put("failed", std::string(c.valueSize, 'x'), &sync);
    ASSERT_TRUE(err);
    EXPECT_EQ(m.fs->FaultsInjected(), 1);
    for (int i = 0; i < 50; i++) {
      std::string k = util::Sprintf("after%02d", i);
      Error e = db->Put(k, "v", i % 5 == 0 ? &sync : nullptr);
      ASSERT_FALSE(e) << k << ": " << e.Text();
      model[k] = "v";
    }
    ASSERT_FALSE(dbtest::flushFrozen(db));
    EXPECT_FALSE(dbTestPeer::core(db)->mems().hasFrozenMem());
    EXPECT_EQ(db->Get("failed").err, errors::ErrNotFound());
    EXPECT_EQ(dbtest::scan(db), model);
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open()) << m.infoLog();
    EXPECT_EQ(dbtest::scan(m.db.get()), model);
    m.crash();
    ASSERT_FALSE(m.open()) << m.infoLog();
    EXPECT_EQ(dbtest::scan(m.db.get()), model);
  }
}

// ---- Short writes ----

// A file system over MemFs whose N-th write (to a file whose name contains a text) stores
// only the first part of the data and then fails, as a full disk or an I/O error in the middle
// of a write does: the journal then holds a torn record before the records written after it.
class shortWriteFs final : public testutil::ForwardingFs {
 public:
  explicit shortWriteFs(std::shared_ptr<testutil::MemFs> base) : ForwardingFs(std::move(base)) {}

  void failNth(int n, std::string part, double keep) {
    std::lock_guard l(mu_);
    remaining_ = n;
    part_ = std::move(part);
    keep_ = keep;
  }
  int injected() const {
    std::lock_guard l(mu_);
    return injected_;
  }

  Result<std::unique_ptr<storage::FsFile>> Open(const std::string& p,
                                                storage::OpenMode mode) override {
    auto [f, err] = base_->Open(p, mode);
    if (err) return {nullptr, err};
    return {std::make_unique<file>(this, std::move(f), p), {}};
  }

 private:
  class file final : public storage::FsFile {
   public:
    file(shortWriteFs* fs, std::unique_ptr<storage::FsFile> f, std::string path)
        : fs_(fs), f_(std::move(f)), path_(std::move(path)) {}
    Result<size_t> Read(char* d, size_t n) override { return f_->Read(d, n); }
    Result<size_t> ReadAt(char* d, size_t n, uint64_t off) override {
      return f_->ReadAt(d, n, off);
    }
    Result<int64_t> Seek(int64_t o, int w) override { return f_->Seek(o, w); }
    Result<size_t> Write(std::string_view data) override {
      size_t keep = fs_->shortWrite(path_, data.size());
      if (keep == data.size()) return f_->Write(data);
      auto [n, err] = f_->Write(data.substr(0, keep));
      if (err) return {n, err};
      return {n, errors::New("short write (injected)")};
    }
    Error Sync() override { return f_->Sync(); }
    Error Close() override { return f_->Close(); }

   private:
    shortWriteFs* fs_;
    std::unique_ptr<storage::FsFile> f_;
    std::string path_;
  };

  // How many bytes of a write of size n to path go through.
  size_t shortWrite(const std::string& path, size_t n) {
    std::lock_guard l(mu_);
    if (remaining_ <= 0 || path.find(part_) == std::string::npos ||
        path.find("LOG") != std::string::npos) {
      return n;
    }
    if (--remaining_ > 0) return n;
    injected_++;
    return static_cast<size_t>(static_cast<double>(n) * keep_);
  }

  mutable std::mutex mu_;
  int remaining_ = 0;
  std::string part_;
  double keep_ = 0.5;
  int injected_ = 0;
};

// A write that stores only part of a journal record and fails must not cost the writes that
// succeed after it: the torn record is skipped at recovery, every later acknowledged write is
// found, and the failed write is whole or absent. The same for table and manifest writes.
TEST(DBFault, ShortWrites) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  struct Case {
    const char* part;
    double keep;
    int bigEvery;  // large values: records that span journal blocks, torn in the middle
  } cases[] = {{".log", 0.5, 0}, {".log", 0.0, 0}, {".log", 0.97, 0},
               {".log", 0.5, 6}, {".ldb", 0.5, 0}, {"MANIFEST", 0.5, 0}};
  const int stride = dbtest::kScale > 1 && !dbhist::soak() ? 3 : 1;
  for (uint64_t seed : dbhist::seeds({5})) {
    for (const Case& c : cases) {
      int runs = 0;
      for (int n = 1; n < 100000; n += stride) {
        std::string label = util::Sprintf("short write #%d to %s keeping %.2f%s, seed %llu", n,
                                          c.part, c.keep, c.bigEvery ? " (large values)" : "",
                                          static_cast<unsigned long long>(seed));
        SCOPED_TRACE(label);
        dog.step(label);
        auto mem = std::make_shared<testutil::MemFs>(seed);
        auto fs = std::make_shared<shortWriteFs>(mem);
        std::mt19937_64 rng(seed);
        History h;
        fs->failNth(n, c.part, c.keep);
        workloadOpts w;
        w.writes = 50;
        w.bigEvery = c.bigEvery;
        runWorkload(fs, h, rng, w);
        int injected = fs->injected();
        auto afterCut = std::make_shared<testutil::MemFs>(seed + n);
        afterCut->Restore(mem->DurableFiles());
        verifyRecovered(mem, h, Durability::kAcked);
        if (HasFatalFailure()) return;
        {
          SCOPED_TRACE("after a power cut at the end");
          verifyRecovered(afterCut, h, Durability::kSynced);
        }
        if (HasFatalFailure()) return;
        runs++;
        if (injected == 0) break;
      }
      EXPECT_GT(runs, 1);
    }
  }
}

// ---- Read faults ----

// One read-fault run: the N-th open or read of a table file fails while every key is read by
// Get and Has and the whole database is scanned in both directions.
struct readRun {
  int injected = 0;
  std::string lie;  // the first wrong answer given as a right one
};

readRun readWithFault(const std::map<std::string, std::string>& image, const KV& model,
                      testutil::Op op, int n, uint64_t seed) {
  readRun out;
  dbtest::memDatabase m;
  m.fs = std::make_shared<testutil::MemFs>(seed);
  m.fs->Restore(image);
  m.o = smallOptions();
  if (Error err = m.open()) {
    out.lie = "open failed: " + err.Text();
    return out;
  }
  auto note = [&](const std::string& what) {
    if (out.lie.empty()) out.lie = what;
  };
  m.fs->FailNth(op, n, ".ldb");
  for (int i = 0; i < 130; i++) {
    std::string k = util::Sprintf("r%04d", i);
    auto it = model.find(k);
    auto [v, err] = m.db->Get(k);
    if (err == errors::ErrNotFound()) {
      if (it != model.end()) note("Get " + k + ": not found, but it is there");
    } else if (!err && (it == model.end() || v != it->second)) {
      note("Get " + k + ": wrong value");
    }
    auto [has, herr] = m.db->Has(k);
    if (!herr && has != (it != model.end())) note("Has " + k + ": wrong answer without error");
  }
  // A scan must give a prefix of the model (in its direction) and end with an error if it
  // stops early.
  for (int dir = 0; dir < 2; dir++) {
    auto it = m.db->NewIterator();
    std::vector<std::pair<std::string, std::string>> want(model.begin(), model.end());
    if (dir) std::reverse(want.begin(), want.end());
    size_t i = 0;
    for (bool ok = dir ? it->Last() : it->First(); ok; ok = dir ? it->Prev() : it->Next(), i++) {
      if (i >= want.size() || it->Key() != want[i].first || it->Value() != want[i].second) {
        note(util::Sprintf("scan %s: wrong entry at %zu (%s)", dir ? "backward" : "forward", i,
                           std::string(it->Key()).c_str()));
        break;
      }
    }
    if (i < want.size() && !it->GetError()) {
      note(util::Sprintf("scan %s stopped after %zu of %zu entries without an error",
                         dir ? "backward" : "forward", i, want.size()));
    }
    it->Release();
  }
  out.injected = m.fs->FaultsInjected();
  // Once the fault is gone every read is right again: no failure is remembered for good.
  m.fs->ClearFaults();
  auto [all, serr] = dbhist::scanAll(m.db.get());
  if (serr) note("scan after the fault: " + serr.Text());
  if (all != model) note("scan after the fault differs from the model");
  for (const auto& [k, v] : model) {
    auto r = m.db->Get(k);
    if (r.err || r.value != v) {
      note("Get " + k + " after the fault: " + (r.err ? r.err.Text() : "wrong value"));
      break;
    }
  }
  return out;
}

// A failed table open or read is taken for a missing key, ends a scan as if the data ended
// there, gives a wrong value, or is remembered after the fault is gone: fail the N-th open and
// the N-th read of a table file, for every N, while reading every key and scanning both ways.
TEST(DBFault, ReadFaultsNeverLie) {
  dbhist::Watchdog dog(std::chrono::seconds(60));
  const uint64_t seed = 17;
  // A database with tables on two levels and a cold cache (reopened).
  std::map<std::string, std::string> image;
  KV model;
  {
    dbtest::memDatabase m;
    m.o = smallOptions();
    ASSERT_FALSE(m.open());
    for (int i = 0; i < 120; i++) {
      std::string k = util::Sprintf("r%04d", i),
                  v = util::Sprintf("%d-", i) + std::string(150, 'r');
      ASSERT_FALSE(m.db->Put(k, v));
      model[k] = v;
    }
    ASSERT_FALSE(m.db->CompactRange(util::Range{}));
    for (int i = 0; i < 120; i += 3) {
      std::string k = util::Sprintf("r%04d", i),
                  v = util::Sprintf("new%d-", i) + std::string(150, 'n');
      ASSERT_FALSE(m.db->Put(k, v));
      model[k] = v;
      ASSERT_FALSE(m.db->Delete(util::Sprintf("r%04d", i + 1)));
      model.erase(util::Sprintf("r%04d", i + 1));
    }
    ASSERT_FALSE(m.close());
    image = m.fs->Files();
  }
  const testutil::Op ops[] = {testutil::Op::kOpen, testutil::Op::kRead};
  for (testutil::Op op : ops) {
    // The number of operations of the kind a faultless run does, to size the stride.
    readRun dry = readWithFault(image, model, op, 1 << 30, seed);
    ASSERT_TRUE(dry.lie.empty()) << dry.lie;
    int runs = 0;
    for (int n = 1; n < 100000; n++) {
      std::string label = util::Sprintf("%s #%d", testutil::OpName(op), n);
      SCOPED_TRACE(label);
      dog.step(label);
      readRun r = readWithFault(image, model, op, n, seed);
      ASSERT_TRUE(r.lie.empty()) << r.lie;
      runs++;
      if (r.injected == 0) break;
      if (dbtest::kScale > 1 && !dbhist::soak()) n += 4;
    }
    std::printf("read faults, %s: %d runs\n", testutil::OpName(op), runs);
    EXPECT_GT(runs, 1) << testutil::OpName(op) << " never reached";
  }
}

}  // namespace
}  // namespace leveldb
