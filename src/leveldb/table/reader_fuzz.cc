// Mutation fuzzer of the table reader: any file, opened with and without a block cache and with
// checksums on and off, must give a reader whose lookups and iterators end with results or
// errors, never a crash, a read outside the file or an allocation the file bytes made up.
//
// Inputs are used twice: as the whole file, and spliced over a sound table (so that the fuzzer
// reaches the blocks behind valid footers and checksums quickly).
#include <cstddef>
#include <cstdint>
#include <string>

#include "leveldb/cache/cache.h"
#include "leveldb/cache/lru.h"
#include "leveldb/table/table_testutil.h"
#include "leveldb/util/buffer_pool.h"
#include "leveldb/util/crc.h"
#include "leveldb/util/format.h"

namespace {

using namespace leveldb;
using namespace leveldb::table;

const std::string& soundTable() {
  static const std::string t = [] {
    testing::kvs e;
    for (int i = 0; i < 60; i++)
      e.emplace_back(util::Sprintf("k%04d", i * 3), util::Sprintf("v%d", i));
    opt::Options o;
    o.BlockSize = 128;
    static auto f = std::make_shared<testing::exactFilter>();
    o.Filter = f;
    return testing::buildTable(e, &o);
  }();
  return t;
}

void exercise(const std::string& file, bool withCache, bool verify) {
  static auto filt = std::make_shared<testing::exactFilter>();
  opt::Options o;
  o.Filter = filt;
  if (!verify) o.Strict = opt::StrictReader;
  static util::BufferPool pool(256 + 5);  // one for all runs: its drain task is a thread
  cache::Cache c(cache::NewLRU(4 * 1024));
  auto r = testing::openTable(
      file, &o, withCache ? std::optional(cache::CacheGetter(&c, 1)) : std::nullopt, &pool);
  if (!r) return;
  const int limit = static_cast<int>(file.size()) + 2;
  {
    auto it = r->NewIterator(nullptr, nullptr);
    int n = 0;
    for (bool ok = it->First(); ok && n <= limit; ok = it->Next()) n++;
    for (bool ok = it->Last(); ok && n <= 2 * limit; ok = it->Prev()) n++;
    if (n > 2 * limit) abort();
  }
  for (const char* k : {"", "k0030", "k0091", "zzz"}) {
    (void)r->Find(k, true, nullptr);
    (void)r->Get(k, nullptr);
    (void)r->OffsetOf(k);
    util::Range rg{std::string(k), std::string("k0120")};
    auto it = r->NewIterator(&rg, nullptr);
    int n = 0;
    for (bool ok = it->Seek("k0060"); ok && n <= limit; ok = it->Prev()) n++;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the block cache and checksum mode.
  const int mode = size > 0 ? data[0] : 0;
  exercise(in, mode & 1, mode & 2);
  // Splice the input over the sound table at an offset it chooses, keeping the checksum of the
  // sound table's own blocks intact elsewhere.
  if (size >= 3) {
    std::string t = soundTable();
    size_t at = (static_cast<size_t>(data[1]) << 8 | data[2]) % t.size();
    std::string patch = in.substr(3, t.size() - at);
    t.replace(at, patch.size(), patch);
    exercise(t, mode & 1, mode & 2);
  }
  return 0;
}
