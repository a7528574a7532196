#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/session_testenv.h"

namespace leveldb {
namespace {

using testenv::Count;
using testenv::Env;
using testenv::IK;
using testutil::Op;

std::string Journal(const std::vector<std::string>& recs) {
  storage::StringWriter sink;
  journal::Writer w(&sink);
  for (const auto& r : recs) EXPECT_FALSE(w.WriteRecord(r));
  EXPECT_FALSE(w.Flush());
  return sink.str();
}

std::string Enc(const sessionRecord& r) {
  std::string s;
  r.encodeTo(&s);
  return s;
}

sessionRecord Full(uint64_t journal, uint64_t next, uint64_t seq,
                   const char* cmp = "leveldb.BytewiseComparator") {
  sessionRecord r(7);
  r.setComparer(cmp);
  r.setJournalNum(journal);
  r.setNextFileNum(next);
  r.setSeqNum(seq);
  return r;
}

sessionRecord Add(int level, uint64_t num) {
  sessionRecord r(7);
  r.addTable(level, num, 1000, IK("a" + std::to_string(num)), IK("b" + std::to_string(num)));
  return r;
}

std::string ManifestName(uint64_t n) {
  return util::Sprintf("MANIFEST-%06llu", (unsigned long long)n);
}

void PutManifest(Env& env, uint64_t num, const std::string& bytes) {
  env.fs->Put("/db/" + ManifestName(num), bytes);
  env.fs->Put("/db/CURRENT", ManifestName(num) + "\n");
}

// The state a session holds: (level, number) of every table, and its numbers.
struct State {
  std::set<std::pair<int, uint64_t>> tables;
  uint64_t journal = 0, seq = 0;
  friend bool operator==(const State&, const State&) = default;
};

State Of(session* s) {
  State st;
  version* v = s->version();
  for (size_t l = 0; l < v->tables.size(); l++) {
    for (const auto& t : v->tables[l]) st.tables.insert({static_cast<int>(l), t->num()});
  }
  v->release();
  st.journal = s->journalNum();
  st.seq = s->seqNum();
  return st;
}

// The records of a manifest file's content.
std::vector<sessionRecord> Records(const std::string& bytes) {
  std::vector<sessionRecord> out;
  storage::StringReader src(bytes);
  journal::Reader jr(&src, nullptr, true, true);
  for (;;) {
    auto [sr, err] = jr.Next();
    if (err) break;
    sessionRecord r(7);
    EXPECT_FALSE(r.decode(sr));
    out.push_back(std::move(r));
  }
  return out;
}

const ErrManifestCorrupted* Detail(const Error& err) {
  auto* c = errors::As<errors::ErrCorrupted>(err);
  return c ? errors::As<ErrManifestCorrupted>(c->Err()) : nullptr;
}

// Catches a wrong first manifest of a new database.
TEST(Session, CreateWritesTheFirstManifest) {
  Env env;
  ASSERT_FALSE(env.Open());
  Error err = env.s->recover();
  ASSERT_TRUE(storage::IsNotExist(err)) << err.Text();
  ASSERT_FALSE(env.s->create());
  EXPECT_EQ(env.fs->Contents("/db/CURRENT"), "MANIFEST-000000\n");
  auto recs = Records(env.fs->Contents("/db/MANIFEST-000000"));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].comparer, "leveldb.BytewiseComparator");
  EXPECT_EQ(recs[0].nextFileNum, 1u);
  EXPECT_TRUE(recs[0].has(tagJournalNum));
  EXPECT_EQ(recs[0].journalNum, 0u);
  EXPECT_TRUE(recs[0].has(tagSeqNum));
  EXPECT_NE(env.Log().find("log@legend F·NumFile S·FileSize N·Entry"), std::string::npos);
}

