/*
 * Serves reads from per-level lists of sorted tables, builds the next set of lists from a record
 * of added and deleted tables, and works out when a compaction is due. Level 0 is ordered by
 * descending file number and its tables may overlap, so it is scanned; deeper levels are ordered
 * by key and disjoint, which the binary searches rely on. A point lookup runs through
 * walkOverlapping and may leave a seek hint, which needCompaction weighs beside the score from
 * computeCompaction. Versions are reference counted and chained: one that reaches zero removes the
 * tables its successor lacks.
 */
#include <algorithm>
#include <unordered_set>

#include "leveldb/errors/errors.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

// ---- Level file lists ----

bool lessByKey(const iComparer& icmp, const tFile& i, const tFile& j) {
  int r = icmp.Compare(i.imin.bytes(), j.imin.bytes());
  if (r != 0) return r < 0;
  return i.num() < j.num();
}

// Descending: table 9 sorts before table 4.
bool lessByNum(const tFile& i, const tFile& j) { return i.num() > j.num(); }

void sortByKey(const iComparer& icmp, tFiles& tf) {
  std::sort(tf.begin(), tf.end(),
            [&](const tFilePtr& a, const tFilePtr& b) { return lessByKey(icmp, *a, *b); });
}

void sortByNum(tFiles& tf) {
  std::sort(tf.begin(), tf.end(),
            [](const tFilePtr& a, const tFilePtr& b) { return lessByNum(*a, *b); });
}

uint64_t tFilesSize(const tFiles& tf) {
  uint64_t n = 0;
  for (const auto& t : tf) n += t->size;
  return n;
}

// Index of the first table whose smallest key is >= ikey, or tf.size() if there is none. tf must
// be in key order. With tables starting at a, f and m, searching for g gives 2, so the result
// serves as an exclusive limit.
int searchMin(const iComparer& icmp, const tFiles& tf, std::string_view ikey) {
  auto it = std::partition_point(tf.begin(), tf.end(), [&](const tFilePtr& t) {
    return icmp.Compare(t->imin.bytes(), ikey) < 0;
  });
  return static_cast<int>(it - tf.begin());
}

// Index of the first table whose largest key is >= ikey, or tf.size(). In a sorted, disjoint list
// no other table can hold ikey, but this one may also start above it, so callers still have to
// check imin.
int searchMax(const iComparer& icmp, const tFiles& tf, std::string_view ikey) {
  auto it = std::partition_point(tf.begin(), tf.end(), [&](const tFilePtr& t) {
    return icmp.Compare(t->imax.bytes(), ikey) < 0;
  });
  return static_cast<int>(it - tf.begin());
}

bool tFilesOverlaps(const iComparer& icmp, const tFiles& tf, optKey umin, optKey umax,
                    bool unsorted) {
  if (unsorted) {
    for (const auto& t : tf) {
      if (t->overlaps(icmp, umin, umax)) return true;
    }
    return false;
  }
  size_t i = 0;
  // An absent or empty lower bound starts the check at the first table.
  if (umin && !umin->empty()) {
    // Higher sequences sort first within a user key, so this probe precedes the stored entries of
    // umin, and a table that ends exactly at umin is still found.
    iKey k = newIkey(*umin, kMaxSequence, kTypeSeek);
    i = static_cast<size_t>(searchMax(icmp, tf, k.bytes()));
  }
  if (i >= tf.size()) return false;
  // Table i ends at or after umin, so it misses the range only by starting above umax, and then
  // the tables after it do too. An absent umax makes before() false, hence an overlap.
  return !tf[i]->before(icmp, umax);
}

