// Benchmark of the memory-table flush: one full 4 MiB memory table of 16-byte keys and
// 100-byte values (compressing about 2:1) written to a level-0 table by the flusher, on a real
// directory. The figure leveldb-bench printed as "flush4m".
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>

#include "leveldb/compaction/flush_internal.h"
#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"
#include "leveldb/storage/storage.h"
#include "leveldb/version/session_internal.h"
#include "testutil/temp_dir.h"

namespace leveldb {
namespace {

std::string keyOf(uint64_t k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIu64, k);
  return buf;
}

// 100 bytes: 50 random printable bytes twice.
std::string valueOf(std::mt19937_64& rng) {
  std::string half;
  for (int j = 0; j < 50; j++) half.push_back(static_cast<char>(' ' + rng() % 95));
  return half + half;
}

void BM_Flush4M(benchmark::State& state) {
  testutil::TempDir dir;
  auto [st, err] = storage::OpenFile(dir.path());
  if (err) return state.SkipWithError(err.Text().c_str());
  auto [s, serr] = session::newSession(st.get(), nullptr);
  if (serr) return state.SkipWithError(serr.Text().c_str());
  if (Error e = s->create()) return state.SkipWithError(e.Text().c_str());

  memdb::DB mdb(s->icmp().get(), 4 << 20);
  std::mt19937_64 rng(13);
  uint64_t seq = 1;
  while (mdb.Size() + 200 < (4u << 20)) {
    (void)mdb.Put(newIkey(keyOf(rng() % 1000000), seq++, kTypeValue).bytes(), valueOf(rng));
  }
  for (auto _ : state) {
    cMem f(s.get());
    if (Error e = f.flush(&mdb, 0)) state.SkipWithError(e.Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(mdb.Size()));
  s->close();
  s->release();
  (void)st->Close();
}
BENCHMARK(BM_Flush4M)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace leveldb

BENCHMARK_MAIN();