// Catches a recovered session that appends to the old manifest or keeps it: the first commit
// writes a fresh manifest listing every table, switches CURRENT and removes the old one.
TEST(Session, FirstCommitAfterRecoverSwitchesManifest) {
  Env env;
  PutManifest(env, 5, Journal({Enc(Full(3, 10, 50)), Enc(Add(1, 7)), Enc(Add(2, 8))}));
  ASSERT_FALSE(env.Open());
  ASSERT_FALSE(env.s->recover());
  sessionRecord r = Add(0, 9);
  r.setJournalNum(4);
  ASSERT_FALSE(env.s->commit(&r));
  uint64_t m = env.s->manifestFile()->Num();
  EXPECT_EQ(m, 10u);
  EXPECT_EQ(env.fs->Contents("/db/CURRENT"), ManifestName(m) + "\n");
  EXPECT_FALSE(env.Exists(ManifestName(5)));
  auto recs = Records(env.fs->Contents("/db/" + ManifestName(m)));
  ASSERT_EQ(recs.size(), 1u);
  std::set<uint64_t> nums;
  for (const auto& a : recs[0].addedTables) nums.insert(a.num);
  EXPECT_EQ(nums, (std::set<uint64_t>{7, 8, 9}));
  EXPECT_EQ(recs[0].journalNum, 4u);
  EXPECT_EQ(recs[0].seqNum, 50u);

  // A second commit appends one record.
  sessionRecord r2 = Add(0, 11);
  ASSERT_FALSE(env.s->commit(&r2));
  EXPECT_EQ(Records(env.fs->Contents("/db/" + ManifestName(m))).size(), 2u);
  State want = Of(env.s.get());
  env.Close();
  ASSERT_FALSE(env.OpenDB());
  EXPECT_EQ(Of(env.s.get()), want);
}

// Catches single values that do not accumulate over records, or a missing field check.
TEST(Session, RecoveryAccumulatesAcrossRecords) {
  Env env;
  sessionRecord a(7);
  a.setComparer("leveldb.BytewiseComparator");
  a.setSeqNum(50);
  sessionRecord b(7);
  b.setNextFileNum(12);
  b.setJournalNum(3);
  sessionRecord c = Add(1, 7);
  c.setJournalNum(4);  // the last value wins
  c.addCompPtr(1, IK("m", 3));
  PutManifest(env, 2, Journal({Enc(a), Enc(b), Enc(c)}));
  ASSERT_FALSE(env.Open());
  ASSERT_FALSE(env.s->recover());
  EXPECT_EQ(env.s->journalNum(), 4u);
  EXPECT_EQ(env.s->seqNum(), 50u);
  EXPECT_EQ(env.s->nextFileNum(), 12u);
  EXPECT_EQ(env.s->compPtr(1), IK("m", 3));
  EXPECT_EQ(Of(env.s.get()).tables, (std::set<std::pair<int, uint64_t>>{{1, 7}}));
  EXPECT_FALSE(env.s->recoverLossy());
}