// Collects the tables meeting the range, widening the range to cover each table taken. With
// overlapped set, tables [a,d] and [c,h] and the range e..f, [c,h] moves umin to c, which brings
// in [a,d], and both are returned. Every restart strictly widens a bound to some table's key, so
// the loop ends. dst must not be tf itself, because it is cleared first.
void getOverlaps(tFiles& dst, const iComparer& icmp, const tFiles& tf, optKey umin, optKey umax,
                 bool overlapped) {
  dst.clear();
  // The widened bounds are views into the tables' keys, which outlive this call.
  for (size_t i = 0; i < tf.size();) {
    const tFilePtr& t = tf[i];
    if (t->overlaps(icmp, umin, umax)) {
      // Restarts on sorted levels too: a table already passed over may end at the new umin, since
      // neighbouring tables can share a user key at their border.
      if (umin && icmp.uCompare(t->imin.ukey(), *umin) < 0) {
        umin = t->imin.ukey();
        dst.clear();
        i = 0;
        continue;
      }
      // In a key-sorted list a higher umax can only bring in tables still ahead, so the walk goes
      // on without a restart.
      if (umax && icmp.uCompare(t->imax.ukey(), *umax) > 0) {
        umax = t->imax.ukey();
        // Level-0 tables may overlap each other: an earlier table may meet the wider range.
        if (overlapped) {
          dst.clear();
          i = 0;
          continue;
        }
      }
      dst.push_back(t);
    }
    i++;
  }
}

// Compares every table, so tf may be in any order. An empty list gives two default-constructed
// keys.
std::pair<iKey, iKey> getRange(const iComparer& icmp, const tFiles& tf) {
  std::pair<iKey, iKey> r;
  for (size_t i = 0; i < tf.size(); i++) {
    const tFilePtr& t = tf[i];
    if (i == 0) {
      r.first = t->imin;
      r.second = t->imax;
      continue;
    }
    if (icmp.Compare(t->imin.bytes(), r.first.bytes()) < 0) r.first = t->imin;
    if (icmp.Compare(t->imax.bytes(), r.second.bytes()) > 0) r.second = t->imax;
  }
  return r;
}

namespace {

// The array behind a level iterator: a narrowed copy of the level's list.
class tFilesArrayIndexer final : public iterator::ArrayIndexer {
 public:
  tFilesArrayIndexer(tFiles tf, tOps* tops, const iComparer* icmp, std::optional<util::Range> slice,
                     const opt::ReadOptions* ro)
      : tf_(std::move(tf)), tops_(tops), icmp_(icmp), slice_(std::move(slice)) {
    // Copied, as tables are opened later through Get; hasRo_ preserves the difference between null
    // and given options.
    if (ro) {
      ro_ = *ro;
      hasRo_ = true;
    }
  }

  int Len() const override { return static_cast<int>(tf_.size()); }
  int Search(std::string_view key) const override { return searchMax(*icmp_, tf_, key); }
  iterator::IteratorPtr Get(int i) override {
    // Only the first and the last table can stick out of the range.
    const util::Range* r = nullptr;
    if (slice_ && (i == 0 || i == Len() - 1)) r = &*slice_;
    return tops_->newIterator(*tf_[i], r, hasRo_ ? &ro_ : nullptr);
  }

 private:
  // These pointers keep the tFile objects alive, not the files on disk: releaseNB decides on
  // removal by file number, whoever still points at a tFile.
  tFiles tf_;
  tOps* tops_;
  const iComparer* icmp_;
  std::optional<util::Range> slice_;
  opt::ReadOptions ro_;
  bool hasRo_ = false;
};

// An index iterator that owns the array it walks.
class ownedArrayIndexer final : public iterator::IteratorIndexer {
 public:
  explicit ownedArrayIndexer(std::unique_ptr<tFilesArrayIndexer> a)
      : a_(std::move(a)), it_(iterator::NewArrayIndexer(a_.get())) {}

