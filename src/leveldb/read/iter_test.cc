// Tests of reads: point lookups, snapshots and the database iterator.
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/db/db_testutil.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/read/reader_testpeer.h"
#include "leveldb/util/format.h"
#include "testutil/iterator_contract.h"

namespace leveldb {
namespace {

using dbtest::KV;
using dbtest::memDatabase;

iterator_contract::Entries entriesOf(const KV& kv) {
  return iterator_contract::Entries(kv.begin(), kv.end());
}

// The database iterator breaks the shared iterator contract (walks, direction switches, seeks,
// ranges, release) when the records sit in memory tables, in tables of several levels, or
// hide behind deletions and newer versions that the snapshot does not see.
TEST(DBIter, Contract) {
  for (int layout = 0; layout < 3; layout++) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    memDatabase m;
    m.o.WriteBuffer = 16 << 10;
    ASSERT_FALSE(m.open());
    KV want;
    for (int i = 0; i < 120; i++) {
      std::string k = util::Sprintf("k%04d", i * 3);
      std::string v = util::Sprintf("v%d-", i) + std::string(i % 50, 'x');
      // Noise that a correct view hides: deleted keys between the live ones, older values.
      ASSERT_FALSE(m.db->Put(util::Sprintf("k%04d", i * 3 + 1), "gone"));
      ASSERT_FALSE(m.db->Delete(util::Sprintf("k%04d", i * 3 + 1)));
      ASSERT_FALSE(m.db->Put(k, "older"));
      ASSERT_FALSE(m.db->Put(k, v));
      want[k] = v;
      if (layout == 1 && i % 30 == 29) {
        ASSERT_FALSE(m.db->CompactRange(util::Range{}));
      }
    }
    SnapshotPtr snap;
    if (layout == 2) {
      auto [sp, err] = m.db->GetSnapshot();
      ASSERT_FALSE(err);
      snap = std::move(sp);
      // Invisible to the snapshot: newer values, deletions and new keys.
      for (int i = 0; i < 120; i += 2) {
        ASSERT_FALSE(m.db->Put(util::Sprintf("k%04d", i * 3), "newer"));
        ASSERT_FALSE(m.db->Delete(util::Sprintf("k%04d", i * 3 + 3)));
        ASSERT_FALSE(m.db->Put(util::Sprintf("k%04d", i * 3 + 2), "new key"));
      }
    }
    iterator_contract::Options o;
    o.supportsRange = true;
    o.releasedErr = ErrIterReleased();
    o.randomSteps = 400;
    auto entries = entriesOf(want);
    iterator_contract::CheckIteratorContract(
        entries,
        [&](const iterator_contract::Entries&, const std::optional<util::Range>& r) {
          const util::Range* rp = r ? &*r : nullptr;
          return snap ? snap->NewIterator(rp) : m.db->NewIterator(rp);
        },
        o);
  }
}

// Direction switches land on the wrong key when deleted keys, invisible newer versions or the
// ends of the data lie between: each case runs a sequence of moves and checks every answer.
TEST(DBIter, DirectionSwitches) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> before;  // put (value) or delete ("")
    std::vector<std::pair<std::string, std::string>> after;   // invisible to the snapshot
    std::string moves;                                        // F L N P, S<key> as "Sx"
    std::vector<std::string> want;  // key after each move, "-" for not valid
  };
  const Case cases[] = {
      {"plain", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {}, "FNPN", {"a", "b", "a", "b"}},
      {"new iterator prev is false", {{"a", "1"}, {"b", "2"}}, {}, "PN", {"-", "a"}},
      {"run off the end and back",
       {{"a", "1"}, {"b", "2"}},
       {},
       "FNNPP",
       {"a", "b", "-", "b", "a"}},
      {"run off the start and back",
       {{"a", "1"}, {"b", "2"}},
       {},
       "LPPNN",
       {"b", "a", "-", "a", "b"}},
      {"deleted keys between",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"b", ""}, {"c", ""}},
       {},
       "FNPNP",
       {"a", "d", "a", "d", "a"}},
      {"invisible newer versions",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"b", "new"}, {"a", ""}, {"d", "4"}},
       "LPPNNN",
       {"c", "b", "a", "b", "c", "-"}},
      {"older versions of the key",
       {{"a", "1"}, {"a", "2"}, {"b", "1"}, {"b", "2"}, {"c", "1"}},
       {},
       "FNPNNP",
       {"a", "b", "a", "b", "c", "b"}},
      {"seek between keys and to a deleted key",
       {{"a", "1"}, {"c", "3"}, {"e", "5"}, {"c", ""}},
       {},
       "SbPScNSz",
       {"e", "a", "e", "-", "-"}},
      {"everything deleted", {{"a", "1"}, {"a", ""}}, {}, "FLNP", {"-", "-", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memDatabase m;
    ASSERT_FALSE(m.open());
    KV model;
    for (const auto& [k, v] : c.before) {
      if (v.empty()) {
        ASSERT_FALSE(m.db->Delete(k));
      } else {
        ASSERT_FALSE(m.db->Put(k, v));
      }
    }
    auto [snap, serr] = m.db->GetSnapshot();
    ASSERT_FALSE(serr);
    for (const auto& [k, v] : c.after) {
      if (v.empty()) {
        ASSERT_FALSE(m.db->Delete(k));
      } else {
        ASSERT_FALSE(m.db->Put(k, v));
      }
    }
    auto it = snap->NewIterator();
    size_t w = 0;
    for (size_t i = 0; i < c.moves.size(); i++) {
      char mv = c.moves[i];
      bool ok = false;
      switch (mv) {
        case 'F':
          ok = it->First();
          break;
        case 'L':
          ok = it->Last();
          break;
        case 'N':
          ok = it->Next();
          break;
        case 'P':
          ok = it->Prev();
          break;
        case 'S':
          ok = it->Seek(std::string(1, c.moves[++i]));
          break;
      }
      ASSERT_LT(w, c.want.size());
      const std::string& want = c.want[w++];
      SCOPED_TRACE(util::Sprintf("move %zu (%c)", w, mv));
      EXPECT_EQ(ok, want != "-");
      EXPECT_EQ(it->Valid(), want != "-");
      if (want != "-") {
        EXPECT_EQ(it->Key(), want);
      }
    }
    EXPECT_FALSE(it->GetError());
    it->Release();
  }
}

