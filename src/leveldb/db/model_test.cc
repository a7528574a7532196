// The randomized model test of the whole database: random puts, deletes and batches (with
// repeated keys, empty values, awkward keys and large values), point reads, snapshots,
// iterators over random ranges compared move by move with an ordered map of what they must
// see (also while they are held across later writes, rotations, compactions and Close),
// CompactRange over random ranges, and reopens; under the bytewise order and a reversed one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "leveldb/batch/batch.h"
#include "leveldb/comparer/comparer.h"
#include "leveldb/db/db_testutil.h"
#include "leveldb/db/history_testutil.h"

namespace leveldb {
namespace {

struct cmpLess {
  const comparer::BasicComparer* c;
  bool operator()(const std::string& a, const std::string& b) const { return c->Compare(a, b) < 0; }
};
using Model = std::map<std::string, std::string, cmpLess>;

// Bytewise order turned around; no key shortening.
class reverseComparer final : public comparer::Comparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    return comparer::DefaultComparer()->Compare(b, a);
  }
  std::string Name() const override { return "dbtest.ReverseBytewise"; }
  std::optional<std::string> Separator(std::string, std::string_view,
                                       std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::string> Successor(std::string, std::string_view) const override {
    return std::nullopt;
  }
};

// The model of an iterator over a range of a fixed view: where it stands and what each move
// must answer.
class cursor {
 public:
  cursor(std::shared_ptr<const Model> kv, const util::Range& r) : kv_(std::move(kv)), r_(r) {
    cmpLess less = kv_->key_comp();
    lo_ = r_.Start ? kv_->lower_bound(*r_.Start) : kv_->begin();
    hi_ = r_.Limit ? kv_->lower_bound(*r_.Limit) : kv_->end();
    // An inverted range is empty.
    if (r_.Start && r_.Limit && !less(*r_.Start, *r_.Limit)) hi_ = lo_;
  }
  bool first() {
    it_ = lo_;
    state_ = it_ == hi_ ? kAfter : kOn;
    return state_ == kOn;
  }
  bool last() {
    if (lo_ == hi_) {
      state_ = kBefore;
    } else {
      it_ = std::prev(hi_);
      state_ = kOn;
    }
    return state_ == kOn;
  }
  bool seek(const std::string& k) {
    cmpLess less = kv_->key_comp();
    it_ = (r_.Start && less(k, *r_.Start)) ? lo_ : kv_->lower_bound(k);
    if (lo_ == hi_ || !inRange(it_)) it_ = hi_;
    state_ = it_ == hi_ ? kAfter : kOn;
    return state_ == kOn;
  }
  bool next() {
    if (state_ == kNew || state_ == kBefore) return first();
    if (state_ == kOn) {
      ++it_;
      state_ = it_ == hi_ ? kAfter : kOn;
    }
    return state_ == kOn;
  }
  bool prev() {
    if (state_ == kAfter) return last();
    if (state_ == kOn) {
      if (it_ == lo_) {
        state_ = kBefore;
      } else {
        --it_;
      }
    }
    return state_ == kOn;
  }
  bool valid() const { return state_ == kOn; }
  const std::string& key() const { return it_->first; }
  const std::string& value() const { return it_->second; }
  size_t size() const { return static_cast<size_t>(std::distance(lo_, hi_)); }