  bool First() override { return it_->First(); }
  bool Last() override { return it_->Last(); }
  bool Seek(std::string_view key) override { return it_->Seek(key); }
  bool Next() override { return it_->Next(); }
  bool Prev() override { return it_->Prev(); }
  bool Valid() const override { return it_->Valid(); }
  Error GetError() const override { return it_->GetError(); }
  void Release() override { it_->Release(); }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override { it_->SetReleaser(std::move(r)); }
  iterator::IteratorPtr Get() override { return it_->Get(); }

 private:
  std::unique_ptr<tFilesArrayIndexer> a_;  // declared first: destroyed after it_
  iterator::IteratorIndexerPtr it_;
};

}  // namespace

// Narrows a key-sorted level to the tables that can meet the slice: from the first one ending at
// or after Start up to, not including, the first one starting at or after Limit. With tables a-c,
// f-h and m-p, the slice g..m leaves just f-h.
iterator::IteratorIndexerPtr newIndexIterator(const tFiles& tf, tOps* tops, const iComparer* icmp,
                                              const util::Range* slice,
                                              const opt::ReadOptions* ro) {
  size_t start = 0, limit = tf.size();
  std::optional<util::Range> sl;
  if (slice) {
    sl = *slice;
    if (slice->Start) start = static_cast<size_t>(searchMax(*icmp, tf, *slice->Start));
    if (slice->Limit) limit = static_cast<size_t>(searchMin(*icmp, tf, *slice->Limit));
    // An inverted range holds nothing.
    if (limit < start) limit = start;
  }
  tFiles narrowed(tf.begin() + static_cast<std::ptrdiff_t>(start),
                  tf.begin() + static_cast<std::ptrdiff_t>(limit));
  return std::make_unique<ownedArrayIndexer>(
      std::make_unique<tFilesArrayIndexer>(std::move(narrowed), tops, icmp, std::move(sl), ro));
}

// ---- Versions ----

version::version(session* s) : s(s), tables(static_cast<size_t>(s->o()->GetNumLevel())) {}

// The version owns the seek hint that get() may have allocated and published.
version::~version() { delete cSeek.load(std::memory_order_acquire); }

// Takes the version lock itself; a caller already holding it uses releaseNB.
void version::release() {
  util::MutexLock l(s->versionMu());
  releaseNB();
}

// The caller must hold the version lock, and must not use this version afterwards unless it has
// another reference, because it may be deleted here.
void version::releaseNB() {
  // A loop along the chain: each version that reaches 0 drops the reference it holds on its
  // successor, which may reach 0 in turn.
  version* v = this;
  while (v != nullptr) {
    v->ref_--;
    if (v->ref_ > 0) return;
    if (v->ref_ < 0) util::Fatal("negative version ref");
    version* nx = v->next_;
    // Compares with the direct successor by number across all levels, so a table that merely moved
    // level is kept. If this version lists 4, 5, 6 and the successor 5, 6, 9, only 4 is removed.
    // Without a successor no file is removed.
    if (nx != nullptr) {
      std::unordered_set<uint64_t> kept;
      for (const auto& level : nx->tables) {
        for (const auto& t : level) kept.insert(t->num());
      }
      for (const auto& level : v->tables) {
        for (const auto& t : level) {
          if (kept.count(t->num()) == 0) v->s->tops()->remove(*t);
        }
      }
    }
    v->next_ = nullptr;
    delete v;
    v = nx;
  }
}

// Visits the tables that may hold ikey, from level 0 down. False from f ends the whole walk at
// once, without calling lf for that level; lf, which may be empty, runs after each level that has
// tables, and its false also ends the walk.
void version::walkOverlapping(std::string_view ikey,
                              const std::function<bool(int, const tFilePtr&)>& f,
                              const std::function<bool(int)>& lf) {
  std::string_view ukey = iKey::ukeyOf(ikey);
  for (size_t level = 0; level < tables.size(); level++) {
    const tFiles& tf = tables[level];
    if (tf.empty()) continue;
    if (level == 0) {
      for (const auto& t : tf) {
        if (t->overlaps(*s->icmp(), ukey, ukey)) {
          if (!f(0, t)) return;
        }
      }
    } else {
      size_t i = static_cast<size_t>(searchMax(*s->icmp(), tf, ikey));
      if (i < tf.size()) {
        const tFilePtr& t = tf[i];
        // The table found may start past the key: with tables a-c and f-h, key d finds f-h and is
        // skipped here. User keys are compared because an ikey with a high sequence sorts before
        // an imin of the same user key, yet the table must be visited.
        if (s->icmp()->uCompare(ukey, t->imin.ukey()) >= 0) {
          if (!f(static_cast<int>(level), t)) return;
        }
      }
    }
    if (lf && !lf(static_cast<int>(level))) return;
  }
}

