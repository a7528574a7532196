// Property queries and size estimates: read-only views of the current version, the compaction
// statistics, the caches and the live handle counts.
//
// Both operations take the current version at the start and release it at the end, so they
// see one consistent set of tables while compactions go on.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/cache/cache.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

namespace {

constexpr std::string_view kPrefix = "leveldb.";

Error unknownProperty(std::string_view name) {
  return errors::New("leveldb: GetProperty: unknown property: " + std::string(name));
}

Error invalidProperty(std::string_view name) {
  return errors::New("leveldb: GetProperty: invalid property: " + std::string(name));
}

// Reads the level number of "num-files-at-level<N>": decimal digits, no sign, with optional
// white space around them and nothing else. nullopt for anything else, overflow included.
std::optional<uint64_t> scanLevel(std::string_view s) {
  size_t i = 0;
  auto space = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  };
  space();
  size_t start = i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (i == start) return std::nullopt;
  space();
  if (i != s.size()) return std::nullopt;  // a second word
  return v;
}

// Releases a version reference when the scope ends.
struct versionRef {
  version* v;
  ~versionRef() {
    if (v) v->release();
  }
};

std::string statsText(dbCore& db, const version& v) {
  std::string out =
      "Compactions\n"
      " Level |   Tables   |    Size(MB)   |    Time(sec)  |    Read(MB)   |   Write(MB)\n"
      "-------+------------+---------------+---------------+---------------+---------------\n";
  for (size_t level = 0; level < v.tables.size(); level++) {
    cStats::values st = level < static_cast<size_t>(db.compactions().levels())
                            ? db.compactions().stats(static_cast<int>(level))
                            : cStats::values{std::chrono::nanoseconds(0), 0, 0};
    const tFiles& tf = v.tables[level];
    if (tf.empty() && st.duration.count() == 0) continue;
    out += util::Sprintf(
        " %3d   | %10d | %13.5f | %13.5f | %13.5f | %13.5f\n", static_cast<int>(level),
        static_cast<int>(tf.size()), static_cast<double>(tFilesSize(tf)) / 1048576.0,
        std::chrono::duration<double>(st.duration).count(),
        static_cast<double>(st.read) / 1048576.0, static_cast<double>(st.write) / 1048576.0);
  }
  return out;
}

std::string sstablesText(const version& v) {
  std::string out;
  for (size_t level = 0; level < v.tables.size(); level++) {
    out += util::Sprintf("--- level %d ---\n", static_cast<int>(level));
    for (const tFilePtr& t : v.tables[level]) {
      out += util::Sprintf("%llu:%llu[%s .. %s]\n", static_cast<unsigned long long>(t->num()),
                           static_cast<unsigned long long>(t->size),
                           util::Quote(t->imin.String()).c_str(),
                           util::Quote(t->imax.String()).c_str());
    }
  }
  return out;
}

}  // namespace

Result<std::string> reader::getProperty(std::string_view name) {
  dbCore& db = db_;
  if (Error e = db.ok()) return {std::string(), e};
  if (name.substr(0, kPrefix.size()) != kPrefix) return {std::string(), unknownProperty(name)};

  versionRef ref{db.sess()->version()};
  if (ref.v == nullptr) return {std::string(), ErrClosed()};  // closed since the check above
  const version& v = *ref.v;
  std::string_view p = name.substr(kPrefix.size());

  constexpr std::string_view kNumFiles = "num-files-at-level";
  if (p.substr(0, kNumFiles.size()) == kNumFiles) {
    std::optional<uint64_t> level = scanLevel(p.substr(kNumFiles.size()));
    if (!level || *level >= static_cast<uint64_t>(db.opts().GetNumLevel())) {
      return {std::string(), invalidProperty(name)};
    }
    return {std::to_string(v.tables[*level].size()), Error()};
  }
  if (p == "stats") return {statsText(db, v), Error()};
  if (p == "sstables") return {sstablesText(v), Error()};
  tOps* tops = db.sess()->tops().get();
  if (p == "blockpool") return {util::BufferPoolString(tops->bufferPool()), Error()};
  if (p == "cachedblock") {
    cache::Cache* bc = tops->blockCache();
    return {bc ? std::to_string(bc->Size()) : std::string("<nil>"), Error()};
  }
  if (p == "openedtables") {
    cache::Cache* oc = tops->openFilesCache();
    return {std::to_string(oc ? oc->Size() : 0), Error()};
  }
  if (p == "alivesnaps") {
    return {std::to_string(db.snaps().alive()), Error()};
  }
  if (p == "aliveiters") {
    return {std::to_string(aliveIters()), Error()};
  }
  // Counters since open, for benchmarks: bytes the compactions wrote (flushes included), and
  // the level-0 flow-control delays.
  if (p == "compaction-bytes-written") {
    return {std::to_string(db.compactions().bytesWritten()), Error()};
  }
  if (p == "write-delay-count") {
    return {std::to_string(db.writes().delayTotalN()), Error()};
  }
  if (p == "write-delay-ns") {
    return {std::to_string(db.writes().delayTotalNs()), Error()};
  }
  return {std::string(), unknownProperty(name)};
}