 private:
  bool inRange(Model::const_iterator it) const {
    if (it == kv_->end()) return false;
    if (!r_.Limit) return true;
    return kv_->key_comp()(it->first, *r_.Limit);
  }
  enum { kNew, kOn, kAfter, kBefore };
  std::shared_ptr<const Model> kv_;
  util::Range r_;
  Model::const_iterator lo_, hi_, it_;
  int state_ = kNew;  // Prev on a new iterator finds nothing, Next finds the first entry
};

std::string show(const std::optional<std::string>& s) {
  return s ? util::Quote(*s) : std::string("-");
}

struct modelConfig {
  const char* name;
  bool reverse;
  int writeBuffer;
  int blockSize;
  int restartInterval;
  opt::Compression compression;
  int tableSize;
  int totalSize = 0;  // level budgets (0: defaults, so data stays in the top levels)
  double totalMultiplier = 0;
  int numLevel = 0;
  int maxMemLevel = 0;  // -1: flushes always go to level 0
};

const modelConfig kConfigs[] = {
    {"bytewise, 16K buffer, small blocks", false, 16 << 10, 256, 2, opt::NoCompression, 8 << 10},
    {"bytewise, 64K buffer, snappy", false, 64 << 10, 4096, 16, opt::SnappyCompression, 32 << 10},
    {"reversed order, 12K buffer", true, 12 << 10, 512, 1, opt::SnappyCompression, 8 << 10},
    // Tiny level budgets spread the data over all seven levels, so deletion markers meet
    // older values several levels down.
    {"deep levels", false, 8 << 10, 512, 4, opt::NoCompression, 2 << 10, 4 << 10, 2.0, 0, -1},
    {"three levels", false, 8 << 10, 1024, 8, opt::SnappyCompression, 2 << 10, 4 << 10, 2.0, 3},
};

class modelRun {
 public:
  modelRun(const modelConfig& c, uint64_t seed, int workers)
      : rng_(seed), cmp_(c.reverse ? std::make_shared<reverseComparer>() : nullptr) {
    m_.o.CompactionWorkers = workers;
    m_.o.WriteBuffer = c.writeBuffer;
    m_.o.BlockSize = c.blockSize;
    m_.o.BlockRestartInterval = c.restartInterval;
    m_.o.Compression = c.compression;
    m_.o.CompactionTableSize = c.tableSize;
    m_.o.CompactionL0Trigger = 2;
    m_.o.CompactionTotalSize = c.totalSize;
    m_.o.CompactionTotalSizeMultiplier = c.totalMultiplier;
    m_.o.NumLevel = c.numLevel;
    m_.o.MaxMemCompationLevel = c.maxMemLevel;
    if (cmp_) m_.o.Comparer = cmp_;
    const comparer::BasicComparer* bc = cmp_ ? cmp_.get() : comparer::DefaultComparer();
    model_ = Model(cmpLess{bc});
  }

  void run(int steps) {
    ASSERT_FALSE(m_.open());
    for (step_ = 0; step_ < steps; step_++) {
      SCOPED_TRACE(util::Sprintf("step %d", step_));
      int op = static_cast<int>(rng_() % 1000);
      if (op < 300) {
        put();
      } else if (op < 420) {
        del();
      } else if (op < 500) {
        batch(false);
      } else if (op < 503) {
        batch(true);
      } else if (op < 600) {
        pointRead();
      } else if (op < 680) {
        walk();
      } else if (op < 700) {
        holdIterator();
      } else if (op < 780) {
        stepHeld();
      } else if (op < 800) {
        releaseOne(held_);
      } else if (op < 830) {
        takeSnapshot();
      } else if (op < 850) {
        releaseOne(snaps_);
      } else if (op < 890) {
        snapshotRead();
      } else if (op < 905) {
        compact(false);
      } else if (op < 925) {
        compact(true);
      } else if (op < 932) {
        reopen();
      } else {
        put();
      }
      if (testing::Test::HasFatalFailure()) return;
      // Compactions of disjoint levels commit in any order; none may leave a sorted level
      // with overlapping tables.
      dbtest::expectLevelsSorted(m_.db.get());
    }
    // The end state, read whole in both directions.
    auto view = std::make_shared<const Model>(model_);
    auto it = m_.db->NewIterator();
    auto mi = view->begin();
    for (bool ok = it->First(); ok; ok = it->Next(), ++mi) {
      ASSERT_NE(mi, view->end()) << "extra key " << util::Quote(std::string(it->Key()));
      ASSERT_EQ(it->Key(), mi->first);
      ASSERT_EQ(it->Value(), mi->second);
    }
    ASSERT_EQ(mi, view->end()) << "missing key " << util::Quote(mi->first);
    auto ri = view->rbegin();
    for (bool ok = it->Last(); ok; ok = it->Prev(), ++ri) {
      ASSERT_NE(ri, view->rend());
      ASSERT_EQ(it->Key(), ri->first);
    }
    ASSERT_EQ(ri, view->rend());
    ASSERT_FALSE(it->GetError());
    it->Release();
    dbtest::expectUniqueSeqs(m_.db.get());
    std::string levels;
    for (int l = 0; l < opt::Or(&m_.o).GetNumLevel(); l++) {
      levels += util::Sprintf(" %d", dbtest::tablesAt(m_.db.get(), l));
    }
    std::printf("  tables per level:%s; %d reopens, %d compactions asked\n", levels.c_str(),
                reopens_, compactions_);
    held_.clear();
    snaps_.clear();
    ASSERT_FALSE(m_.close());
    countLog();
  }