// A match below level 0 settles the lookup at once. Level-0 matches are held back until the whole
// level has been visited, and then the highest sequence wins.
version::getResult version::get(std::string_view ikey, const opt::ReadOptions* ro, bool noValue) {
  getResult res;
  res.err = errors::ErrNotFound();
  std::string_view ukey = iKey::ukeyOf(ikey);

  // Seek charging: the first table visited pays one seek for every further table this lookup
  // has to visit, until its budget runs out.
  std::optional<tSet> first;
  bool charged = false;

  // The best level-0 entry so far.
  bool zfound = false;
  uint64_t zseq = 0;
  kType zkt = kTypeDeletion;
  std::string zval;

  // A deletion marker ends up as ErrNotFound, hiding older values of the key in deeper levels.
  auto apply = [&](kType kt, std::string_view value) {
    switch (kt) {
      case kTypeValue:
        res.value.assign(value);
        res.err = Error();
        break;
      case kTypeDeletion:
        res.err = errors::ErrNotFound();
        break;
      default:
        util::Fatal("leveldb: invalid iKey type");
    }
  };

  walkOverlapping(
      ikey,
      [&](int level, const tFilePtr& t) -> bool {
        // A lookup that visits four tables takes up to three seeks from the first one's budget.
        if (!charged) {
          if (!first) {
            first = tSet{level, t};
          } else if (first->table->consumeSeek() <= 0) {
            charged = true;
            tSet* hint = new tSet(*first);
            tSet* expected = nullptr;
            // One hint fits per version. A lookup that finds it already set deletes its own and
            // leaves tcomp unset, so just the one that installed the hint reports it.
            if (cSeek.compare_exchange_strong(expected, hint, std::memory_order_acq_rel)) {
              res.tcomp = true;
            } else {
              delete hint;
            }
          }
        }

        // The entry is looked at in place: its value is copied only when it is the answer
        // (or the best level-0 answer so far), and the found key not at all.
        Error perr;
        bool matched = false;
        Error ferr =
            s->tops()->findEntry(*t, ikey, ro, [&](std::string_view k, std::string_view v) {
              parsedIkey p = parseIkey(k);
              if (p.err) {
                perr = p.err;
                return;
              }
              // The table yields its first key >= ikey, which may belong to another user key.
              // matched then stays false and the walk goes on.
              if (s->icmp()->uCompare(p.ukey, ukey) != 0) return;
              matched = true;
              if (level == 0) {
                // With zseq starting at 0, >= also accepts an entry of sequence 0. Sequences 4
                // then 7 end with 7, and 7 then 4 keep 7.
                if (p.seq >= zseq) {
                  zfound = true;
                  zseq = p.seq;
                  zkt = p.kt;
                  if (!noValue) zval.assign(v);
                }
                return;
              }
              apply(p.kt, noValue ? std::string_view() : v);
            });
        if (ferr) {
          // Not found here just moves on to the next table. Another error ends the lookup even if
          // level 0 already gave a match, since the unreadable table might hold a newer entry.
          if (ferr == errors::ErrNotFound()) return true;
          res.err = ferr;
          return false;
        }
        if (perr) {
          res.err = perr;
          return false;
        }
        return !matched || level == 0;
      },
      [&](int) -> bool {
        // zfound can be true only right after level 0, because returning false here stops the
        // descent.
        if (zfound) {
          if (zkt == kTypeValue) {
            res.value = std::move(zval);  // the one copy, made when it was found
            res.err = Error();
          } else {
            apply(zkt, {});
          }
          return false;
        }
        return true;
      });
  return res;
}

