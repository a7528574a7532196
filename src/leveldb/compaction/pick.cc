// Compaction selection.
#include <tuple>
#include <utility>

#include "leveldb/compaction/pick_internal.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"

namespace leveldb {

namespace {

// The concatenation of two lists (for the range of both input levels).
tFiles concat(const tFiles& a, const tFiles& b) {
  tFiles r;
  r.reserve(a.size() + b.size());
  r.insert(r.end(), a.begin(), a.end());
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// The overlaps of level n of v for [umin, umax]; level 0 widens as an overlapping level.
tFiles overlapsOf(const version* v, const iComparer& icmp, int n, optKey umin, optKey umax) {
  tFiles dst;
  getOverlaps(dst, icmp, v->tables[n], umin, umax, n == 0);
  return dst;
}

// Widens the size-triggered source t0 of sorted level `level` (the table at index `first`) to
// the tables that follow it, while the level is still over its budget without them and the
// source stays within half the expansion limit. A level far over budget, as a bulk load of
// random keys leaves level 1 after each level-0 compaction, is then brought back by a few
// compactions that the workers split into sub-ranges, not by one compaction per table, each
// with its own commit, while level 0 waits behind them and the writer pauses. A first table
// that overlaps nothing below stays alone: it moves down without a rewrite.
void takeExcess(const version* v, const session& s, int level, size_t first, tFiles& t0) {
  const iComparer& icmp = *s.icmp();
  const tFiles& tf = v->tables[level];
  if (!tFilesOverlaps(icmp, v->tables[level + 1], t0[0]->imin.ukey(), t0[0]->imax.ukey(), false)) {
    return;
  }
  const uint64_t levelSize = tFilesSize(tf);
  const uint64_t budget = static_cast<uint64_t>(s.o()->GetCompactionTotalSize(level));
  const uint64_t limit = static_cast<uint64_t>(s.o()->GetCompactionExpandLimit(level)) / 2;
  uint64_t taken = t0[0]->size;
  for (size_t i = first + 1; i < tf.size(); i++) {
    if (levelSize - taken <= budget || taken + tf[i]->size > limit) break;
    t0.push_back(tf[i]);
    taken += tf[i]->size;
  }
}

}  // namespace

compaction::compaction(session* s, version* v, int level)
    : s(s), v(v), level(level), maxGPOverlaps(s->o()->GetCompactionGPOverlaps(level)) {
  int n = s->o()->GetNumLevel();
  tPtrs.assign(n, 0);
  snapTPtrs.assign(n, 0);
  iro_.DontFillCache = true;
  iro_.Strict = opt::StrictOverride;
  if (s->o()->GetStrict(opt::StrictCompaction)) iro_.Strict |= opt::StrictReader;
}

std::unique_ptr<compaction> newCompaction(session* s, version* v, int level, tFiles t0) {
  std::unique_ptr<compaction> c(new compaction(s, v, level));
  c->tables[0] = std::move(t0);
  c->expand();
  c->save();
  return c;
}

void compaction::expand() {
  const iComparer& icmp = *s->icmp();
  int64_t limit = s->o()->GetCompactionExpandLimit(level);
  int numLevel = s->o()->GetNumLevel();

  auto [imin0, imax0] = getRange(icmp, tables[0]);
  tFiles t0 = overlapsOf(v, icmp, level, imin0.ukey(), imax0.ukey());
  if (t0.size() != tables[0].size()) std::tie(imin0, imax0) = getRange(icmp, t0);
  tFiles t1 = overlapsOf(v, icmp, level + 1, imin0.ukey(), imax0.ukey());

  auto [amin, amax] = getRange(icmp, concat(t0, t1));

  // Take more tables of level L when that does not pull in more of level L+1.
  if (!t1.empty()) {
    tFiles exp0 = overlapsOf(v, icmp, level, amin.ukey(), amax.ukey());
    if (exp0.size() > t0.size() &&
        static_cast<int64_t>(tFilesSize(t1) + tFilesSize(exp0)) < limit) {
      auto [xmin, xmax] = getRange(icmp, exp0);
      tFiles exp1 = overlapsOf(v, icmp, level + 1, xmin.ukey(), xmax.ukey());
      if (exp1.size() == t1.size()) {
        s->logf(
            "table@compaction expanding L%d+L%d (F·%d S·%s)+(F·%d S·%s) -> (F·%d S·%s)+(F·%d "
            "S·%s)",
            level, level + 1, static_cast<int>(t0.size()),
            shortenb(static_cast<int64_t>(tFilesSize(t0))).c_str(), static_cast<int>(t1.size()),
            shortenb(static_cast<int64_t>(tFilesSize(t1))).c_str(), static_cast<int>(exp0.size()),
            shortenb(static_cast<int64_t>(tFilesSize(exp0))).c_str(), static_cast<int>(exp1.size()),
            shortenb(static_cast<int64_t>(tFilesSize(exp1))).c_str());
        imin0 = std::move(xmin);
        imax0 = std::move(xmax);
        t0 = std::move(exp0);
        t1 = std::move(exp1);
        std::tie(amin, amax) = getRange(icmp, concat(t0, t1));
      }
    }
  }

  if (level + 2 < numLevel) gp = overlapsOf(v, icmp, level + 2, amin.ukey(), amax.ukey());

  tables[0] = std::move(t0);
  tables[1] = std::move(t1);
  imin = std::move(imin0);
  imax = std::move(imax0);
}

bool compaction::trivial() const {
  return tables[0].size() == 1 && tables[1].empty() && tFilesSize(gp) <= maxGPOverlaps;
}

bool compaction::baseLevelForKey(std::string_view ukey) {
  const iComparer& icmp = *s->icmp();
  int numLevel = static_cast<int>(v->tables.size());
  for (int n = level + 2; n < numLevel; n++) {
    const tFiles& tf = v->tables[n];
    int& c = tPtrs[n - level - 2];
    while (c < static_cast<int>(tf.size())) {
      const tFile& t = *tf[c];
      if (icmp.uCompare(ukey, t.imax.ukey()) <= 0) {
        if (icmp.uCompare(ukey, t.imin.ukey()) >= 0) return false;
        break;
      }
      c++;
    }
  }
  return true;
}

bool compaction::shouldStopBefore(std::string_view ikey) {
  const iComparer& icmp = *s->icmp();
  while (gpi < gp.size()) {
    const tFile& g = *gp[gpi];
    if (icmp.Compare(ikey, g.imax.bytes()) <= 0) break;
    if (seenKey) gpOverlappedBytes += g.size;
    gpi++;
  }
  seenKey = true;
  if (gpOverlappedBytes > maxGPOverlaps) {
    gpOverlappedBytes = 0;
    return true;
  }
  return false;
}

iterator::IteratorPtr compaction::newIterator() {
  bool strict = s->o()->GetStrict(opt::StrictCompaction);
  const iComparer* icmp = s->icmp().get();
  std::vector<iterator::IteratorPtr> its;
  if (level == 0) {
    for (const tFilePtr& t : tables[0]) its.push_back(s->tops()->newIterator(*t, nullptr, &iro_));
  } else {
    its.push_back(iterator::NewIndexedIterator(
        newIndexIterator(tables[0], s->tops().get(), icmp, nullptr, &iro_), strict));
  }
  if (!tables[1].empty()) {
    its.push_back(iterator::NewIndexedIterator(
        newIndexIterator(tables[1], s->tops().get(), icmp, nullptr, &iro_), strict));
  }
  return iterator::NewMergedIterator(std::move(its), icmp, strict);
}

void compaction::save() {
  snapGPI = gpi;
  snapSeenKey = seenKey;
  snapGPOverlappedBytes = gpOverlappedBytes;
  snapTPtrs = tPtrs;
}

void compaction::restore() {
  gpi = snapGPI;
  seenKey = snapSeenKey;
  gpOverlappedBytes = snapGPOverlappedBytes;
  tPtrs = snapTPtrs;
}

std::unique_ptr<compaction> compaction::subCompaction() const {
  std::unique_ptr<compaction> c(new compaction(s, v, level));
  c->tables[0] = tables[0];
  c->tables[1] = tables[1];
  c->gp = gp;
  c->imin = imin;
  c->imax = imax;
  c->released = true;  // the reference is this compaction's
  c->save();
  return c;
}

void compaction::release() {
  if (released) return;
  released = true;
  v->release();
}

std::unique_ptr<compaction> pickCompaction(session* s, const std::vector<bool>* busy) {
  version* v = s->version();
  const iComparer& icmp = *s->icmp();
  int lastLevel = s->o()->GetNumLevel() - 1;
  // A source level is free when neither it nor the level below is an input of a compaction in
  // flight.
  auto isFree = [&](int l) {
    return !busy || (!(*busy)[static_cast<size_t>(l)] && !(*busy)[static_cast<size_t>(l) + 1]);
  };
  // The free level with the highest score; the first of equal ones, as computeCompaction
  // chooses when nothing is in flight.
  int best = -1;
  double bestScore = -1;
  if (!busy) {
    best = v->cLevel;
    bestScore = v->cScore;
  } else {
    for (int l = 0; l < lastLevel; l++) {
      if (!isFree(l)) continue;
      double score = v->levelScore(l);
      if (score > bestScore) {
        best = l;
        bestScore = score;
      }
    }
  }
  int level;
  tFiles t0;
  if (bestScore >= 1 && best >= 0 && best < lastLevel) {
    level = best;
    const tFiles& tf = v->tables[level];
    const iKey cp = s->committedCompPtr(level);
    size_t first = 0;
    while (first < tf.size() && !cp.nil() &&
           icmp.Compare(tf[first]->imax.bytes(), cp.bytes()) <= 0) {
      first++;
    }
    // The pointer is past the last table: wrap around.
    if (first == tf.size()) first = 0;
    if (!tf.empty()) t0.push_back(tf[first]);
    if (level > 0 && !t0.empty()) takeExcess(v, *s, level, first, t0);
  } else if (const tSet* ts = v->getCSeek(); ts && ts->level < lastLevel && isFree(ts->level)) {
    level = ts->level;
    t0.push_back(ts->table);
  } else {
    v->release();
    return nullptr;
  }
  if (t0.empty()) {
    v->release();
    return nullptr;
  }
  return newCompaction(s, v, level, std::move(t0));
}

std::unique_ptr<compaction> getCompactionRange(session* s, int level, optKey umin, optKey umax) {
  if (level < 0 || level >= s->o()->GetNumLevel() - 1) return nullptr;
  version* v = s->version();
  tFiles t0 = overlapsOf(v, *s->icmp(), level, umin, umax);
  if (t0.empty()) {
    v->release();
    return nullptr;
  }
  // Bound the work of one compaction of a deeper level; level-0 tables overlap each other and
  // must go together.
  if (level > 0) {
    uint64_t limit = static_cast<uint64_t>(s->o()->GetCompactionSourceLimit(level));
    uint64_t total = 0;
    for (size_t i = 0; i < t0.size(); i++) {
      total += t0[i]->size;
      if (total >= limit) {
        size_t before = t0.size();
        t0.resize(i + 1);
        s->logf("table@compaction limiting F·%d -> F·%d", static_cast<int>(before),
                static_cast<int>(t0.size()));
        break;
      }
    }
  }
  return newCompaction(s, v, level, std::move(t0));
}

}  // namespace leveldb