Result<Sizes> reader::sizeOf(const std::vector<util::Range>& ranges) {
  dbCore& db = db_;
  if (Error e = db.ok()) return {Sizes(), e};
  versionRef ref{db.sess()->version()};
  if (ref.v == nullptr) return {Sizes(), ErrClosed()};  // closed since the check above
  version& v = *ref.v;

  // An absent start counts from the beginning and an absent limit up to the end of the last
  // table, as an absent bound means unbounded everywhere else.
  uint64_t total = 0;
  for (const tFiles& tf : v.tables) total += tFilesSize(tf);
  auto offset = [&](const std::optional<std::string>& bound, uint64_t absent) -> Result<uint64_t> {
    if (!bound) return {absent, Error()};
    return v.offsetOf(newIkey(*bound, kMaxSequence, kTypeSeek).bytes());
  };

  Sizes sizes;
  sizes.reserve(ranges.size());
  for (const util::Range& r : ranges) {
    auto [start, serr] = offset(r.Start, 0);
    if (serr) return {Sizes(), serr};
    auto [limit, lerr] = offset(r.Limit, total);
    if (lerr) return {Sizes(), lerr};
    sizes.push_back(limit < start ? 0 : limit - start);
  }
  return {std::move(sizes), Error()};
}

Result<std::vector<std::string>> reader::splitKeys(const util::Range* r, int parts) {
  dbCore& db = db_;
  if (Error e = db.ok()) return {{}, e};
  std::vector<std::string> keys;
  if (parts < 2) return {std::move(keys), Error()};
  versionRef ref{db.sess()->version()};
  if (ref.v == nullptr) return {{}, ErrClosed()};  // closed since the check above
  const iComparer& icmp = *db.icmp();

  // Each table's bytes are taken to lie half at its first user key and half at its last: the
  // bytes before a key are then half those of the tables that begin before it plus half those
  // that end before it. Counted here in halves, so the sums stay integers.
  using keySize = std::pair<std::string_view, uint64_t>;
  std::vector<keySize> mins, maxs;
  for (const tFiles& tf : ref.v->tables) {
    for (const tFilePtr& t : tf) {
      mins.emplace_back(t->imin.ukey(), t->size);
      maxs.emplace_back(t->imax.ukey(), t->size);
    }
  }
  const auto less = [&](const keySize& a, const keySize& b) {
    return icmp.uCompare(a.first, b.first) < 0;
  };
  std::sort(mins.begin(), mins.end(), less);
  std::sort(maxs.begin(), maxs.end(), less);
  // sums[i]: the sizes of the first i tables of the list.
  const auto prefixSums = [](const std::vector<keySize>& l) {
    std::vector<uint64_t> sums(l.size() + 1, 0);
    for (size_t i = 0; i < l.size(); i++) sums[i + 1] = sums[i] + l[i].second;
    return sums;
  };
  const std::vector<uint64_t> minSums = prefixSums(mins), maxSums = prefixSums(maxs);
  const auto below = [&](const std::vector<keySize>& l, const std::vector<uint64_t>& sums,
                         std::string_view k) {
    auto it = std::lower_bound(l.begin(), l.end(), k, [&](const keySize& a, std::string_view b) {
      return icmp.uCompare(a.first, b) < 0;
    });
    return sums[static_cast<size_t>(it - l.begin())];
  };
  const auto halvesBefore = [&](std::string_view k) {
    return below(mins, minSums, k) + below(maxs, maxSums, k);
  };
  const std::optional<std::string>* start = r ? &r->Start : nullptr;
  const std::optional<std::string>* limit = r ? &r->Limit : nullptr;
  const uint64_t lo = start && *start ? halvesBefore(**start) : 0;
  const uint64_t hi = limit && *limit ? halvesBefore(**limit) : minSums.back() + maxSums.back();
  if (hi <= lo) return {std::move(keys), Error()};

  // The candidates are the tables' first user keys inside the range, in order; each part ends
  // at the first candidate whose estimate reaches its share of the range.
  size_t c = 0;
  for (int part = 1; part < parts; part++) {
    const uint64_t target =
        lo + (hi - lo) / static_cast<uint64_t>(parts) * static_cast<uint64_t>(part);
    for (; c < mins.size(); c++) {
      std::string_view k = mins[c].first;
      if (start && *start && icmp.uCompare(k, **start) <= 0) continue;
      if (limit && *limit && icmp.uCompare(k, **limit) >= 0) break;
      if (!keys.empty() && icmp.uCompare(k, keys.back()) <= 0) continue;
      if (halvesBefore(k) >= target) break;
    }
    if (c == mins.size() || (limit && *limit && icmp.uCompare(mins[c].first, **limit) >= 0)) {
      break;
    }
    keys.emplace_back(mins[c].first);
    c++;
  }
  return {std::move(keys), Error()};
}

}  // namespace leveldb