// Level-0 tables overlap, so each gets its own iterator; a deeper level is walked as one sequence
// whose tables are opened through Get. No version reference is taken here, so the caller must keep
// the version alive while the iterators are in use.
std::vector<iterator::IteratorPtr> version::getIterators(const util::Range* slice,
                                                         const opt::ReadOptions* ro) {
  std::vector<iterator::IteratorPtr> its;
  for (const auto& t : tables[0]) its.push_back(s->tops()->newIterator(*t, slice, ro));
  bool strict = opt::GetStrict(s->o().get(), ro, opt::StrictReader);
  for (size_t level = 1; level < tables.size(); level++) {
    if (tables[level].empty()) continue;
    its.push_back(iterator::NewIndexedIterator(
        newIndexIterator(tables[level], s->tops().get(), s->icmp().get(), slice, ro), strict));
  }
  return its;
}

versionStaging version::newStaging() { return versionStaging(this); }

// This version's lists stay unchanged, and next_ is not set here.
version* version::spawn(const sessionRecord& r) {
  versionStaging st = newStaging();
  st.commit(r);
  return st.finish();
}

void version::fillRecord(sessionRecord* r) const {
  for (size_t level = 0; level < tables.size(); level++) {
    for (const auto& t : tables[level]) r->addTableFile(static_cast<int>(level), *t);
  }
}

// Sums the sizes of tables ending at or before ikey and the offset inside those that straddle it:
// 100 and 200 bytes before it plus offset 40 in a third give 340. Only straddling tables are
// opened.
Result<uint64_t> version::offsetOf(std::string_view ikey) {
  uint64_t n = 0;
  for (size_t level = 0; level < tables.size(); level++) {
    for (const auto& t : tables[level]) {
      if (s->icmp()->Compare(t->imax.bytes(), ikey) <= 0) {
        // The whole table lies before ikey.
        n += t->size;
      } else if (s->icmp()->Compare(t->imin.bytes(), ikey) > 0) {
        // The whole table lies after ikey; at sorted levels so do all the following ones.
        if (level > 0) break;
      } else {
        Result<uint64_t> off = s->tops()->offsetOf(*t, ikey);
        if (off.err) return {0, off.err};
        n += off.value;
      }
    }
  }
  return {n, Error()};
}

// Finds how deep a new table with this key range may be placed. It must stay above any table it
// overlaps, because lookups go from the top down and would otherwise meet the older entry first.
int version::pickLevel(optKey umin, optKey umax) {
  const iComparer& icmp = *s->icmp();
  int level = 0;
  if (tFilesOverlaps(icmp, tables[0], umin, umax, true)) return 0;
  int n = static_cast<int>(tables.size());
  int maxLevel = s->o()->GetMaxMemCompationLevel();
  tFiles overlaps;
  while (level < maxLevel && level + 1 < n) {
    if (tFilesOverlaps(icmp, tables[level + 1], umin, umax, false)) break;
    // A table placed at level + 1 would later be merged with these tables, so too many overlapping
    // bytes there stop the descent.
    if (level + 2 < n) {
      getOverlaps(overlaps, icmp, tables[level + 2], umin, umax, false);
      if (tFilesSize(overlaps) > static_cast<uint64_t>(s->o()->GetCompactionGPOverlaps(level))) {
        break;
      }
    }
    level++;
  }
  return level;
}

