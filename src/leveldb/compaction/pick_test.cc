// Tests of compaction selection (pickCompaction, expand, getCompactionRange, baseLevelForKey,
// shouldStopBefore, the input iterator) and of the memory-table flusher.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "leveldb/compaction/flush_internal.h"
#include "leveldb/compaction/pick_internal.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_testenv.h"
#include "leveldb/version/session_testpeer.h"

namespace leveldb {
namespace {

using testenv::Env;
using testenv::IK;

// A table layout entry: level, first and last user key, size.
struct T {
  int level;
  std::string min, max;
  uint64_t size;
  uint64_t num = 0;  // assigned when 0
};

// Installs a version made of synthetic tables (no files behind them) as the current one and
// returns the tables by number.
std::map<uint64_t, tFilePtr> install(Env& env, const std::vector<T>& layout) {
  session* s = env.s.get();
  version* v = new version(s);
  std::map<uint64_t, tFilePtr> byNum;
  uint64_t next = 100;
  for (const T& t : layout) {
    uint64_t num = t.num ? t.num : next++;
    tFilePtr f = newTableFile(num, t.size, IK(t.min, 10), IK(t.max, 5));
    v->tables[t.level].push_back(f);
    byNum[num] = f;
  }
  for (int l = 0; l < static_cast<int>(v->tables.size()); l++) {
    if (l == 0) {
      sortByNum(v->tables[l]);
    } else {
      sortByKey(*s->icmp(), v->tables[l]);
    }
  }
  v->computeCompaction();
  s->setVersion(v);
  return byNum;
}

std::vector<uint64_t> nums(const tFiles& tf) {
  std::vector<uint64_t> out;
  for (const tFilePtr& t : tf) out.push_back(t->num());
  return out;
}

constexpr uint64_t MiB = 1 << 20;

// The size-triggered choice starts after the level's compaction pointer (compared as an
// internal key) and wraps around past the last table; without a pointer it takes the first.
TEST(CompactionPick, PointerAndWrap) {
  struct Case {
    const char* name;
    std::optional<std::string> ptrOfTableEndingIn;  // the pointer is that table's imax
    uint64_t want;
  };
  const Case cases[] = {
      {"no pointer", std::nullopt, 100},
      {"after b", "b", 101},
      {"after d", "d", 102},
      {"wraps after f", "f", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_FALSE(env.OpenDB());
    // 3 x 50 MiB at level 1: score 1.5 against the 100 MiB budget.
    auto t = install(
        env,
        {{1, "a", "b", 50 * MiB, 100}, {1, "c", "d", 50 * MiB, 101}, {1, "e", "f", 50 * MiB, 102}});
    if (c.ptrOfTableEndingIn) {
      uint64_t n = *c.ptrOfTableEndingIn == "b" ? 100 : *c.ptrOfTableEndingIn == "d" ? 101 : 102;
      sessionTestPeer::setCompPtr(env.s.get(), 1, t[n]->imax);
    }
    auto cp = pickCompaction(env.s.get());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->level, 1);
    EXPECT_EQ(nums(cp->tables[0]), std::vector<uint64_t>{c.want});
  }
}

// A sorted level far over its budget gives up several tables to one size-triggered compaction
// (those after the pointer, in key order, until the rest fits the budget or the source reaches
// half the expansion limit), not one table per compaction; a table that overlaps nothing below
// still moves down alone, and the source never wraps past the level's last table.
TEST(CompactionPick, OverBudgetTakesSeveral) {
  struct Case {
    const char* name;
    int tables;                        // of 4 MiB each at level 1, keys "b", "d", "f", ...
    bool below;                        // each has a level-2 table over its key
    std::optional<uint64_t> ptrAfter;  // the pointer is that table's imax
    std::vector<uint64_t> want;
  };
  const Case cases[] = {
      {"far over: up to half the expansion limit",
       10,
       true,
       std::nullopt,
       {100, 101, 102, 103, 104, 105}},
      {"just over: one table", 3, true, std::nullopt, {100}},
      {"until the rest fits", 4, true, std::nullopt, {100, 101}},
      {"stops at the level's end", 10, true, 107, {108, 109}},
      {"nothing below: a move of one table", 10, false, std::nullopt, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_FALSE(env.OpenDB());
    // The figures above assume these defaults: a 10 MiB level-1 budget, a 25 MiB half limit.
    ASSERT_EQ(env.s->o()->GetCompactionTotalSize(1), static_cast<int64_t>(10 * MiB));
    ASSERT_EQ(env.s->o()->GetCompactionExpandLimit(1), static_cast<int>(50 * MiB));
    std::vector<T> layout;
    for (int i = 0; i < c.tables; i++) {
      const std::string k(1, static_cast<char>('b' + 2 * i));
      layout.push_back({1, k, k, 4 * MiB, static_cast<uint64_t>(100 + i)});
      if (c.below) layout.push_back({2, k, k, 1000, static_cast<uint64_t>(200 + i)});
    }
    auto t = install(env, layout);
    if (c.ptrAfter) sessionTestPeer::setCompPtr(env.s.get(), 1, t[*c.ptrAfter]->imax);
    auto cp = pickCompaction(env.s.get());
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->level, 1);
    EXPECT_EQ(nums(cp->tables[0]), c.want);
  }
}

// With compactions in flight, a level is picked only when neither it nor the level below is
// busy, and among those the one with the highest score (the first of equal ones); the seek
// hint too is taken only on a free level. A pick that ignored the busy levels would hand two
// compactions the same level.
TEST(CompactionPick, BusyLevelsAreSkipped) {
  struct Case {
    const char* name;
    std::vector<int> busy;    // input levels of compactions in flight
    std::optional<int> seek;  // a seek hint on that level's table
    std::optional<int> want;  // the level picked; absent: nothing
  };
  const Case cases[] = {
      {"nothing busy: the highest score", {}, std::nullopt, 1},
      {"1 and 2 busy: 0 (its output is busy) and 2 skipped", {1, 2}, std::nullopt, 3},
      {"0 and 1 busy: the first of equal scores", {0, 1}, std::nullopt, 2},
      {"2 and 3 busy: 1 skipped, 0 still due", {2, 3}, std::nullopt, 0},
      {"0 to 3 busy: nothing due on a free level", {0, 1, 2, 3}, std::nullopt, std::nullopt},
      {"0 to 3 busy: a hint on a free level", {0, 1, 2, 3}, 4, 4},
      {"0 to 3 busy: a hint on a busy level", {0, 1, 2, 3}, 2, std::nullopt},
      {"a hint whose output level is busy", {0, 1, 2, 3, 5}, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_FALSE(env.OpenDB());
    // Scores with the defaults: level 0 at 1 (4 tables, trigger 4), level 1 at 2, levels 2
    // and 3 at 1.5, level 4 at nearly 0.
    ASSERT_EQ(env.s->o()->GetCompactionL0Trigger(), 4);
    ASSERT_EQ(env.s->o()->GetCompactionTotalSize(1), static_cast<int64_t>(10 * MiB));
    ASSERT_EQ(env.s->o()->GetCompactionTotalSize(2), static_cast<int64_t>(100 * MiB));
    ASSERT_EQ(env.s->o()->GetCompactionTotalSize(3), static_cast<int64_t>(1000 * MiB));
    auto t = install(env, {{0, "a", "a", 1000, 100},
                           {0, "b", "b", 1000, 101},
                           {0, "c", "c", 1000, 102},
                           {0, "d", "d", 1000, 103},
                           {1, "e", "e", 20 * MiB, 110},
                           {2, "f", "f", 150 * MiB, 120},
                           {3, "g", "g", 1500 * MiB, 130},
                           {4, "h", "h", 1000, 140}});
    if (c.seek) {
      version* v = env.s->version();
      v->cSeek.store(new tSet{*c.seek, v->tables[static_cast<size_t>(*c.seek)][0]});
      v->release();
    }
    std::vector<bool> busy(static_cast<size_t>(env.s->o()->GetNumLevel()), false);
    for (int l : c.busy) busy[static_cast<size_t>(l)] = true;
    auto cp = pickCompaction(env.s.get(), &busy);
    if (!c.want) {
      EXPECT_FALSE(cp) << "picked level " << cp->level;
      continue;
    }
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->level, *c.want);
  }
}

// The seek hint is used when no level's score reaches 1; level-0 inputs grow to the tables
// that overlap them (B shares keys with A; C does not). A hint on the last level is ignored.
TEST(CompactionPick, SeekHint) {
  Env env;
  ASSERT_FALSE(env.OpenDB());
  auto t =
      install(env, {{0, "a", "c", 1000, 100}, {0, "b", "e", 1000, 101}, {0, "x", "z", 1000, 102}});
  EXPECT_FALSE(pickCompaction(env.s.get())) << "no score, no hint: nothing to do";
  {
    version* v = env.s->version();
    v->cSeek.store(new tSet{0, t[100]});
    v->release();
  }
  auto cp = pickCompaction(env.s.get());
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->level, 0);
  std::vector<uint64_t> in = nums(cp->tables[0]);
  std::sort(in.begin(), in.end());
  EXPECT_EQ(in, (std::vector<uint64_t>{100, 101}));
  cp.reset();