// Put / overwrite / delete, Get and Has, and a range walked in both directions.
TEST(DBIter, GetHasAndRanges) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("k", "x"));
  ASSERT_FALSE(m.db->Put("k", "y"));
  EXPECT_EQ(m.db->Get("k").value, "y");
  EXPECT_EQ(dbtest::scan(m.db.get()), (KV{{"k", "y"}}));
  ASSERT_FALSE(m.db->Delete("k"));
  ASSERT_FALSE(m.db->Delete("never there"));
  EXPECT_EQ(m.db->Get("k").err, errors::ErrNotFound());
  auto h = m.db->Has("k");
  EXPECT_FALSE(h.err);
  EXPECT_FALSE(h.value);
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_FALSE(m.db->Put(k, k));
  EXPECT_TRUE(m.db->Has("c").value);
  util::Range r{"b", "d"};
  auto it = m.db->NewIterator(&r);
  std::string fwd, bwd;
  for (it->First(); it->Valid(); it->Next()) fwd += it->Key();
  for (it->Last(); it->Valid(); it->Prev()) bwd += it->Key();
  EXPECT_EQ(fwd, "bc");
  EXPECT_EQ(bwd, "cb");
  it->Release();
  EXPECT_FALSE(it->First());
  EXPECT_EQ(it->GetError(), ErrIterReleased());
  it->Release();
}

// The empty user key is a key: an iterator standing on it gives an empty view that is not the
// absent one, in both directions, also as the first key the iterator ever held.
TEST(DBIter, EmptyKeyIsNotAbsent) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("", "empty"));
  ASSERT_FALSE(m.db->Put("a", "1"));
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    auto it = m.db->NewIterator();
    ASSERT_TRUE(forward ? it->First() : it->Last() && it->Prev());
    EXPECT_NE(it->Key().data(), nullptr);
    EXPECT_EQ(it->Key(), "");
    EXPECT_EQ(it->Value(), "empty");
    it->Release();
  }
}

