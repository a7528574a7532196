// Mutation fuzzer of the block iterator: any bytes taken as a block must either be refused by
// initBlock or walk in every direction, by seek and by range, without reading outside the
// block, and every walk must end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "leveldb/table/block.h"
#include "leveldb/table/table_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace leveldb;
  using namespace leveldb::table;
  // A copy of exactly the input, so that any read past it is caught.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  block b;
  b.data = bytes;
  if (initBlock(b)) return 0;
  auto ctx = std::make_shared<testing::testBlockContext>();
  const int limit = static_cast<int>(size) + 2;  // no block holds more entries than bytes

  {
    blockIter it(ctx, &b, nullptr, nullptr, false);
    int n = 0;
    for (bool ok = it.First(); ok; ok = it.Next()) {
      if (++n > limit) abort();
    }
    n = 0;
    for (bool ok = it.Last(); ok; ok = it.Prev()) {
      if (++n > limit) abort();
    }
  }
  // Seeks to keys found in the input and a few fixed ones, each followed by turns.
  std::string probes[] = {"", "a", "\xff", bytes.substr(0, size / 3), bytes.substr(size / 2, 5)};
  for (const auto& k : probes) {
    blockIter it(ctx, &b, nullptr, nullptr, false);
    it.Seek(k);
    for (int i = 0; i < 8; i++) (i & 1) ? it.Prev() : it.Next();
    it.Prev();
    it.Prev();
    (void)it.Key();
    (void)it.Value();
  }
  for (bool incl : {false, true}) {
    util::Range r{probes[3], probes[4]};
    blockIter it(ctx, &b, nullptr, &r, incl);
    int n = 0;
    for (bool ok = it.Last(); ok; ok = it.Prev()) {
      if (++n > limit) abort();
    }
    for (bool ok = it.First(); ok; ok = it.Next()) {
      if (++n > 2 * limit) abort();
    }
  }
  return 0;
}
