// Table benchmarks: building a table of 1,000,000 sorted entries (16-byte keys, 100-byte values
// that compress about 2:1), without and with compression workers, reading it back and writing
// it again, scanning it with a warm and a cold block cache, random Get of existing keys, and the
// Snappy throughput on the same values (the ceiling of build and scan).
#include <benchmark/benchmark.h>

#include <random>

#include "leveldb/cache/cache.h"
#include "leveldb/cache/lru.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/format.h"

namespace {

using namespace leveldb;
using namespace leveldb::table;

constexpr int kEntries = 1000000;

std::string keyOf(int i) { return util::Sprintf("%016d", i); }

// 100 bytes: 50 random ones, then the same 50 again: Snappy halves it.
std::string valueOf(std::mt19937& rnd) {
  std::string v(50, '\0');
  for (auto& c : v) c = static_cast<char>('a' + rnd() % 26);
  return v + v;
}

const std::vector<std::string>& values() {
  static const std::vector<std::string> vs = [] {
    std::mt19937 rnd(301);
    std::vector<std::string> out;
    for (int i = 0; i < 4096; i++) out.push_back(valueOf(rnd));
    return out;
  }();
  return vs;
}

// The keys, made once: formatting them would cost the build figures as much as the writer.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> ks = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kEntries; i++) out.push_back(keyOf(i));
    return out;
  }();
  return ks;
}

std::string build(int workers = 0) {
  storage::StringWriter sink;
  sink.str().reserve(80 << 20);
  Writer w(&sink, nullptr, workers);
  const auto& vs = values();
  const auto& ks = keys();
  for (int i = 0; i < kEntries; i++) {
    if (w.Append(ks[i], vs[i % vs.size()])) abort();
  }
  if (w.Close()) abort();
  return std::move(sink.str());
}

const std::string& table() {
  static const std::string t = build();
  return t;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build());
  state.SetBytesProcessed(state.iterations() * int64_t(kEntries) * (16 + 100));
  state.counters["table_MB"] = table().size() / 1e6;
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same table with its blocks compressed on 1, 2 and 4 workers (the same bytes).
void BM_BuildWorkers(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build(static_cast<int>(state.range(0))));
  state.SetBytesProcessed(state.iterations() * int64_t(kEntries) * (16 + 100));
}
BENCHMARK(BM_BuildWorkers)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

// A compaction's shape: the table read back with a cold block cache (every block read and
// decompressed) and written again, without and with 1 and 2 workers. Here the writer's
// thread has work of its own besides the blocks it cuts.
void BM_Rewrite(benchmark::State& state) {
  util::BufferPool pool(4096 + 5);
  cache::Cache c(cache::NewLRU(8 << 20));
  auto r = testing::openTable(table(), nullptr, cache::CacheGetter(&c, 1), &pool);
  opt::ReadOptions ro;
  ro.DontFillCache = true;
  for (auto _ : state) {
    storage::StringWriter sink;
    sink.str().reserve(80 << 20);
    Writer w(&sink, nullptr, static_cast<int>(state.range(0)));
    auto it = r->NewIterator(nullptr, &ro);
    while (it->Next()) {
      if (w.Append(it->Key(), it->Value())) abort();
    }
    if (it->GetError() || w.Close()) abort();
    benchmark::DoNotOptimize(sink.str().data());
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kEntries) * (16 + 100));
}
BENCHMARK(BM_Rewrite)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

void scan(benchmark::State& state, bool warm) {
  util::BufferPool pool(4096 + 5);
  cache::Cache c(cache::NewLRU(warm ? 1 << 30 : 8 << 20));
  auto r = testing::openTable(table(), nullptr, cache::CacheGetter(&c, 1), &pool);
  opt::ReadOptions ro;
  ro.DontFillCache = !warm;  // cold: every block is read and decompressed again
  if (warm) {
    auto it = r->NewIterator(nullptr, nullptr);
    while (it->Next()) {
    }
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto it = r->NewIterator(nullptr, &ro);
    while (it->Next()) {
      benchmark::DoNotOptimize(it->Value().data());
      n++;
    }
    if (it->GetError()) abort();
  }
  state.SetBytesProcessed(n * (16 + 100));
  state.counters["ns_per_entry"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void BM_ScanWarm(benchmark::State& state) { scan(state, true); }
void BM_ScanCold(benchmark::State& state) { scan(state, false); }
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond);

void BM_RandomGet(benchmark::State& state) {
  util::BufferPool pool(4096 + 5);
  cache::Cache c(cache::NewLRU(8 << 20));
  auto r = testing::openTable(table(), nullptr, cache::CacheGetter(&c, 1), &pool);
  std::mt19937 rnd(7);
  for (auto _ : state) {
    auto [v, err] = r->Get(keyOf(static_cast<int>(rnd() % kEntries)), nullptr);
    if (err) abort();
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_RandomGet)->Unit(benchmark::kMicrosecond);

// A block's worth of the same values, compressed and decompressed as the writer and reader do.
std::string blockOfValues() {
  std::string b;
  const auto& vs = values();
  for (size_t i = 0; b.size() < 4096; i++) b += keyOf(static_cast<int>(i)) + vs[i];
  return b;
}

void BM_SnappyCompress(benchmark::State& state) {
  std::string b = blockOfValues();
  std::string out(snappyMaxCompressedLen(b.size()), '\0');
  size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = snappyCompress(b, out.data()));
  state.SetBytesProcessed(state.iterations() * int64_t(b.size()));
  state.counters["ratio"] = double(b.size()) / double(n);
}
BENCHMARK(BM_SnappyCompress);

void BM_SnappyDecompress(benchmark::State& state) {
  std::string b = blockOfValues();
  std::string c(snappyMaxCompressedLen(b.size()), '\0');
  c.resize(snappyCompress(b, c.data()));
  std::string out(b.size(), '\0');
  for (auto _ : state) benchmark::DoNotOptimize(snappyDecompress(c, out.data()));
  state.SetBytesProcessed(state.iterations() * int64_t(b.size()));
}
BENCHMARK(BM_SnappyDecompress);

}  // namespace

BENCHMARK_MAIN();
