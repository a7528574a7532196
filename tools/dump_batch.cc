// Decodes write-ahead journal records as write batches for `leveldb-dump journal`.
#include <cstdio>
#include <string>

#include "dump.h"
#include "leveldb/batch/batch.h"
#include "leveldb/util/format.h"

namespace leveldb::dump {
namespace {

// "  batch seq=S count=N", then one line per record: "  put KEY VALUE" or "  del KEY", keys
// and values quoted; records before a malformed one are printed.
bool printBatch(std::string_view rec, std::FILE* out) {
  Batch b;
  if (b.decode(0, rec)) return false;
  std::fprintf(out, "  batch seq=%llu count=%d\n", static_cast<unsigned long long>(b.seq), b.Len());
  Error e = b.decodeRec([out](int, kType kt, std::string_view key, std::string_view value) {
    if (kt == kTypeValue) {
      std::fprintf(out, "  put %s %s\n", util::Quote(key).c_str(), util::Quote(value).c_str());
    } else {
      std::fprintf(out, "  del %s\n", util::Quote(key).c_str());
    }
    return Error();
  });
  return !e;
}

const SetBatchPrinter reg(printBatch);

}  // namespace
}  // namespace leveldb::dump