  auto last = install(env, {{6, "a", "c", 1000, 200}});
  {
    version* v = env.s->version();
    v->cSeek.store(new tSet{6, last[200]});
    v->release();
  }
  EXPECT_FALSE(pickCompaction(env.s.get())) << "the last level is never a source";
  EXPECT_FALSE(getCompactionRange(env.s.get(), 6, std::nullopt, std::nullopt));
}

// getCompactionRange cuts deeper levels after the source limit (2 MiB by default), logging
// the cut; level 0 is never cut.
TEST(CompactionPick, RangeSourceLimit) {
  Env env;
  ASSERT_FALSE(env.OpenDB());
  install(env, {{2, "a", "b", MiB},
                {2, "c", "d", MiB},
                {2, "e", "f", MiB},
                {2, "g", "h", MiB},
                {2, "i", "j", MiB},
                {0, "a", "j", MiB},
                {0, "b", "k", MiB},
                {0, "c", "l", MiB}});
  auto cp = getCompactionRange(env.s.get(), 2, std::nullopt, std::nullopt);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->tables[0].size(), 2u);
  EXPECT_EQ(testenv::Count(env.Log(), "table@compaction limiting F·5 -> F·2"), 1);
  cp.reset();
  auto c0 = getCompactionRange(env.s.get(), 0, std::string("a"), std::string("z"));
  ASSERT_TRUE(c0);
  EXPECT_EQ(c0->tables[0].size(), 3u);
  EXPECT_FALSE(getCompactionRange(env.s.get(), 3, std::nullopt, std::nullopt)) << "empty level";
  EXPECT_FALSE(getCompactionRange(env.s.get(), 2, std::string("x"), std::string("y")));
}