// Snapshots: a snapshot keeps reading its value after an overwrite has been flushed and
// compacted; two snapshots at one number share one element; minSeq falls back to seq; a
// released snapshot refuses reads.
TEST(DBIter, Snapshots) {
  memDatabase m;
  m.o.WriteBuffer = 16 << 10;
  ASSERT_FALSE(m.open());
  dbCore* c = dbTestPeer::core(m.db);
  ASSERT_FALSE(m.db->Put("k", "x"));
  auto [s1, e1] = m.db->GetSnapshot();
  auto [s2, e2] = m.db->GetSnapshot();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(readerTestPeer::snapshotCount(m.db.get()), 1u);
  EXPECT_EQ(s1->String(), "leveldb.Snapshot{1}");
  ASSERT_FALSE(m.db->Put("k", "y"));
  for (int i = 0; i < 500; i++)
    ASSERT_FALSE(m.db->Put(util::Sprintf("f%04d", i), std::string(200, 'f')));
  ASSERT_FALSE(dbtest::flushFrozen(m.db.get()));
  ASSERT_FALSE(m.db->CompactRange(util::Range{}));
  EXPECT_EQ(s1->Get("k").value, "x");
  EXPECT_EQ(m.db->Get("k").value, "y");
  EXPECT_EQ(readerTestPeer::minSeq(m.db.get()), 1u);
  s1->Release();
  EXPECT_EQ(readerTestPeer::snapshotCount(m.db.get()), 1u);
  EXPECT_EQ(s2->Get("k").value, "x");
  s2->Release();
  s2->Release();
  EXPECT_EQ(readerTestPeer::snapshotCount(m.db.get()), 0u);
  EXPECT_EQ(readerTestPeer::minSeq(m.db.get()), c->getSeq());
  EXPECT_EQ(s1->Get("k").err, ErrSnapshotReleased());
  auto it = s1->NewIterator();
  EXPECT_FALSE(it->First());
  EXPECT_EQ(it->GetError(), ErrSnapshotReleased());
  EXPECT_EQ(readerTestPeer::aliveSnaps(m.db.get()), 0);
}

// Keys that do not parse as internal keys: a strict reader stops with the error, a lax one
// skips them.
TEST(DBIter, StrictAndLaxBadKeys) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("a", "1"));
  ASSERT_FALSE(m.db->Put("c", "3"));
  {
    memDB* mem = dbTestPeer::core(m.db)->mems().getEffectiveMem();
    ASSERT_FALSE(mem->mdb->Put("bad", "x"));  // 3 bytes: no trailer
    mem->decref();
  }
  auto strict = m.db->NewIterator();
  std::string keys;
  for (strict->First(); strict->Valid(); strict->Next()) keys += strict->Key();
  EXPECT_TRUE(strict->GetError());
  EXPECT_TRUE(errors::IsCorrupted(strict->GetError()));
  strict->Release();

  opt::ReadOptions lax;
  lax.Strict = opt::StrictOverride;
  auto it = m.db->NewIterator(nullptr, &lax);
  keys.clear();
  for (it->First(); it->Valid(); it->Next()) keys += it->Key();
  EXPECT_EQ(keys, "ac");
  keys.clear();
  for (it->Last(); it->Valid(); it->Prev()) keys += it->Key();
  EXPECT_EQ(keys, "ca");
  EXPECT_FALSE(it->GetError());
  it->Release();
}

// A raw input that fails while moving backward: the database iterator must report the error,
// not an older value of the key as if it were the newest (the newer record was never seen).
TEST(DBIter, BackwardScanReportsRawError) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  struct failingPrev final : iterator::Iterator {
    std::vector<std::pair<std::string, std::string>> e;
    int pos = -1;  // -1 before, size() after
    Error err;
    bool First() override { return set(0); }
    bool Last() override { return set(static_cast<int>(e.size()) - 1); }
    bool Seek(std::string_view) override { return set(0); }
    bool Next() override { return set(pos + 1); }
    bool Prev() override {
      if (pos == 1) {
        err = errors::New("injected read error");
        pos = -1;
        return false;
      }
      return set(pos - 1);
    }
    bool set(int p) {
      if (err) return false;
      pos = p;
      return Valid();
    }
    bool Valid() const override { return !err && pos >= 0 && pos < static_cast<int>(e.size()); }
    std::string_view Key() const override { return Valid() ? e[pos].first : std::string_view(); }
    std::string_view Value() const override { return Valid() ? e[pos].second : std::string_view(); }
    Error GetError() const override { return err; }
    void Release() override {}
    void SetReleaser(std::unique_ptr<util::Releaser>) override {}
  };
  auto raw = std::make_unique<failingPrev>();
  raw->e = {{std::string(newIkey("a", 5, kTypeValue).bytes()), "new"},
            {std::string(newIkey("a", 3, kTypeValue).bytes()), "old"}};
  dbCore* c = dbTestPeer::core(m.db);
  auto it = newDBIter(c->shared_from_this(), std::move(raw), c->icmp(), 10, true);
  EXPECT_FALSE(it->Last());
  EXPECT_FALSE(it->Valid());
  EXPECT_TRUE(it->GetError());
  it->Release();
}