// A score of 1 or more means a compaction is due. Level 0 is measured in tables, the others in
// bytes: 6 tables against a trigger of 4 score 1.5. The casts keep fractions that integer division
// would drop.
double version::levelScore(int level) const {
  if (level == 0) {
    return static_cast<double>(tables[0].size()) /
           static_cast<double>(s->o()->GetCompactionL0Trigger());
  }
  return static_cast<double>(tFilesSize(tables[static_cast<size_t>(level)])) /
         static_cast<double>(s->o()->GetCompactionTotalSize(level));
}

void version::computeCompaction() {
  // The last level has nowhere to compact to: it is never a source.
  int bestLevel = -1;
  double bestScore = -1;
  int n = static_cast<int>(tables.size());
  for (int level = 0; level + 1 < n; level++) {
    double score = levelScore(level);
    // Strictly greater, so the shallower level wins a tie.
    if (score > bestScore) {
      bestLevel = level;
      bestScore = score;
    }
  }
  cLevel = bestLevel;
  cScore = bestScore;
}

bool version::needCompaction() const {
  return cScore >= 1 || cSeek.load(std::memory_order_acquire) != nullptr;
}

namespace {

class versionReleaser final : public util::Releaser {
 public:
  // Does not raise the count: the reference that Release drops must already have been taken.
  explicit versionReleaser(version* v) : v_(v) {}
  void Release() override {
    util::MutexLock l(v_->s->versionMu());
    if (!once_) {
      once_ = true;
      v_->releaseNB();
    }
  }

 private:
  version* v_;
  bool once_ = false;
};

}  // namespace

std::unique_ptr<util::Releaser> newVersionReleaser(version* v) {
  return std::make_unique<versionReleaser>(v);
}

// ---- Staging ----

versionStaging::versionStaging(version* base)
    : base_(base), levels_(static_cast<size_t>(base->tables.size())) {}

// Can be called repeatedly before finish; later records override earlier ones. Deletions go first,
// so a record that deletes and adds the same number at one level keeps the table. Deleting 7 at
// level 1 and adding it at level 2 moves it.
void versionStaging::commit(const sessionRecord& r) {
  auto scratch = [&](int level) -> tablesScratch& {
    if (level < 0 || static_cast<size_t>(level) >= levels_.size()) {
      util::Fatalf("BUG: session record level %d outside 0..%zu", level, levels_.size() - 1);
    }
    return levels_[static_cast<size_t>(level)];
  };
  for (const auto& d : r.deletedTables) {
    tablesScratch& sc = scratch(d.level);
    if (!base_->tables[static_cast<size_t>(d.level)].empty()) sc.deleted.insert(d.num);
    // Also cancels an addition from an earlier commit, so such a table does not reach the new
    // version.
    sc.added.erase(d.num);
  }
  for (const auto& a : r.addedTables) {
    tablesScratch& sc = scratch(a.level);
    sc.added[a.num] = a;
    sc.deleted.erase(a.num);
  }
}

version* versionStaging::finish() {
  session* s = base_->s;
  version* nv = new version(s);
  for (size_t level = 0; level < levels_.size(); level++) {
    const tablesScratch& sc = levels_[level];
    const tFiles& base = base_->tables[level];
    tFiles& nt = nv->tables[level];
    nt.reserve(base.size() + sc.added.size());
    for (const auto& t : base) {
      // A base table that is added again is replaced by the record's entry, so its number appears
      // once. The others are shared with the base version, and their remaining seek budget carries
      // over.
      if (sc.deleted.count(t->num()) || sc.added.count(t->num())) continue;
      nt.push_back(t);
    }
    for (const auto& [num, a] : sc.added) nt.push_back(s->tableFileFromRecord(a));
    // The order the readers depend on: searchMin and searchMax need deeper levels sorted by key.
    if (level == 0) {
      sortByNum(nt);
    } else {
      sortByKey(*s->icmp(), nt);
    }
  }
  // Must follow the loop, as the scores are computed from the finished lists.
  nv->computeCompaction();
  return nv;
}

}  // namespace leveldb
