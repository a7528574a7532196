// Journal write throughput on the real disk: records of 100 bytes and 64 KiB, without sync
// (handed to the OS, no fsync) and with a sync after every record. Run from the folder whose
// disk is of interest (files go to $TMPDIR or /tmp).
#include <benchmark/benchmark.h>

#include "leveldb/journal/journal.h"
#include "leveldb/storage/storage.h"
#include "testutil/temp_dir.h"

namespace leveldb::journal {
namespace {

void writeJournal(benchmark::State& state, bool sync) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string rec(size, 'v');
  testutil::TempDir dir;
  auto [st, err] = storage::OpenFile(dir.path());
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  uint64_t num = 1;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage::FilePtr f = st->GetFile(num++, storage::FileType::kJournal);
    auto [w, cerr] = f->Create();
    state.ResumeTiming();
    Writer jw(w.get());
    // One batch of records per iteration: about 4 MiB without sync, 64 records with.
    const size_t n = sync ? 64 : std::max<size_t>(1, (4u << 20) / size);
    for (size_t i = 0; i < n; i++) {
      if (jw.WriteRecord(rec)) state.SkipWithError("write");
      if (sync) {
        if (jw.Flush() || w->Sync()) state.SkipWithError("sync");
      }
    }
    if (jw.Close()) state.SkipWithError("close");
    bytes += static_cast<int64_t>(n * size);
    state.PauseTiming();
    (void)w->Close();
    (void)f->Remove();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(bytes);
  (void)st->Close();
}

void BM_JournalWrite(benchmark::State& state) { writeJournal(state, false); }
void BM_JournalWriteSyncEach(benchmark::State& state) { writeJournal(state, true); }

BENCHMARK(BM_JournalWrite)->Arg(100)->Arg(64 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JournalWriteSyncEach)
    ->Arg(100)
    ->Arg(64 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace leveldb::journal

BENCHMARK_MAIN();