// Catches a recovery that accepts a manifest lacking a field, or names the wrong one.
TEST(Session, RecoveryFieldChecks) {
  struct Case {
    const char* name;
    sessionRecord rec;
    const char* field;
    std::string reason;
  };
  sessionRecord noCmp(7);
  noCmp.setJournalNum(1);
  noCmp.setNextFileNum(2);
  noCmp.setSeqNum(3);
  sessionRecord noNext(7), noJournal(7), noSeq(7);
  noNext.setComparer("leveldb.BytewiseComparator");
  noNext.setJournalNum(1);
  noNext.setSeqNum(1);
  noJournal.setComparer("leveldb.BytewiseComparator");
  noJournal.setNextFileNum(2);
  noJournal.setSeqNum(1);
  noSeq.setComparer("leveldb.BytewiseComparator");
  noSeq.setNextFileNum(2);
  noSeq.setJournalNum(1);
  Case cases[] = {
      {"no comparer", noCmp, "comparer", "missing"},
      {"other comparer", Full(1, 2, 3, "other.cmp"), "comparer",
       "mismatch: want 'leveldb.BytewiseComparator', got 'other.cmp'"},
      {"no next file number", noNext, "next-file-num", "missing"},
      {"no journal number", noJournal, "journal-file-num", "missing"},
      {"no sequence number", noSeq, "seq-num", "missing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    PutManifest(env, 4, Journal({Enc(c.rec)}));
    ASSERT_FALSE(env.Open());
    Error err = env.s->recover();
    ASSERT_TRUE(errors::IsCorrupted(err));
    ASSERT_NE(Detail(err), nullptr) << err.Text();
    EXPECT_EQ(Detail(err)->Field, c.field);
    EXPECT_EQ(Detail(err)->Reason, c.reason);
    EXPECT_NE(err.Text().find("[file=MANIFEST-000004]"), std::string::npos) << err.Text();
  }
}

// Catches a directory with database files but no pointer being taken for an empty one (the
// open would then create a new, empty database over the old files).
TEST(Session, MissingCurrent) {
  {
    Env env;
    env.fs->Put("/db/000003.log", "x");
    ASSERT_FALSE(env.Open());
    Error err = env.s->recover();
    ASSERT_TRUE(errors::IsCorrupted(err));
    EXPECT_EQ(err.Text(), "file missing: CURRENT");
  }
  {
    Env env;
    ASSERT_FALSE(env.Open());
    EXPECT_TRUE(storage::IsNotExist(env.s->recover()));
  }
}

// Catches CURRENT naming a journal being read as a manifest.
TEST(Session, CurrentNamingANonManifestIsCorrupt) {
  Env env;
  env.fs->Put("/db/000005.log", Journal({Enc(Full(1, 2, 3))}));
  env.fs->Put("/db/CURRENT", "000005.log\n");
  ASSERT_FALSE(env.Open());
  Error err = env.s->recover();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
}

// Catches a next file number taken from the manifest as it is: after recovery no new file may
// take the manifest's own number or a table's.
TEST(Session, RecoveryMarksNumbersOnDisk) {
  Env env;
  sessionRecord r = Full(1, 2, 3);  // next file number 2: stale
  r.addTable(1, 9, 10, IK("a"), IK("b"));
  PutManifest(env, 5, Journal({Enc(r)}));
  ASSERT_FALSE(env.Open());
  ASSERT_FALSE(env.s->recover());
  EXPECT_EQ(env.s->nextFileNum(), 10u);
  PutManifest(env, 12, Journal({Enc(r)}));
  ASSERT_FALSE(env.Open());
  ASSERT_FALSE(env.s->recover());
  EXPECT_EQ(env.s->nextFileNum(), 13u);
}

// Catches damaged records that stop a lenient recovery, pass a strict one, contribute half
// their fields, or are not reported as a loss when valid records follow.
TEST(Session, DamagedRecords) {
  sessionRecord bad = Add(1, 70);
  std::string badBytes = Enc(bad) + std::string("\x08", 1);  // an unknown tag at the end
  sessionRecord badJournal(7);
  badJournal.setJournalNum(99);
  std::string badJournalBytes = Enc(badJournal) + std::string("\x0b", 1);
  // A record whose first chunk is damaged in block 0 and whose rest sits in block 1.
  sessionRecord filler(7);
  for (int i = 0; i < 10000; i++) filler.delTable(1, 999);

  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    bool lossy;
    State want;  // non-strict
  } cases[] = {
      {"damaged middle record",
       [&] {
         return Journal({Enc(Full(3, 100, 50)), badBytes, Enc(Add(1, 8))});
       },
       true,
       {{{1, 8}}, 3, 50}},
      {"damaged record contributes no numbers",
       [&] {
         return Journal({Enc(Full(3, 100, 50)), badJournalBytes, Enc(Add(1, 8))});
       },
       true,
       {{{1, 8}}, 3, 50}},
      {"damaged last record is a clean end",
       [&] {
         return Journal({Enc(Full(3, 100, 50)), Enc(Add(1, 8)), badBytes});
       },
       false,
       {{{1, 8}}, 3, 50}},
      {"dropped block followed by a valid record",
       [&] {
         std::string j = Journal({Enc(Full(3, 100, 50)), Enc(filler), Enc(Add(1, 8))});
         // The filler's first chunk starts right after the first record; flip a byte in it.
         j[Journal({Enc(Full(3, 100, 50))}).size() + 20] ^= 0x40;
         return j;
       },
       true,
       {{{1, 8}}, 3, 50}},
      {"torn tail: a record cut short by a crash",
       [&] {
         sessionRecord big = Add(1, 9);
         big.setJournalNum(77);
         for (int i = 0; i < 20000; i++) big.delTable(2, 500);
         std::string j = Journal({Enc(Full(3, 100, 50)), Enc(Add(1, 8)), Enc(big)});
         return j.substr(0, journal::kBlockSize + 200);
       },
       false,
       {{{1, 8}}, 3, 50}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = c.bytes();
    {
      Env env;
      PutManifest(env, 2, bytes);
      ASSERT_FALSE(env.Open());
      Error err = env.s->recover();
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(Of(env.s.get()), c.want);
      EXPECT_EQ(env.s->recoverLossy(), c.lossy);
      std::string log = env.Log();
      EXPECT_TRUE(Count(log, "manifest error: ") + Count(log, "journal@drop manifest-2") > 0)
          << log;
    }
    {
      opt::Options o;
      o.Strict = opt::StrictManifest;
      Env env(o);
      PutManifest(env, 2, bytes);
      ASSERT_FALSE(env.Open());
      Error err = env.s->recover();
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::IsCorrupted(err)) << err.Text();
      EXPECT_NE(err.Text().find("[file=MANIFEST-000002]"), std::string::npos) << err.Text();
    }
  }
}