// The randomized model: puts, deletes, batches, snapshots, iterators and rotations against an
// ordered map per snapshot; every iterator move is compared with the model.
TEST(DBIter, RandomModel) {
  const uint32_t seed = 20260101;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  memDatabase m;
  m.o.WriteBuffer = 8 << 10;
  ASSERT_FALSE(m.open());
  KV model;
  struct snapModel {
    SnapshotPtr s;
    KV kv;
  };
  std::vector<snapModel> snaps;
  auto key = [&] { return util::Sprintf("k%03d", static_cast<int>(rng() % 300)); };
  auto compareWalk = [&](iterator::Iterator* it, const KV& kv) {
    auto mit = kv.begin();
    bool valid = false;  // model position: mit (valid) or before/after
    int state = 0;       // 0 new, 1 on entry, 2 after end, 3 before start
    for (int step = 0; step < 60; step++) {
      int op = rng() % 5;
      bool got = false;
      switch (op) {
        case 0:
          got = it->First();
          mit = kv.begin();
          state = kv.empty() ? 2 : 1;
          break;
        case 1:
          got = it->Last();
          if (kv.empty()) {
            state = 3;
          } else {
            mit = std::prev(kv.end());
            state = 1;
          }
          break;
        case 2: {
          std::string k = key();
          got = it->Seek(k);
          mit = kv.lower_bound(k);
          state = mit == kv.end() ? 2 : 1;
          break;
        }
        case 3:
          got = it->Next();
          if (state == 0 || state == 3) {
            mit = kv.begin();
            state = kv.empty() ? 2 : 1;
          } else if (state == 1) {
            ++mit;
            state = mit == kv.end() ? 2 : 1;
          }
          break;
        case 4:
          got = it->Prev();
          if (state == 2) {
            if (kv.empty()) {
              state = 3;
            } else {
              mit = std::prev(kv.end());
              state = 1;
            }
          } else if (state == 1) {
            if (mit == kv.begin()) {
              state = 3;
            } else {
              --mit;
            }
          }
          break;
      }
      valid = state == 1;
      ASSERT_EQ(got, valid) << "op " << op << " step " << step;
      ASSERT_EQ(it->Valid(), valid);
      if (valid) {
        ASSERT_EQ(it->Key(), mit->first);
        ASSERT_EQ(it->Value(), mit->second);
      }
    }
    ASSERT_FALSE(it->GetError());
  };
  for (int step = 0; step < 3000 / dbtest::kScale; step++) {
    int op = rng() % 100;
    if (op < 45) {
      std::string k = key(), v = util::Sprintf("v%d-", step) + std::string(rng() % 100, 'x');
      ASSERT_FALSE(m.db->Put(k, v));
      model[k] = v;
    } else if (op < 60) {
      std::string k = key();
      ASSERT_FALSE(m.db->Delete(k));
      model.erase(k);
    } else if (op < 70) {
      Batch b;
      for (int i = 0, n = rng() % 8; i < n; i++) {
        std::string k = key();
        if (rng() % 3 == 0) {
          (void)b.Delete(k);
          model.erase(k);
        } else {
          std::string v = util::Sprintf("b%d-%d", step, i);
          (void)b.Put(k, v);
          model[k] = v;
        }
      }
      ASSERT_FALSE(m.db->Write(&b));
    } else if (op < 74) {
      auto [s, err] = m.db->GetSnapshot();
      ASSERT_FALSE(err);
      snaps.push_back({std::move(s), model});
      if (snaps.size() > 4) snaps.erase(snaps.begin() + rng() % snaps.size());
    } else if (op < 84) {
      auto it = m.db->NewIterator();
      compareWalk(it.get(), model);
      it->Release();
    } else if (op < 92 && !snaps.empty()) {
      snapModel& sm = snaps[rng() % snaps.size()];
      auto it = sm.s->NewIterator();
      compareWalk(it.get(), sm.kv);
      it->Release();
      std::string k = key();
      auto r = sm.s->Get(k);
      if (sm.kv.count(k)) {
        ASSERT_EQ(r.value, sm.kv[k]);
      } else {
        ASSERT_EQ(r.err, errors::ErrNotFound());
      }
    } else if (op < 96) {
      std::string k = key();
      auto r = m.db->Get(k);
      if (model.count(k)) {
        ASSERT_EQ(r.value, model[k]);
      } else {
        ASSERT_EQ(r.err, errors::ErrNotFound());
      }
    } else if (op < 98) {
      ASSERT_FALSE(m.db->CompactRange(util::Range{}));
    } else {
      snaps.clear();
      ASSERT_FALSE(m.close());
      ASSERT_FALSE(m.open());
    }
  }
  EXPECT_EQ(dbtest::scan(m.db.get()), model);
}

