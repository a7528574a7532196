// Figures for the foundations: CRC-32C throughput on both paths, and queue hand-over costs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <thread>

#include "leveldb/util/chan.h"
#include "leveldb/util/crc_internal.h"

namespace leveldb::util {
namespace {

std::string RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

template <uint32_t (*F)(uint32_t, const void*, size_t)>
void BM_Crc(benchmark::State& state) {
  if (F == crc_internal::Hardware && !crc_internal::HasHardware()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  std::string data = RandomBytes(static_cast<size_t>(state.range(0)));
  uint32_t c = 0;
  for (auto _ : state) {
    c = F(c, data.data(), data.size());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc<crc_internal::Hardware>)->Name("crc32c/hardware")->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc<crc_internal::Portable>)->Name("crc32c/portable")->Arg(4096)->Arg(1 << 20);

// One value handed from a sender thread to this thread through a rendezvous queue, per op.
void BM_RendezvousHandOver(benchmark::State& state) {
  Chan<int> c(0);
  std::thread sender([&] {
    while (c.Send(1)) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(c.Recv());
  c.Close();
  sender.join();
}
BENCHMARK(BM_RendezvousHandOver)->UseRealTime();

// The same through a Select on each side (the shape of the write path's hand-over).
void BM_RendezvousSelect(benchmark::State& state) {
  Chan<int> c(0);
  Chan<Token> closeC(0);
  std::thread sender([&] {
    for (bool done = false; !done;) {
      Select().Send(c, 1).Recv(closeC, [&] { done = true; }).Wait();
    }
  });
  for (auto _ : state) {
    Select().Recv(c).Recv(closeC).Wait();
  }
  closeC.Close();
  sender.join();
}
BENCHMARK(BM_RendezvousSelect)->UseRealTime();

// Non-blocking send then receive on a buffered queue with nobody else around.
void BM_TrySendTryRecv(benchmark::State& state) {
  Chan<int> c(1);
  for (auto _ : state) {
    c.TrySend(1);
    benchmark::DoNotOptimize(c.TryRecv());
  }
}
BENCHMARK(BM_TrySendTryRecv);

// A four-case Select with a fall-through where nothing is ready (the merge poll of group commit).
void BM_SelectDefault(benchmark::State& state) {
  Chan<int> a(0), b(0), c(0);
  Chan<Token> d(1);
  d.TrySend(Token{});
  for (auto _ : state) {
    Select().Recv(a).Send(b, 1).Recv(c).Send(d, Token{}).Default().Wait();
  }
}
BENCHMARK(BM_SelectDefault);

}  // namespace
}  // namespace leveldb::util

BENCHMARK_MAIN();
