// Fuzzes the decoding of journal payloads as batches: decode, the record walk, Load, and the
// replay into a memory table must never crash, and a batch that loads must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "leveldb/batch/batch.h"
#include "leveldb/memdb/memdb.h"

using namespace leveldb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const iComparer icmp(comparer::DefaultComparer());

  Batch b;
  int n = 0;
  if (!b.decode(0, in)) {
    (void)b.decodeRec([&](int, kType kt, std::string_view, std::string_view v) {
      if (kt == kTypeDeletion && !v.empty()) std::abort();
      n++;
      return Error();
    });
    memdb::DB db(&icmp, 0);
    if (!b.memReplay(&db) && db.Len() > static_cast<size_t>(b.Len())) std::abort();
  }

  Batch l;
  if (!l.Load(in)) {
    // A loaded batch is well formed: it re-encodes to its input without the trailing bytes and
    // loads again to the same thing.
    std::string enc(l.Dump());
    if (enc.size() > in.size() || in.substr(0, enc.size()) != enc) std::abort();
    Batch again;
    if (again.Load(enc) || again.Len() != l.Len() || std::string(again.Dump()) != enc) {
      std::abort();
    }
  }
  return 0;
}
