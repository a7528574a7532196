// Merged-iterator figures: full scans over 8 sorted sources of 125,000 entries each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/iterator/iterators.h"

namespace leveldb::iterator {
namespace {

// Times full forward and backward walks of a merge over in-memory vectors of random pairs. The
// vectors are built once and shared by both benchmarks; each pass wraps them in new array
// iterators, merges those and walks to the end. The iterators only borrow the vectors, which must
// therefore stay unchanged once built.
class VecArray final : public Array {
 public:
  std::vector<std::pair<std::string, std::string>> kv;
  int Len() const override { return static_cast<int>(kv.size()); }
  int Search(std::string_view key) const override {
    // Needs kv sorted by key; gives kv.size() when every key is below the target.
    return static_cast<int>(
        std::lower_bound(kv.begin(), kv.end(), key,
                         [](const auto& e, std::string_view k) { return e.first < k; }) -
        kv.begin());
  }
  std::pair<std::string_view, std::string_view> Index(int i) const override {
    return {kv[i].first, kv[i].second};
  }
};

constexpr int kSources = 8;
constexpr int kPerSource = 125000;

const std::vector<VecArray>& Sources() {
  static const auto s = [] {
    std::vector<VecArray> v(kSources);
    std::mt19937_64 rnd(3);
    for (auto& a : v) {
      for (int i = 0; i < kPerSource; i++) {
        std::string k(16, '\0');
        for (auto& c : k) c = static_cast<char>(rnd());
        a.kv.emplace_back(std::move(k), std::string(100, 'v'));
      }
      std::sort(a.kv.begin(), a.kv.end());
    }
    return v;
  }();
  return s;
}

void scan(benchmark::State& state, bool forward) {
  // The first call builds the data, so this stays ahead of the timed loop.
  const auto& src = Sources();
  for (auto _ : state) {
    std::vector<IteratorPtr> its;
    for (const auto& a : src) its.push_back(NewArrayIterator(&a));
    auto it = NewMergedIterator(std::move(its), comparer::DefaultComparer(), false);
    size_t n = 0;
    for (bool ok = forward ? it->First() : it->Last(); ok; ok = forward ? it->Next() : it->Prev()) {
      n += it->Key().size();
    }
    benchmark::DoNotOptimize(n);
  }
  // Inverting the rate gives seconds per entry: a pass covers 8 * 125000 = 1,000,000 entries, so
  // 50 ms per pass yields 5e-8, or 50 ns.
  state.counters["ns/entry"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSources * kPerSource,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_MergedScan8(benchmark::State& state) { scan(state, true); }
void BM_MergedScan8Backward(benchmark::State& state) { scan(state, false); }
BENCHMARK(BM_MergedScan8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergedScan8Backward)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace leveldb::iterator

BENCHMARK_MAIN();