// expand takes more source tables when that does not pull in more of the next level and stays
// below the expand limit; trivial moves need one input, nothing below it and few grandparent
// bytes.
TEST(CompactionPick, ExpandAndTrivial) {
  struct Case {
    const char* name;
    std::vector<T> tables;
    std::vector<uint64_t> want0, want1;
    bool expanded, trivial;
  };
  const Case cases[] = {
      {"grows over the next level's table",
       {{1, "c", "d", 1000, 100},
        {1, "a", "b", 1000, 101},
        {1, "x", "y", 1000, 102},
        {2, "a", "z", 1000, 200}},
       {101, 100, 102},
       {200},
       true,
       false},
      {"would pull in more of the next level",
       {{1, "c", "d", 1000, 100},
        {1, "a", "b", 1000, 101},
        {2, "b", "c", 1000, 200},
        {2, "a", "a", 1000, 201}},
       {100},
       {200},
       false,
       false},
      {"over the expand limit",
       {{1, "c", "d", 1000, 100}, {1, "a", "b", 60 * MiB, 101}, {2, "a", "z", 1000, 200}},
       {100},
       {200},
       false,
       false},
      {"trivial move",
       {{1, "c", "d", 1000, 100}, {3, "a", "z", 1000, 300}},
       {100},
       {},
       false,
       true},
      {"too many grandparent bytes",
       {{1, "c", "d", 1000, 100}, {3, "a", "z", 30 * MiB, 300}},
       {100},
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_FALSE(env.OpenDB());
    auto t = install(env, c.tables);
    version* v = env.s->version();
    auto cp = newCompaction(env.s.get(), v, 1, {t[100]});
    EXPECT_EQ(nums(cp->tables[0]), c.want0);
    EXPECT_EQ(nums(cp->tables[1]), c.want1);
    EXPECT_EQ(testenv::Count(env.Log(), "table@compaction expanding L1+L2"), c.expanded ? 1 : 0);
    EXPECT_EQ(cp->trivial(), c.trivial);
    EXPECT_EQ(cp->imin.ukey(), cp->tables[0].size() == 3 ? "a" : "c");
  }
}

// shouldStopBefore: false while the grandparent bytes passed stay within the limit, then true
// once, then counting from zero again; grandparents before the first key do not count.
TEST(CompactionPick, ShouldStopBefore) {
  opt::Options o;
  o.CompactionTableSize = 1000;  // grandparent limit of level 0: 10 x 1000
  Env env(o);
  ASSERT_FALSE(env.OpenDB());
  std::vector<T> layout = {{0, "a", "z", 100, 100}};
  // Grandparents at level 2: [b..b] [d..d] [f..f] ... 4000 bytes each.
  const char* gks[] = {"b", "d", "f", "h", "j", "l", "n", "p"};
  for (const char* g : gks) layout.push_back({2, g, g, 4000});
  auto t = install(env, layout);
  version* v = env.s->version();
  auto cp = newCompaction(env.s.get(), v, 0, {t[100]});
  ASSERT_EQ(cp->gp.size(), 8u);
  EXPECT_EQ(cp->maxGPOverlaps, 10000u);
  struct Step {
    const char* key;
    bool want;
  };
  const Step steps[] = {
      {"c", false},  // b passed before the first key: not counted
      {"e", false},  // d: 4000
      {"g", false},  // f: 8000
      {"i", true},   // h: 12000 > 10000, reset
      {"k", false},  // j: 4000
      {"m", false},  // l: 8000
      {"o", true},   // n: 12000
      {"o", false},  // nothing passed
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(cp->shouldStopBefore(IK(s.key, 1).bytes()), s.want);
  }
  // save/restore rewinds the cursors.
  auto cp2 = newCompaction(env.s.get(), env.s->version(), 0, {t[100]});
  EXPECT_FALSE(cp2->shouldStopBefore(IK("c").bytes()));
  EXPECT_FALSE(cp2->shouldStopBefore(IK("e").bytes()));
  cp2->save();
  EXPECT_FALSE(cp2->shouldStopBefore(IK("g").bytes()));
  EXPECT_TRUE(cp2->shouldStopBefore(IK("i").bytes()));
  cp2->restore();
  EXPECT_FALSE(cp2->shouldStopBefore(IK("g").bytes()));
  EXPECT_TRUE(cp2->shouldStopBefore(IK("i").bytes()));
}

// baseLevelForKey: true for keys in no table of the levels below L+1 (also in a gap between
// two tables), false inside one; keys come in ascending order and the cursors only move on.
TEST(CompactionPick, BaseLevelForKey) {
  Env env;
  ASSERT_FALSE(env.OpenDB());
  auto t = install(env, {{0, "a", "z", 100, 100},
                         {2, "c", "e", 100},
                         {2, "m", "p", 100},
                         {4, "r", "s", 100},
                         {1, "g", "g", 100}});
  version* v = env.s->version();
  auto cp = newCompaction(env.s.get(), v, 0, {t[100]});
  struct Step {
    const char* key;
    bool want;
  };
  const Step steps[] = {{"a", true},  {"c", false}, {"d", false}, {"g", true},  {"h", true},
                        {"m", false}, {"q", true},  {"r", false}, {"s", false}, {"t", true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.key);
    EXPECT_EQ(cp->baseLevelForKey(s.key), s.want);
  }
}

// The input iterator merges every input in internal-key order: level-0 tables one by one and
// the next level as one indexed walk.
TEST(CompactionPick, InputIterator) {
  Env env;
  ASSERT_FALSE(env.OpenDB());
  tFilePtr a = env.Table({{"a", 5, kTypeValue, "a5"}, {"c", 5, kTypeValue, "c5"}});
  tFilePtr b = env.Table({{"b", 6, kTypeValue, "b6"}, {"c", 7, kTypeDeletion, ""}});
  tFilePtr d = env.Table({{"a", 1, kTypeValue, "a1"}, {"d", 1, kTypeValue, "d1"}});
  version* v = new version(env.s.get());
  v->tables[0] = {b, a};
  v->tables[1] = {d};
  v->computeCompaction();
  env.s->setVersion(v);
  auto cp = newCompaction(env.s.get(), env.s->version(), 0, {a});
  ASSERT_EQ(cp->tables[0].size(), 2u);
  ASSERT_EQ(cp->tables[1].size(), 1u);
  auto it = cp->newIterator();
  std::string got;
  for (it->First(); it->Valid(); it->Next()) got += iKey::StringOf(it->Key()) + " ";
  EXPECT_FALSE(it->GetError());
  it->Release();
  EXPECT_EQ(got, "a,v5 a,v1 b,v6 c,d7 c,v5 d,v1 ");
}

// The flusher places a table at level 0 when asked, else where pickLevel says (level 2 with
// seven levels, capped by the level count), logs "mem@flush created", and commits a copy of its
// record: a retried commit after a failed manifest switch lists no table twice.
TEST(Flusher, LevelsAndRetriedCommit) {
  struct Case {
    int numLevel, level, want;
  };
  const Case cases[] = {{7, -1, 2}, {3, -1, 2}, {2, -1, 1}, {7, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(util::Sprintf("levels %d level %d", c.numLevel, c.level));
    opt::Options o;
    o.NumLevel = c.numLevel;
    Env env(o);
    ASSERT_FALSE(env.OpenDB());
    memdb::DB mem(env.s->icmp().get(), 1 << 16);
    ASSERT_FALSE(mem.Put(IK("a", 1).bytes(), "1"));
    ASSERT_FALSE(mem.Put(IK("b", 2).bytes(), "2"));
    cMem f(env.s.get());
    ASSERT_FALSE(f.flush(&mem, c.level));
    EXPECT_EQ(f.level, c.want);
    EXPECT_EQ(testenv::Count(env.Log(), util::Sprintf("mem@flush created L%d@", c.want)), 1);
    EXPECT_EQ(testenv::Count(env.Log(), "N·2 S·"), 1);
    ASSERT_FALSE(f.commit(5, 2));
    version* v = env.s->version();
    EXPECT_EQ(v->tLen(c.want), 1);
    v->release();
  }
  // A retried commit: the first commit after a recovery writes a new manifest; when that fails
  // and the commit is retried, the manifest must list the tables exactly as a commit that
  // succeeded at once does.
  auto manifestAdds = [](bool fail) {
    std::map<uint64_t, int> adds;
    Env env;
    EXPECT_FALSE(env.OpenDB());
    memdb::DB mem(env.s->icmp().get(), 1 << 16);
    EXPECT_FALSE(mem.Put(IK("a", 1).bytes(), "1"));
    cMem first(env.s.get());
    EXPECT_FALSE(first.flush(&mem, 0));
    EXPECT_FALSE(first.commit(5, 1));
    EXPECT_FALSE(env.OpenDB());  // recover: the next commit writes a new manifest
    cMem f(env.s.get());
    memdb::DB mem2(env.s->icmp().get(), 1 << 16);
    EXPECT_FALSE(mem2.Put(IK("b", 2).bytes(), "2"));
    EXPECT_FALSE(f.flush(&mem2, 0));
    if (fail) {
      env.fs->FailNth(testutil::Op::kSync, 1, "MANIFEST");
      EXPECT_TRUE(f.commit(6, 2));
      env.fs->ClearFaults();
    }
    EXPECT_FALSE(f.commit(6, 2));
    EXPECT_EQ(f.rec.addedTables.size(), 1u) << "the flusher's own record is unchanged";
    std::string manifest = env.fs->Contents("/db/" + env.fs->Contents("/db/CURRENT").substr(0, 15));
    storage::StringReader r(manifest);
    journal::Reader jr(&r, nullptr, false, true);
    for (;;) {
      auto [rec, err] = jr.Next();
      if (err) break;
      std::string buf;
      EXPECT_FALSE(rec.ReadAll(&buf));
      sessionRecord sr(7);
      EXPECT_FALSE(sr.decode(std::string_view(buf)));
      for (const atRecord& a : sr.addedTables) adds[a.num]++;
    }
    return adds;
  };
  std::map<uint64_t, int> once = manifestAdds(false);
  EXPECT_EQ(once.size(), 2u);
  EXPECT_EQ(manifestAdds(true), once);
}

}  // namespace
}  // namespace leveldb
