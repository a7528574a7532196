// Mutation fuzzer of the journal reader: any byte stream, read in every mode, must end, never
// abort, and use memory bounded by a small multiple of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"

namespace {

struct countDrops final : leveldb::journal::Dropper {
  size_t n = 0;
  void Drop(const leveldb::Error&) override { n++; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace leveldb;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int mode = 0; mode < 4; mode++) {
    storage::StringReader src(in);
    countDrops drops;
    journal::Reader r(&src, &drops, mode & 1, mode & 2);
    size_t total = 0, records = 0;
    // Each Next consumes at least one header, so the loop is bounded by the input size.
    for (;;) {
      auto [rec, err] = r.Next();
      if (err) {
        if (err != storage::ErrEOF() && !errors::IsCorrupted(err)) std::abort();
        break;
      }
      if (++records > size / journal::kHeaderSize + 1) std::abort();
      std::string payload;
      Error rerr = rec.ReadAll(&payload);
      if (rerr && rerr != storage::ErrUnexpectedEOF() && !errors::IsCorrupted(rerr)) std::abort();
      total += payload.size();
      if (total > size) std::abort();  // records are carved out of the input, never invented
    }
  }
  return 0;
}