// Reads and writes racing Close: every call returns (ErrClosed or a result), and iterators and
// snapshots may be used and released after Close and after the handle is gone.
TEST(DBIter, CloseRacingReadersAndWriters) {
  for (int round = 0; round < 4; round++) {
    auto m = std::make_unique<memDatabase>();
    m->o.WriteBuffer = 32 << 10;
    ASSERT_FALSE(m->open());
    for (int i = 0; i < 100; i++) ASSERT_FALSE(m->db->Put(util::Sprintf("k%03d", i), "v"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    std::vector<iterator::IteratorPtr> kept(4);
    std::vector<SnapshotPtr> keptSnaps(4);
    for (int t = 0; t < 4; t++) {
      ts.emplace_back([&, t] {
        int i = 0;
        while (!stop.load()) {
          switch ((t + i++) % 4) {
            case 0: {
              Error e = m->db->Put(util::Sprintf("w%d-%d", t, i), std::string(100, 'w'));
              if (e) {
                EXPECT_EQ(e, ErrClosed());
              }
              break;
            }
            case 1: {
              auto r = m->db->Get("k050");
              if (r.err) {
                EXPECT_EQ(r.err, ErrClosed());
              }
              break;
            }
            case 2: {
              auto it = m->db->NewIterator();
              int n = 0;
              for (it->First(); it->Valid() && n < 20; it->Next()) n++;
              kept[t] = std::move(it);
              break;
            }
            case 3: {
              auto [s, e] = m->db->GetSnapshot();
              if (!e) {
                (void)s->Get("k001");
                keptSnaps[t] = std::move(s);
              }
              break;
            }
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * round));
    (void)m->db->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (auto& t : ts) t.join();
    // Use what outlived the close, then drop the handle before the iterators and snapshots.
    m->db.reset();
    for (auto& it : kept) {
      if (it) {
        for (it->First(); it->Valid(); it->Next()) {
        }
      }
    }
    for (auto& s : keptSnaps) {
      if (s) {
        EXPECT_EQ(s->Get("k001").err, ErrClosed());
      }
    }
    kept.clear();
    keptSnaps.clear();
  }
}

// A read that checked for the close just before Close ran reaches the core after the session
// has dropped its version: it gets ErrClosed (here the check is skipped by calling the core).
TEST(DBIter, ReadPastTheCloseCheckGetsErrClosed) {
  memDatabase m;
  ASSERT_FALSE(m.open());
  ASSERT_FALSE(m.db->Put("k", "v"));
  std::shared_ptr<dbCore> core = dbTestPeer::core(m.db)->shared_from_this();
  uint64_t seq = core->getSeq();
  ASSERT_FALSE(m.db->Close());

  // A key the memory table lacks, so the lookup goes on to the tables.
  EXPECT_EQ(core->reads().get("absent", seq, nullptr).err, ErrClosed());
  EXPECT_EQ(core->reads().has("absent", seq, nullptr).err, ErrClosed());
  iterator::IteratorPtr it = core->reads().newRawIterator(nullptr, nullptr);
  EXPECT_FALSE(it->First());
  EXPECT_EQ(it->GetError(), ErrClosed());
  it->Release();
}

// The raw iterator does not hold the core: used and released after Close and after the last
// handle is gone, it reaches the freed session and memory tables (AddressSanitizer reports
// it). Once with records in the memory table only, once with a table in the version too.
TEST(DBIter, RawIteratorOutlivesTheHandle) {
  for (bool withTable : {false, true}) {
    SCOPED_TRACE(withTable ? "memory table and table" : "memory table");
    memDatabase m;
    ASSERT_FALSE(m.open());
    ASSERT_FALSE(m.db->Put("a", "1"));
    if (withTable) {
      ASSERT_FALSE(m.db->CompactRange(util::Range{}));
      ASSERT_GE(dbtest::tablesAt(m.db.get(), 0) + dbtest::tablesAt(m.db.get(), 1) +
                    dbtest::tablesAt(m.db.get(), 2),
                1);
    }
    ASSERT_FALSE(m.db->Put("b", "2"));
    iterator::IteratorPtr it = dbTestPeer::core(m.db)->reads().newRawIterator(nullptr, nullptr);
    ASSERT_TRUE(it->First());
    EXPECT_EQ(parseIkey(it->Key()).ukey, "a");
    ASSERT_FALSE(m.db->Close());
    m.db.reset();
    // What the walk gives after the close does not matter here; it must end and touch only
    // memory the iterator keeps alive.
    for (int n = 0; it->Valid() && n < 10; n++) it->Next();
    (void)it->GetError();
    it->Release();
    it.reset();
  }
}

}  // namespace
}  // namespace leveldb