// Catches wrong file-number arithmetic, including a give-back after another allocation.
TEST(Session, FileNumbers) {
  Env env;
  ASSERT_FALSE(env.OpenDB());
  session* s = env.s.get();
  s->setNextFileNum(9);
  s->markFileNum(20);
  EXPECT_EQ(s->nextFileNum(), 21u);
  s->setNextFileNum(30);
  s->markFileNum(20);
  EXPECT_EQ(s->nextFileNum(), 30u);
  uint64_t n = s->allocFileNum();
  s->reuseFileNum(n);
  EXPECT_EQ(s->allocFileNum(), n);
  uint64_t m = s->allocFileNum();
  s->reuseFileNum(n);  // not the last one handed out
  EXPECT_EQ(s->nextFileNum(), m + 1);
}

// Catches allocation that is not atomic: numbers from many threads must all differ, also with
// concurrent give-backs and marks.
TEST(Session, ConcurrentAllocationIsUnique) {
  Env env;
  ASSERT_FALSE(env.OpenDB());
  session* s = env.s.get();
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> th;
  for (int t = 0; t < kThreads; t++) {
    th.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        uint64_t n = s->allocFileNum();
        if (i % 3 == 0) {
          s->reuseFileNum(n);  // given back only if still the last
          n = s->allocFileNum();
        }
        if (i % 7 == 0) s->markFileNum(n);
        got[t].push_back(n);
      }
    });
  }
  for (auto& x : th) x.join();
  std::set<uint64_t> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

// A database with one committed table, closed; returns its state.
State Seed(Env& env) {
  EXPECT_FALSE(env.OpenDB());
  sessionRecord r = Add(1, env.s->allocFileNum());
  r.setJournalNum(2);
  r.setSeqNum(10);
  EXPECT_FALSE(env.s->commit(&r));
  State st = Of(env.s.get());
  env.Close();
  return st;
}

// Stray manifest-switch files: every MANIFEST-N but the one CURRENT names, every CURRENT.N.
std::vector<std::string> Strays(Env& env) {
  std::string cur = env.fs->Contents("/db/CURRENT");
  std::vector<std::string> out;
  for (const auto& n : env.Names()) {
    if (n.rfind("CURRENT.", 0) == 0) out.push_back(n);
    if (n.rfind("MANIFEST-", 0) == 0 && n + "\n" != cur) out.push_back(n);
  }
  return out;
}

// Catches a failed manifest switch that changes the state, leaks a manifest or CURRENT.N,
// loses the number it should give back, or leaves a directory that does not reopen: each step
// of newManifest fails in turn.
TEST(Session, NewManifestFaultSweep) {
  struct {
    Op op;
    bool givesBack;  // a failure of this step gives the manifest number back
  } ops[] = {{Op::kCreate, false},
             {Op::kWrite, true},
             {Op::kSync, true},
             {Op::kRename, true},
             {Op::kSyncDir, true}};
  for (const auto& o : ops) {
    for (int n = 1;; n++) {
      SCOPED_TRACE(testing::Message() << testutil::OpName(o.op) << " #" << n);
      Env env;
      State old = Seed(env);
      ASSERT_FALSE(env.OpenDB());
      uint64_t next = env.s->nextFileNum();
      sessionRecord r = Add(0, 500);
      r.setJournalNum(3);
      env.fs->FailNth(o.op, n);
      Error err = env.s->commit(&r);
      bool fired = env.fs->FaultsInjected() > 0;
      env.fs->ClearFaults();
      if (!err) {
        // The fault hit nothing the switch needs (or only the last directory sync).
        State want = old;
        want.tables.insert({0, 500});
        want.journal = 3;
        EXPECT_EQ(Of(env.s.get()), want);
        env.Close();
        ASSERT_FALSE(env.OpenDB());
        EXPECT_EQ(Of(env.s.get()), want);
        if (!fired) break;
        continue;
      }
      EXPECT_TRUE(fired);
      EXPECT_EQ(Of(env.s.get()), old);
      // Only a failure to create the manifest itself keeps its number used.
      bool givesBack = o.givesBack || n > 1;
      EXPECT_EQ(env.s->nextFileNum(), givesBack ? next : next + 1);
      EXPECT_EQ(Strays(env), std::vector<std::string>{});
      env.Close();
      ASSERT_FALSE(env.OpenDB());
      EXPECT_EQ(Of(env.s.get()), old);
    }
  }
}

