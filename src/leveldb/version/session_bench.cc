// Benchmarks of the table operations and the session, on the real file system:
//   BM_FindRandom/<cache>   random point lookups over 1000 tables with the open-files cache
//                           at 500 (cache=500) or disabled (cache=0); counters: file opens
//                           per lookup.
//   BM_CommitSync           one manifest commit (a record appended and synced).
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>

#include "leveldb/iterator/iterators.h"
#include "leveldb/storage/fs.h"
#include "leveldb/version/session_internal.h"
#include "testutil/forwarding_fs.h"
#include "testutil/kv_array.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

// The POSIX file system, counting opens for reading.
class countingFs final : public testutil::ForwardingFs {
 public:
  countingFs() : ForwardingFs(storage::PosixFs()) {}
  std::atomic<int64_t> opens{0};
  Result<std::unique_ptr<storage::FsFile>> Open(const std::string& p,
                                                storage::OpenMode m) override {
    // Counted before the base call, so a failed open counts too.
    if (m == storage::OpenMode::kRead) opens++;
    return base_->Open(p, m);
  }
};

constexpr int kTables = 1000;
constexpr int kKeysPerTable = 20;

// Zero padding makes byte order match numeric order: UKey(12, 3) is "key000012.003". Keys thus
// ascend within a table, and tables cover disjoint ranges.
std::string UKey(int table, int i) {
  char b[32];
  std::snprintf(b, sizeof b, "key%06d.%03d", table, i);
  return b;
}

// 1000 tables of 20 keys, written once and shared by the benchmark runs.
struct fixture {
  testutil::TempDir dir;
  std::vector<tFilePtr> tables;
  // Writes the tables through a temporary session, then gives up the storage lock so that a
  // benchmark can open the same directory. The table descriptors outlive that session.
  fixture() {
    auto [st, err] = storage::OpenFile(dir.path());
    auto [s, serr] = session::newSession(st.get(), nullptr);
    (void)s->create();
    for (int t = 0; t < kTables; t++) {
      testutil::KVArray arr;
      for (int i = 0; i < kKeysPerTable; i++) {
        arr.kv().push_back(
            {std::string(newIkey(UKey(t, i), 1, kTypeValue).bytes()), std::string(100, 'v')});
      }
      auto it = iterator::NewArrayIterator(&arr);
      tables.push_back(s->tops()->createFrom(it.get()).t);
    }
    s->close();
    s->release();
    (void)st->Close();
  }
};

// Built on the first call, which BM_FindRandom makes before its timed loop.
fixture& Fixture() {
  static fixture f;
  return f;
}

void BM_FindRandom(benchmark::State& state) {
  fixture& fx = Fixture();
  auto fs = std::make_shared<countingFs>();
  auto [st, err] = storage::OpenFs(fx.dir.path(), fs);
  opt::Options o;
  // Arg(500) is passed as is; Arg(0) becomes -1, which disables the cache.
  o.OpenFilesCacheCapacity = state.range(0) > 0 ? static_cast<int>(state.range(0)) : -1;
  // Neither create nor recover is called: find takes the fixture's table descriptors directly, so
  // no manifest is needed.
  auto [s, serr] = session::newSession(st.get(), &o);
  std::mt19937 rng(1);
  // Opens made during setup are subtracted from the counter.
  int64_t opens0 = fs->opens.load();
  int64_t n = 0;
  for (auto _ : state) {
    int t = static_cast<int>(rng() % kTables);
    // Sequence 5 is above the stored 1, so the seek key sorts before the entry it looks for.
    iKey k = newIkey(UKey(t, static_cast<int>(rng() % kKeysPerTable)), 5, kTypeSeek);
    tFindResult r = s->tops()->find(*fx.tables[static_cast<size_t>(t)], k.bytes(), nullptr);
    benchmark::DoNotOptimize(r);
    n++;
  }
  state.counters["opens/lookup"] =
      static_cast<double>(fs->opens.load() - opens0) / static_cast<double>(n);
  s->close();
  s->release();
  (void)st->Close();
}
BENCHMARK(BM_FindRandom)->Arg(500)->Arg(0)->Unit(benchmark::kNanosecond);

// A successful create leaves a manifest open, so commits append to it and sync instead of
// switching files, as long as none fails.
void BM_CommitSync(benchmark::State& state) {
  testutil::TempDir dir;
  auto [st, err] = storage::OpenFile(dir.path());
  auto [s, serr] = session::newSession(st.get(), nullptr);
  (void)s->create();
  uint64_t num = 100;
  for (auto _ : state) {
    sessionRecord r(7);
    // Each commit replaces the previous table: the first adds 100 alone, the second adds 101 and
    // deletes 100. The version stays at one table however many iterations run.
    r.addTable(0, num, 4096, newIkey("a", num, kTypeValue), newIkey("b", num, kTypeValue));
    if (num > 100) r.delTable(0, num - 1);
    num++;
    if (Error e = s->commit(&r)) state.SkipWithError(e.Text().c_str());
  }
  s->close();
  s->release();
  (void)st->Close();
}
BENCHMARK(BM_CommitSync)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace leveldb

BENCHMARK_MAIN();
