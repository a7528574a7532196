#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "leveldb/errors/errors.h"
#include "leveldb/version/session_testenv.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {
namespace {

using testenv::Count;
using testenv::Ent;
using testenv::Env;
using testenv::IK;

// A table that exists only in memory (no file): for list operations.
tFilePtr T(uint64_t num, std::string_view umin, std::string_view umax, uint64_t size = 1) {
  return newTableFile(num, size, IK(umin, 10), IK(umax, 1));
}

std::vector<uint64_t> Nums(const tFiles& tf) {
  std::vector<uint64_t> out;
  for (const auto& t : tf) out.push_back(t->num());
  return out;
}

class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(env.OpenDB()); }

  // A detached version (ref 0) with the given levels; deleted directly, never released.
  std::unique_ptr<version> V(std::vector<tFiles> levels) {
    auto v = std::make_unique<version>(env.s.get());
    for (size_t i = 0; i < levels.size(); i++) v->tables[i] = std::move(levels[i]);
    for (size_t i = 1; i < v->tables.size(); i++) sortByKey(*env.s->icmp(), v->tables[i]);
    sortByNum(v->tables[0]);
    v->computeCompaction();
    return v;
  }

  const iComparer& icmp() { return *env.s->icmp(); }
  Env env;
};

// Catches widening that forgets to restart, or restarts where it must not.
TEST_F(VersionTest, GetOverlapsTable) {
  struct Case {
    const char* name;
    tFiles tf;
    optKey umin, umax;
    bool overlapped;
    std::vector<uint64_t> want;
  } cases[] = {
      {"shared boundary widens umin and restarts",
       {T(1, "a", "c"), T(2, "c", "e")},
       "d",
       "d",
       false,
       {1, 2}},
      {"no overlap", {T(1, "a", "b"), T(2, "d", "e")}, "c", "c", false, {}},
      {"unbounded", {T(1, "a", "b"), T(2, "d", "e")}, std::nullopt, std::nullopt, false, {1, 2}},
      {"umax widened, sorted: no restart",
       {T(1, "a", "b"), T(2, "c", "f"), T(3, "g", "h")},
       "b",
       "d",
       false,
       {1, 2}},
      // Level 0: table 3 [e..g] extends the range forwards to g, which brings in table 1 [f..h]
      // that was skipped before, which extends it to h.
      {"level 0 forwards",
       {T(1, "f", "h"), T(2, "a", "b"), T(3, "c", "g")},
       "d",
       "e",
       true,
       {1, 3}},
      // Level 0: a later table extends backwards to a, picking up an earlier one.
      {"level 0 backwards", {T(1, "a", "b"), T(2, "b", "d")}, "c", "c", true, {1, 2}},
      {"absent umin is never widened",
       {T(1, "a", "c"), T(2, "x", "z")},
       std::nullopt,
       "b",
       false,
       {1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    tFiles dst{T(99, "q", "q")};  // must be cleared
    getOverlaps(dst, icmp(), c.tf, c.umin, c.umax, c.overlapped);
    auto got = Nums(dst);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

// Catches pickLevel reading levels that do not exist, or placing a table over overlaps.
TEST(VersionPickLevel, Table) {
  struct Case {
    const char* name;
    int numLevel;
    std::vector<tFiles> levels;
    std::string umin, umax;
    int want;
  } cases[] = {
      {"empty, default levels", 7, {}, "a", "b", 2},
      {"overlaps level 0", 7, {{T(1, "a", "c")}}, "b", "b", 0},
      {"overlaps level 1", 7, {{}, {T(1, "a", "c")}}, "b", "d", 0},
      {"overlaps level 2", 7, {{}, {}, {T(1, "a", "c")}}, "b", "d", 1},
      {"too much grandparent overlap at level 2",
       7,
       {{}, {}, {T(1, "a", "c", 30 << 20)}},
       "b",
       "b",
       0},
      {"grandparent overlap at level 3 stops at 1",
       7,
       {{}, {}, {}, {T(1, "a", "c", 30 << 20)}},
       "b",
       "b",
       1},
      {"two levels: at most level 1", 2, {}, "a", "b", 1},
      {"three levels: level 2 is the last", 3, {}, "a", "b", 2},
      {"three levels, overlap in the last", 3, {{}, {}, {T(1, "a", "c")}}, "a", "b", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    opt::Options o;
    o.NumLevel = c.numLevel;
    Env env(o);
    ASSERT_FALSE(env.OpenDB());
    version v(env.s.get());
    for (size_t i = 0; i < c.levels.size(); i++) v.tables[i] = c.levels[i];
    EXPECT_EQ(v.pickLevel(c.umin, c.umax), c.want);
  }
}

// Catches the last level being chosen as a compaction source (there is nothing below it).
TEST(VersionScore, LastLevelIsNeverASource) {
  for (int numLevel : {2, 3, 7}) {
    SCOPED_TRACE(numLevel);
    opt::Options o;
    o.NumLevel = numLevel;
    Env env(o);
    ASSERT_FALSE(env.OpenDB());
    version v(env.s.get());
    v.computeCompaction();
    EXPECT_EQ(v.cLevel, 0);
    EXPECT_EQ(v.cScore, 0);
    EXPECT_FALSE(v.needCompaction());
    // A huge last level, a small level 0.
    v.tables[numLevel - 1].push_back(T(1, "a", "b", uint64_t{1} << 50));
    v.tables[0].push_back(T(2, "a", "b"));
    v.computeCompaction();
    EXPECT_EQ(v.cLevel, 0);
    EXPECT_DOUBLE_EQ(v.cScore, 0.25);
    // Five level-0 tables: a real score.
    for (int i = 0; i < 4; i++) v.tables[0].push_back(T(3 + i, "a", "b"));
    v.computeCompaction();
    EXPECT_EQ(v.cLevel, 0);
    EXPECT_DOUBLE_EQ(v.cScore, 1.25);
    EXPECT_TRUE(v.needCompaction());
  }
}

// Catches staging that applies additions before deletions or keeps a moved table in place.
TEST_F(VersionTest, StagingCases) {
  auto base = V({{}, {T(5, "a", "b"), T(6, "c", "d")}});
  {
    SCOPED_TRACE("delete and add of one number in one record keep it");
    sessionRecord r(7);
    r.delTable(1, 5);
    r.addTable(1, 5, 1, IK("a"), IK("b"));
    std::unique_ptr<version> nv(base->spawn(r));
    EXPECT_EQ(Nums(nv->tables[1]), (std::vector<uint64_t>{5, 6}));
  }
  {
    SCOPED_TRACE("a move between levels");
    sessionRecord r(7);
    r.delTable(1, 6);
    r.addTable(2, 6, 1, IK("c"), IK("d"));
    std::unique_ptr<version> nv(base->spawn(r));
    EXPECT_EQ(Nums(nv->tables[1]), (std::vector<uint64_t>{5}));
    EXPECT_EQ(Nums(nv->tables[2]), (std::vector<uint64_t>{6}));
  }
  {
    SCOPED_TRACE("two records through one staging: add then delete");
    sessionRecord a(7), b(7);
    a.addTable(0, 9, 1, IK("x"), IK("y"));
    a.addTable(0, 10, 1, IK("x"), IK("y"));
    b.delTable(0, 9);
    versionStaging st = base->newStaging();
    st.commit(a);
    st.commit(b);
    std::unique_ptr<version> nv(st.finish());
    EXPECT_EQ(Nums(nv->tables[0]), (std::vector<uint64_t>{10}));
  }
  {
    SCOPED_TRACE("level 0 newest first, other levels by key");
    sessionRecord r(7);
    r.addTable(0, 20, 1, IK("a"), IK("b"));
    r.addTable(0, 30, 1, IK("a"), IK("b"));
    r.addTable(1, 40, 1, IK("aa"), IK("ab"));
    std::unique_ptr<version> nv(base->spawn(r));
    EXPECT_EQ(Nums(nv->tables[0]), (std::vector<uint64_t>{30, 20}));
    EXPECT_EQ(Nums(nv->tables[1]), (std::vector<uint64_t>{5, 40, 6}));
  }
}

// Catches removals at the wrong time: three versions released in every order must remove each
// dropped table exactly once, after the last version holding it, and never a moved table.
TEST(VersionRelease, EveryOrderRemovesEachTableOnce) {
  int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  for (auto& order : orders) {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    Env env;
    ASSERT_FALSE(env.OpenDB());
    session* s = env.s.get();
    tFilePtr a = env.Table({{"a", 1, kTypeValue, "v"}});
    tFilePtr b = env.Table({{"b", 1, kTypeValue, "v"}});
    tFilePtr c = env.Table({{"c", 1, kTypeValue, "v"}});
    auto commit = [&](sessionRecord& r) { ASSERT_FALSE(s->commit(&r)); };
    sessionRecord r1(7);
    r1.addTableFile(1, *a);
    r1.addTableFile(1, *b);
    commit(r1);
    version* v1 = s->version();
    // v2: a is dropped, b moves to level 2.
    sessionRecord r2(7);
    r2.delTable(1, a->num());
    r2.delTable(1, b->num());
    r2.addTableFile(2, *b);
    r2.addTableFile(1, *c);
    commit(r2);
    version* v2 = s->version();
    // v3: c is dropped.
    sessionRecord r3(7);
    r3.delTable(1, c->num());
    commit(r3);
    version* v3 = s->version();

    version* vs[3] = {v1, v2, v3};
    for (int i = 0; i < 3; i++) {
      vs[order[i]]->release();
      // a goes once v1 is gone; c once v1 and v2 are (v1 links to v2).
      bool v1gone = false, v2gone = false;
      for (int j = 0; j <= i; j++) {
        v1gone |= order[j] == 0;
        v2gone |= order[j] == 1;
      }
      EXPECT_EQ(env.Exists(a->fd.String()), !v1gone);
      EXPECT_EQ(env.Exists(c->fd.String()), !(v1gone && v2gone));
      EXPECT_TRUE(env.Exists(b->fd.String()));
    }
    std::string log = env.Log();
    EXPECT_EQ(Count(log, "removed @" + std::to_string(a->num())), 1);
    EXPECT_EQ(Count(log, "removed @" + std::to_string(c->num())), 1);
    EXPECT_EQ(Count(log, "removed @" + std::to_string(b->num())), 0);
  }
}

// Catches lookups that stop at the first level-0 hit or ignore a level-0 deletion.
TEST_F(VersionTest, GetAcrossLevels) {
  session* s = env.s.get();
  tFilePtr new0 = env.Table({{"k", 9, kTypeValue, "new"}});
  tFilePtr old0 = env.Table({{"k", 5, kTypeValue, "old"}, {"z", 1, kTypeValue, "z"}});
  tFilePtr del0 = env.Table({{"d", 8, kTypeDeletion, ""}});
  tFilePtr deep = env.Table({{"d", 2, kTypeValue, "deep"}, {"e", 2, kTypeValue, "e"}});
  // The lower file number holds the higher sequence: the newest-first order alone would find
  // the older entry first.
  sessionRecord r(7);
  r.addTableFile(0, *new0);  // lower number, seq 9
  r.addTableFile(0, *old0);  // higher number, seq 5
  r.addTableFile(0, *del0);
  r.addTableFile(1, *deep);
  ASSERT_LT(new0->num(), old0->num());
  ASSERT_FALSE(s->commit(&r));
  version* v = s->version();
  struct Case {
    std::string ukey;
    uint64_t seq;
    std::string value;
    bool found;
  } cases[] = {
      {"k", 100, "new", true},  {"k", 6, "old", true},  {"k", 4, "", false},
      {"d", 100, "", false},    {"d", 7, "deep", true}, {"e", 100, "e", true},
      {"nope", 100, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ukey + "@" + std::to_string(c.seq));
    auto g = v->get(IK(c.ukey, c.seq, kTypeSeek).bytes(), nullptr, false);
    if (c.found) {
      ASSERT_FALSE(g.err) << g.err.Text();
      EXPECT_EQ(g.value, c.value);
    } else {
      EXPECT_EQ(g.err, errors::ErrNotFound());
    }
  }
  v->release();
}

// Catches wrong seek charging: the first table visited pays one seek per further table, and
// only the one lookup that exhausts the budget reports the compaction.
TEST_F(VersionTest, SeekCharging) {
  session* s = env.s.get();
  // Four level-0 tables overlapping "m" but none holding it.
  std::vector<tFilePtr> ts;
  for (int i = 0; i < 4; i++)
    ts.push_back(env.Table({{"a", 1, kTypeValue, "v"}, {"z", 1, kTypeValue, "v"}}));
  sessionRecord r(7);
  for (const auto& t : ts) r.addTableFile(0, *t);
  ASSERT_FALSE(s->commit(&r));
  version* v = s->version();
  const tFilePtr& first = v->tables[0][0];  // newest first: visited first
  int32_t before = first->seekLeft.load();
  auto g = v->get(IK("m", 5).bytes(), nullptr, false);
  EXPECT_EQ(g.err, errors::ErrNotFound());
  EXPECT_EQ(first->seekLeft.load(), before - 3);
  EXPECT_FALSE(g.tcomp);
  EXPECT_EQ(v->getCSeek(), nullptr);

  // Leave a budget of 30 and look up from eight threads at once: exactly one sets the hint.
  first->seekLeft.store(30);
  std::atomic<int> tcomps{0};
  std::vector<std::thread> th;
  for (int i = 0; i < 8; i++) {
    th.emplace_back([&] {
      for (int j = 0; j < 20; j++) {
        if (v->get(IK("m", 5).bytes(), nullptr, true).tcomp) tcomps++;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(tcomps.load(), 1);
  ASSERT_NE(v->getCSeek(), nullptr);
  EXPECT_EQ(v->getCSeek()->level, 0);
  EXPECT_EQ(v->getCSeek()->table->num(), first->num());
  EXPECT_TRUE(v->needCompaction());
  v->release();
}

// Catches a budget of 100 that trips early or late: the hundredth charge sets the hint.
TEST_F(VersionTest, HundredthChargeSetsTheHint) {
  session* s = env.s.get();
  tFilePtr a = env.Table({{"a", 1, kTypeValue, "v"}, {"z", 1, kTypeValue, "v"}});
  tFilePtr b = env.Table({{"a", 1, kTypeValue, "v"}, {"z", 1, kTypeValue, "v"}});
  sessionRecord r(7);
  r.addTableFile(0, *a);
  r.addTableFile(0, *b);
  ASSERT_FALSE(s->commit(&r));
  version* v = s->version();
  EXPECT_EQ(v->tables[0][0]->seekLeft.load(), 100);
  for (int i = 1; i <= 100; i++) {
    auto g = v->get(IK("m", 5).bytes(), nullptr, true);
    ASSERT_EQ(g.tcomp, i == 100) << i;
  }
  EXPECT_NE(v->getCSeek(), nullptr);
  v->release();
}

// Catches a level iterator over an inverted range that walks tables (or crashes).
TEST_F(VersionTest, LevelIteratorRanges) {
  session* s = env.s.get();
  std::vector<tFilePtr> ts;
  sessionRecord r(7);
  for (std::string k : {"b", "d", "f"}) {
    ts.push_back(env.Table({{k, 1, kTypeValue, "v" + k}}));
    r.addTableFile(1, *ts.back());
  }
  ASSERT_FALSE(s->commit(&r));
  version* v = s->version();
  struct Case {
    const char* name;
    std::optional<std::string> start, limit;
    std::vector<std::string> want;
  } cases[] = {
      {"all", std::nullopt, std::nullopt, {"b", "d", "f"}},
      {"[c, e)",
       std::string(IK("c", kMaxSequence, kTypeSeek).bytes()),
       std::string(IK("e", kMaxSequence, kTypeSeek).bytes()),
       {"d"}},
      {"inverted [e, c)",
       std::string(IK("e", kMaxSequence, kTypeSeek).bytes()),
       std::string(IK("c", kMaxSequence, kTypeSeek).bytes()),
       {}},
      {"inverted past the end",
       std::string(IK("z", kMaxSequence, kTypeSeek).bytes()),
       std::string(IK("a", kMaxSequence, kTypeSeek).bytes()),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::Range rg{c.start, c.limit};
    auto its = v->getIterators(&rg, nullptr);
    ASSERT_EQ(its.size(), 1u);
    std::vector<std::string> got;
    for (its[0]->First(); its[0]->Valid(); its[0]->Next()) {
      got.push_back(std::string(iKey::ukeyOf(its[0]->Key())));
    }
    EXPECT_FALSE(its[0]->GetError());
    EXPECT_EQ(got, c.want);
    std::vector<std::string> back;
    for (its[0]->Last(); its[0]->Valid(); its[0]->Prev()) {
      back.push_back(std::string(iKey::ukeyOf(its[0]->Key())));
    }
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, c.want);
    its[0]->Release();
  }
  auto off = v->offsetOf(IK("e").bytes());
  ASSERT_FALSE(off.err);
  EXPECT_EQ(off.value, ts[0]->size + ts[1]->size);
  v->release();
}

// Catches a release chain written as recursion: a long chain must go without exhausting the
// stack, and every version must be freed (checked by the sanitizer build).
TEST_F(VersionTest, LongChainReleases) {
  session* s = env.s.get();
  version* oldest = s->version();
  for (int i = 0; i < 20000; i++) s->setVersion(new version(s));
  oldest->release();
}

}  // namespace
}  // namespace leveldb