// Catches an unsynced or undurable switch: when only the directory sync after the rename fails,
// the commit stands and the previous manifest stays on disk, because CURRENT may still name it
// after a power cut.
TEST(Session, NotDurableSwitchKeepsThePreviousManifest) {
  Env env;
  State old = Seed(env);
  ASSERT_FALSE(env.OpenDB());
  std::string prev = ManifestName(env.s->manifestFile()->Num());
  // The manifest's own sync syncs the directory first; the second directory sync is the one
  // after the rename of CURRENT.N.
  env.fs->FailNth(Op::kSyncDir, 2);
  sessionRecord r = Add(0, 600);
  ASSERT_FALSE(env.s->commit(&r));
  ASSERT_EQ(env.fs->FaultsInjected(), 1);
  EXPECT_TRUE(env.Exists(prev));
  EXPECT_NE(env.fs->Contents("/db/CURRENT"), prev + "\n");
  EXPECT_NE(env.Log().find("not durable"), std::string::npos);
  // A power cut now: CURRENT may go back to the previous manifest, which must still exist.
  env.s.reset();
  env.stor.reset();
  env.fs->Crash();
  ASSERT_FALSE(env.OpenDB());
  State st = Of(env.s.get());
  State want = old;
  want.tables.insert({0, 600});
  EXPECT_TRUE(st == old || st == want);
}

// Catches a failed append that changes the numbers or the version.
TEST(Session, FlushManifestFaults) {
  for (Op op : {Op::kWrite, Op::kSync}) {
    SCOPED_TRACE(testutil::OpName(op));
    Env env;
    ASSERT_FALSE(env.OpenDB());  // a new database: the manifest is open for appends
    sessionRecord first = Add(1, 40);
    ASSERT_FALSE(env.s->commit(&first));
    State old = Of(env.s.get());
    env.fs->FailNth(op, 1);
    sessionRecord r = Add(0, 41);
    r.setJournalNum(9);
    r.setSeqNum(99);
    ASSERT_TRUE(env.s->commit(&r));
    EXPECT_EQ(Of(env.s.get()), old);
    env.fs->ClearFaults();
    env.Close();
    ASSERT_FALSE(env.OpenDB());
    // The record may have reached the file before its sync failed; never anything else.
    State st = Of(env.s.get());
    State want = old;
    want.tables.insert({0, 41});
    want.journal = 9;
    want.seq = 99;
    EXPECT_TRUE(st == old || st == want);
  }
}

// Catches a manifest switch with a window in which a power cut leaves an unreadable database:
// every directory image recorded during the switch must reopen to the old or the new state.
TEST(Session, EverySnapshotOfASwitchReopens) {
  Env env;
  State old = Seed(env);
  ASSERT_FALSE(env.OpenDB());
  env.fs->SetRecording(true);
  sessionRecord r = Add(0, 700);
  r.setJournalNum(5);
  ASSERT_FALSE(env.s->commit(&r));
  State want = Of(env.s.get());
  env.fs->SetRecording(false);
  auto snaps = env.fs->Snapshots();
  ASSERT_GT(snaps.size(), 3u);
  for (const auto& snap : snaps) {
    for (const auto* image : {&snap.durable, &snap.files}) {
      SCOPED_TRACE(snap.op + (image == &snap.durable ? " (power cut)" : " (visible)"));
      Env e2;
      e2.fs->Restore(*image);
      Error err = e2.OpenDB();
      ASSERT_FALSE(err) << err.Text();
      State st = Of(e2.s.get());
      EXPECT_TRUE(st == old || st == want);
    }
  }
}

// Catches dropper lines without the file or the size.
TEST(Session, DropperLogLines) {
  Env env;
  ASSERT_FALSE(env.Open());
  dropper d(env.s.get(), storage::FileInfo{storage::FileType::kJournal, 7});
  d.Drop(Error::Make<journal::ErrCorrupted>(2048, "checksum mismatch"));
  d.Drop(errors::New("other"));
  EXPECT_EQ(d.drops, 2);
  std::string log = env.Log();
  EXPECT_NE(log.find("journal@drop journal-7 S·2KiB \"checksum mismatch\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("journal@drop journal-7 \"other\""), std::string::npos) << log;
}

}  // namespace
}  // namespace leveldb