  // Compactions split into key sub-ranges so far.
  int splits() const { return splits_; }
  // Compactions started while another was in flight so far.
  int parallel() const { return parallel_; }

 private:
  struct heldIter {
    heldIter(iterator::IteratorPtr i, cursor cur) : it(std::move(i)), c(std::move(cur)) {}
    heldIter(const heldIter&) = delete;
    iterator::IteratorPtr it;
    cursor c;
    bool closed = false;  // the database was closed since it was made
    bool failed = false;
    ~heldIter() {
      if (it) it->Release();
    }
  };
  struct heldSnap {
    SnapshotPtr s;
    std::shared_ptr<const Model> view;
  };

  std::string key() {
    int r = static_cast<int>(rng_() % 100);
    if (r < 88) return util::Sprintf("k%03d", static_cast<int>(rng_() % 160));
    static const std::string special[] = {
        std::string(),
        std::string(1, '\0'),
        std::string(2, '\0'),
        "\xff",
        "\xff\xff",
        "k",
        "k0",
        std::string("k0\0", 3),
        std::string("k000\0", 5),
        "k000\xff",
        std::string(300, 'z'),
        std::string(40, '\xff') + "end",
        "\x01\x02\x03",
        "k160",
        "kz",
    };
    return special[rng_() % (sizeof special / sizeof special[0])];
  }
  std::string value() {
    int r = static_cast<int>(rng_() % 100);
    std::string v = util::Sprintf("s%d.", step_);
    if (r < 5) return {};
    if (r < 8) return v + std::string(5000 + rng_() % 8000, 'L');
    return v + std::string(rng_() % 90, 'a' + step_ % 26);
  }
  util::Range range() {
    util::Range r;
    if (rng_() % 3) r.Start = key();
    if (rng_() % 3) r.Limit = key();
    return r;
  }
  template <typename T>
  void releaseOne(std::vector<T>& v) {
    if (!v.empty()) v.erase(v.begin() + static_cast<long>(rng_() % v.size()));
  }
  void put() {
    std::string k = key(), v = value();
    ASSERT_FALSE(m_.db->Put(k, v)) << util::Quote(k);
    model_[k] = v;
  }
  void del() {
    std::string k = key();
    ASSERT_FALSE(m_.db->Delete(k));
    model_.erase(k);
  }
  // A batch whose records may touch one key several times; `large` makes it big enough for
  // the journal-writer path.
  void batch(bool large) {
    Batch b;
    int n = large ? 24 : 1 + static_cast<int>(rng_() % 10);
    std::string again = key();
    for (int i = 0; i < n || (large && b.size() < (128 << 10)); i++) {
      std::string k = rng_() % 4 == 0 ? again : key();
      if (rng_() % 3 == 0) {
        ASSERT_FALSE(b.Delete(k));
        model_.erase(k);
      } else {
        std::string v = large ? value() + std::string(6000, 'B') : value();
        ASSERT_FALSE(b.Put(k, v));
        model_[k] = v;
      }
    }
    if (large) {
      ASSERT_GE(b.size(), 128 << 10);
    }
    ASSERT_FALSE(m_.db->Write(&b));
  }
  void expectRead(const Result<std::string>& r, const Result<bool>& h, const Model& kv,
                  const std::string& k) {
    auto it = kv.find(k);
    if (it != kv.end()) {
      ASSERT_FALSE(r.err) << util::Quote(k) << ": " << r.err.Text();
      ASSERT_EQ(r.value, it->second) << util::Quote(k);
      ASSERT_TRUE(h.value) << util::Quote(k);
    } else {
      ASSERT_EQ(r.err, errors::ErrNotFound()) << util::Quote(k);
      ASSERT_FALSE(h.value) << util::Quote(k);
    }
    ASSERT_FALSE(h.err) << h.err.Text();
  }
  void pointRead() {
    std::string k = key();
    expectRead(m_.db->Get(k), m_.db->Has(k), model_, k);
  }
  void snapshotRead() {
    if (snaps_.empty()) return;
    heldSnap& s = snaps_[rng_() % snaps_.size()];
    std::string k = key();
    expectRead(s.s->Get(k), s.s->Has(k), *s.view, k);
  }
  void takeSnapshot() {
    auto [s, err] = m_.db->GetSnapshot();
    ASSERT_FALSE(err) << err.Text();
    snaps_.push_back({std::move(s), std::make_shared<const Model>(model_)});
    if (snaps_.size() > 5) snaps_.erase(snaps_.begin());
  }
  // One random move of it, checked against c; false once the iterator has failed.
  void move(iterator::Iterator* it, cursor& c, bool mayFail, bool* failed) {
    int op = static_cast<int>(rng_() % 10);
    bool got = false, want = false;
    std::string what;
    switch (op) {
      case 0:
        what = "First";
        got = it->First();
        want = c.first();
        break;
      case 1:
        what = "Last";
        got = it->Last();
        want = c.last();
        break;
      case 2:
      case 3: {
        std::string k = key();
        what = "Seek " + util::Quote(k);
        got = it->Seek(k);
        want = c.seek(k);
        break;
      }
      case 4:
      case 5:
      case 6:
        what = "Next";
        got = it->Next();
        want = c.next();
        break;
      default:
        what = "Prev";
        got = it->Prev();
        want = c.prev();
        break;
    }
    if (mayFail && !got && it->GetError()) {
      // After Close an iterator may stop with an error; it then stays stopped.
      *failed = true;
      ASSERT_FALSE(it->Valid());
      return;
    }
    ASSERT_FALSE(it->GetError()) << what << ": " << it->GetError().Text();
    ASSERT_EQ(got, want) << what << (want ? " should find " + util::Quote(c.key()) : "");
    ASSERT_EQ(it->Valid(), want) << what;
    if (want) {
      ASSERT_EQ(it->Key(), c.key()) << what;
      ASSERT_EQ(it->Value(), c.value()) << what << " at " << util::Quote(c.key());
    }
  }
  // A new iterator (of the database or of a snapshot, over a random range) walked with
  // random moves.
  void walk() {
    util::Range r = range();
    SCOPED_TRACE("range [" + show(r.Start) + ", " + show(r.Limit) + ")");
    iterator::IteratorPtr it;
    std::shared_ptr<const Model> view;
    bool whole = rng_() % 4 == 0;
    const util::Range* rp = whole ? nullptr : &r;
    if (!snaps_.empty() && rng_() % 3 == 0) {
      heldSnap& s = snaps_[rng_() % snaps_.size()];
      it = s.s->NewIterator(rp);
      view = s.view;
    } else {
      it = m_.db->NewIterator(rp);
      view = std::make_shared<const Model>(model_);
    }
    cursor c(view, whole ? util::Range{} : r);
    bool failed = false;
    for (int i = 0; i < 40; i++) {
      move(it.get(), c, false, &failed);
      if (testing::Test::HasFatalFailure()) break;
    }
    it->Release();
  }
  // An iterator kept open while the test goes on: its view must not change.
  void holdIterator() {
    util::Range r = range();
    auto h = std::make_unique<heldIter>(m_.db->NewIterator(&r),
                                        cursor(std::make_shared<const Model>(model_), r));
    held_.push_back(std::move(h));
    if (held_.size() > 4) held_.erase(held_.begin());
  }
  void stepHeld() {
    if (held_.empty()) return;
    heldIter& h = *held_[rng_() % held_.size()];
    if (h.failed) return;
    for (int i = 0, n = 1 + static_cast<int>(rng_() % 6); i < n && !h.failed; i++) {
      move(h.it.get(), h.c, h.closed, &h.failed);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  void compact(bool ranged) {
    util::Range r = ranged ? range() : util::Range{};
    Error err = m_.db->CompactRange(r);
    ASSERT_FALSE(err) << err.Text();
    dbtest::expectLevelsSorted(m_.db.get());
    compactions_++;
  }
  // Close and open again; held iterators live on (they may fail now, but must not lie), and
  // a held snapshot reports that the database is closed.
  void reopen() {
    std::vector<heldSnap> oldSnaps = std::move(snaps_);
    snaps_.clear();
    Error err = m_.db->Close();
    ASSERT_FALSE(err) << err.Text();
    countLog();
    for (auto& h : held_) h->closed = true;
    for (auto& s : oldSnaps) {
      ASSERT_EQ(s.s->Get("k001").err, ErrClosed());
    }
    oldSnaps.clear();
    m_.db.reset();
    ASSERT_FALSE(m_.open()) << m_.infoLog();
    reopens_++;
  }

  // The info log of the database just closed (it starts afresh at the next open).
  void countLog() {
    const std::string log = m_.infoLog();
    splits_ += dbtest::countLines(log, "table@compaction split");
    parallel_ += dbtest::countLines(log, "table@compaction parallel");
  }

  std::mt19937_64 rng_;
  std::shared_ptr<const comparer::Comparer> cmp_;
  dbtest::memDatabase m_;
  Model model_{cmpLess{comparer::DefaultComparer()}};
  std::vector<std::unique_ptr<heldIter>> held_;
  std::vector<heldSnap> snaps_;
  int step_ = 0;
  int reopens_ = 0, compactions_ = 0, splits_ = 0, parallel_ = 0;
};

// The database disagrees with an ordered map: a lost or resurrected key, a wrong value, a
// snapshot or held iterator seeing a later write, a wrong answer to one move of an iterator
// over a range, or a difference after a compaction or reopen.
TEST(DBModel, RandomOperations) {
  dbhist::Watchdog dog(std::chrono::seconds(90));
  const int steps = dbhist::soak() ? 40000 : 1500 / dbtest::kScale;
  // With several workers, large compactions are split into key sub-ranges built side by side;
  // with any number, compactions of disjoint levels run at the same time.
  for (int workers : {1, 2, 4}) {
    int splits = 0, parallel = 0;
    for (uint64_t seed : dbhist::seeds({1, 2})) {
      for (const modelConfig& c : kConfigs) {
        std::string label = util::Sprintf("seed %llu, %s, %d workers",
                                          static_cast<unsigned long long>(seed), c.name, workers);
        SCOPED_TRACE(label);
        std::printf("model run: %s (LEVELDB_SEED=%llu replays it)\n", label.c_str(),
                    static_cast<unsigned long long>(seed));
        dog.step(label);
        modelRun run(c, seed, workers);
        run.run(steps);
        if (HasFatalFailure()) return;
        splits += run.splits();
        parallel += run.parallel();
      }
    }
    EXPECT_EQ(splits > 0, workers > 1) << "split compactions with " << workers << " workers";
    std::printf("%d workers: %d split compactions, %d beside another\n", workers, splits, parallel);
    // Tiny level budgets keep several levels over budget at once, so compactions of disjoint
    // levels run side by side whatever the number of sub-range workers; the runs shortened
    // for the sanitizers may be over before any does (DBCompaction.LevelZeroCompactsBesideA
    // DeeperOne makes it happen on purpose).
    if (dbtest::kScale == 1) {
      EXPECT_GT(parallel, 0) << "compactions beside another with " << workers << " workers";
    }
  }
}

// ---- Concurrent readers of atomic batches ----

// Accounts whose balances only ever move in whole batches: the sum over all of them is
// constant in every consistent view.
constexpr int kAccounts = 24;
constexpr int64_t kInitial = 1000;

std::string account(int i) { return util::Sprintf("acct%02d", i); }
std::string balance(int64_t v) {
  return util::Sprintf("%010lld|", static_cast<long long>(v)) + std::string(150, '.');
}
int64_t parseBalance(std::string_view v) {
  return std::strtoll(std::string(v.substr(0, 10)).c_str(), nullptr, 10);
}

// A reader sees half of a batch (an iterator, a snapshot's reads or a snapshot's iterator
// whose sum of balances is off) while writers move money between accounts in two-record
// batches and memory tables rotate, flush and compact underneath; after a reopen every
// balance is the one its writer wrote last.
TEST(DBModel, ConcurrentReadersSeeWholeBatches) {
  dbhist::Watchdog dog(std::chrono::seconds(90));
  for (uint64_t seed : dbhist::seeds({9}, 3)) {
    SCOPED_TRACE(util::Sprintf("seed %llu", static_cast<unsigned long long>(seed)));
    dog.step(util::Sprintf("concurrent batches, seed %llu", static_cast<unsigned long long>(seed)));
    dbtest::memDatabase m;
    m.o.WriteBuffer = 16 << 10;
    m.o.CompactionTableSize = 8 << 10;
    m.o.CompactionL0Trigger = 2;
    ASSERT_FALSE(m.open());
    DB* db = m.db.get();
    {
      Batch b;
      for (int i = 0; i < kAccounts; i++) ASSERT_FALSE(b.Put(account(i), balance(kInitial)));
      ASSERT_FALSE(db->Write(&b));
    }
    const int64_t total = kAccounts * kInitial;
    const int writers = 4, perWriter = kAccounts / writers;
    const int moves = (dbhist::soak() ? 20000 : 1500) / dbtest::kScale;
    std::atomic<int> writersLeft{writers};
    std::atomic<int> bad{0};
    std::mutex failMu;
    std::string firstFailure;
    auto fail = [&](const std::string& why) {
      std::lock_guard l(failMu);
      if (bad++ == 0) firstFailure = why;
    };
    std::vector<std::vector<int64_t>> finals(writers);
    std::vector<std::thread> ts;
    for (int t = 0; t < writers; t++) {
      ts.emplace_back([&, t] {
        std::mt19937_64 rng(seed * 31 + t);
        std::vector<int64_t> mine(perWriter, kInitial);
        for (int i = 0; i < moves && !bad.load(); i++) {
          int a = static_cast<int>(rng() % perWriter), c = static_cast<int>(rng() % perWriter);
          if (a == c) continue;
          int64_t x = static_cast<int64_t>(rng() % 50);
          mine[a] -= x;
          mine[c] += x;
          Batch b;
          (void)b.Put(account(t * perWriter + a), balance(mine[a]));
          (void)b.Put(account(t * perWriter + c), balance(mine[c]));
          if (Error err = db->Write(&b)) {
            fail("write: " + err.Text());
            break;
          }
        }
        finals[t] = mine;
        writersLeft--;
      });
    }
    // Sums an iterator's view; empty when it adds up.
    auto sumIter = [&](iterator::Iterator* it, bool backward) -> std::string {
      int64_t sum = 0;
      int n = 0;
      for (bool ok = backward ? it->Last() : it->First(); ok;
           ok = backward ? it->Prev() : it->Next()) {
        sum += parseBalance(it->Value());
        n++;
      }
      if (Error err = it->GetError()) return "iterator error: " + err.Text();
      if (n != kAccounts || sum != total) {
        return util::Sprintf("%s iterator saw %d accounts summing to %lld",
                             backward ? "backward" : "forward", n, static_cast<long long>(sum));
      }
      return {};
    };
    for (int r = 0; r < 3; r++) {
      ts.emplace_back([&, r] {
        std::mt19937_64 rng(seed * 77 + r);
        while (writersLeft.load() > 0 && !bad.load()) {
          int kind = static_cast<int>(rng() % 3);
          if (kind == 0) {
            auto it = db->NewIterator();
            std::string why = sumIter(it.get(), rng() % 2);
            it->Release();
            if (!why.empty()) fail(why);
          } else {
            auto [snap, err] = db->GetSnapshot();
            if (err) {
              fail("snapshot: " + err.Text());
              break;
            }
            std::this_thread::yield();  // let writes land after the snapshot
            if (kind == 1) {
              int64_t sum = 0;
              for (int i = 0; i < kAccounts; i++) {
                auto [v, gerr] = snap->Get(account(i));
                if (gerr) {
                  fail("snapshot get: " + gerr.Text());
                  break;
                }
                sum += parseBalance(v);
              }
              if (sum != total)
                fail(util::Sprintf("snapshot reads sum to %lld", static_cast<long long>(sum)));
            } else {
              auto it = snap->NewIterator();
              std::string why = sumIter(it.get(), rng() % 2);
              it->Release();
              if (!why.empty()) fail("snapshot " + why);
            }
            snap->Release();
          }
        }
      });
    }
    ts.emplace_back([&] {
      while (writersLeft.load() > 0 && !bad.load()) {
        if (Error err = db->CompactRange(util::Range{})) {
          fail("CompactRange: " + err.Text());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    for (auto& t : ts) t.join();
    ASSERT_EQ(bad.load(), 0) << firstFailure;
    ASSERT_FALSE(m.close());
    ASSERT_FALSE(m.open());
    for (int t = 0; t < writers; t++) {
      for (int i = 0; i < perWriter; i++) {
        auto [v, err] = m.db->Get(account(t * perWriter + i));
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(parseBalance(v), finals[t][i]) << account(t * perWriter + i);
      }
    }
  }
}

}  // namespace
}  // namespace leveldb
