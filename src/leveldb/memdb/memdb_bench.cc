// Memory-table figures: insertion of random 16-byte user keys as internal keys with 100-byte
// values, point lookups, and a full scan; and insertion of 16-digit decimal user keys (the
// database benchmark's keys, which share their first 10 bytes up to a million keys).
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "leveldb/keys/key.h"
#include "leveldb/memdb/memdb.h"

namespace leveldb::memdb {
namespace {

const iComparer icmp(comparer::DefaultComparer());
constexpr int kN = 1000000;

std::vector<std::string> MakeKeys(int n) {
  std::mt19937_64 rnd(1);
  std::vector<std::string> keys(n);
  for (int i = 0; i < n; i++) {
    std::string u(16, '\0');
    for (auto& c : u) c = static_cast<char>(rnd());
    keys[i] = std::string(newIkey(u, static_cast<uint64_t>(i + 1), kTypeValue).bytes());
  }
  return keys;
}

std::vector<std::string> MakeDecimalKeys(int n) {
  std::mt19937_64 rnd(1);
  std::vector<std::string> keys(n);
  for (int i = 0; i < n; i++) {
    char u[32];
    std::snprintf(u, sizeof u, "%016" PRIu64, rnd() % kN);
    keys[i] = std::string(newIkey(u, static_cast<uint64_t>(i + 1), kTypeValue).bytes());
  }
  return keys;
}

const std::vector<std::string>& Keys() {
  static const auto k = MakeKeys(kN);
  return k;
}

std::unique_ptr<DB> Filled() {
  const std::string value(100, 'v');
  auto db = std::make_unique<DB>(&icmp, size_t{kN} * (24 + 100));
  for (const auto& k : Keys()) (void)db->Put(k, value);
  return db;
}

// Inserts all keys into a fresh table per iteration. Per-insert cost: ns/insert = 1 / the rate
// counter.
void insertAll(benchmark::State& state, const std::vector<std::string>& keys) {
  const std::string value(100, 'v');
  for (auto _ : state) {
    DB db(&icmp, size_t{kN} * (24 + 100));
    for (const auto& k : keys) (void)db.Put(k, value);
    benchmark::DoNotOptimize(db.Len());
  }
  state.counters["ns/insert"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(keys.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Insert1M(benchmark::State& state) { insertAll(state, Keys()); }
BENCHMARK(BM_Insert1M)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same with decimal user keys drawn at random from [0, 1M), repeats included (each is a
// new entry: the sequence numbers differ).
void BM_Insert1MDecimal(benchmark::State& state) {
  static const auto keys = MakeDecimalKeys(kN);
  insertAll(state, keys);
}
BENCHMARK(BM_Insert1MDecimal)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Get(benchmark::State& state) {
  static auto db = Filled();
  const auto& keys = Keys();
  std::mt19937 rnd(2);
  for (auto _ : state) {
    auto r = db->Get(keys[rnd() % kN]);
    benchmark::DoNotOptimize(r.value.data());
  }
}
BENCHMARK(BM_Get);

void BM_FullScan(benchmark::State& state) {
  static auto db = Filled();
  for (auto _ : state) {
    auto it = db->NewIterator(std::nullopt);
    size_t n = 0;
    for (bool ok = it->First(); ok; ok = it->Next()) n += it->Value().size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["ns/entry"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kN,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FullScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace leveldb::memdb

BENCHMARK_MAIN();
