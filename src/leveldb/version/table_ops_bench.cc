// Benchmark of the table writer alone: tOps::createFrom over a sorted memory table of N
// entries (16-byte keys, 100-byte values compressing about 2:1), on a real directory. The
// figure leveldb-bench printed as "tablebuild".
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/storage/storage.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/table_ops_internal.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

void BM_TableBuild(benchmark::State& state) {
  const int64_t n = state.range(0);
  testutil::TempDir dir;
  auto [st, err] = storage::OpenFile(dir.path());
  if (err) return state.SkipWithError(err.Text().c_str());
  auto [s, serr] = session::newSession(st.get(), nullptr);
  if (serr) return state.SkipWithError(serr.Text().c_str());

  memdb::DB mdb(s->icmp().get(), static_cast<size_t>(n) * 140);
  std::mt19937_64 rng(17);
  for (int64_t i = 0; i < n; i++) {
    char key[32];
    std::snprintf(key, sizeof key, "%016" PRId64, i);
    std::string half;
    for (int j = 0; j < 50; j++) half.push_back(static_cast<char>(' ' + rng() % 95));
    (void)mdb.Put(newIkey(key, static_cast<uint64_t>(i) + 1, kTypeValue).bytes(), half + half);
  }
  for (auto _ : state) {
    auto it = mdb.NewIterator(std::nullopt);
    tOps::createResult r = s->tops()->createFrom(it.get());
    it->Release();
    if (r.err) state.SkipWithError(r.err.Text().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  s->close();
  s->release();
  (void)st->Close();
}
BENCHMARK(BM_TableBuild)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace leveldb

BENCHMARK_MAIN();
