// Mutation fuzzer of the verify's and the repair's readers: the first byte picks the table
// scanner, the journal scanner or the manifest replay, the rest is the file. Any bytes must be
// read to the end without an abort, and nothing read may be invented: the entries found fit in
// the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "leveldb/comparer/comparer.h"
#include "leveldb/keys/key.h"
#include "leveldb/repair/scan.h"
#include "leveldb/storage/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace leveldb;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const iComparer icmp(comparer::DefaultComparer());
  size_t bytes = 0;
  switch (data[0] % 3) {
    case 0: {
      repair::tableScan ts =
          repair::scanTable(in, icmp, [&](std::string_view k, std::string_view v) {
            // Every key the scanner hands out has been checked to be an internal key.
            if (parseIkey(k).err) std::abort();
            bytes += k.size() + v.size();
          });
      if (ts.badBlocks > ts.blocks) std::abort();
      break;
    }
    case 1: {
      storage::StringReader r(in);
      repair::journalScan js = repair::scanJournal(
          r, in.size(), [&](uint64_t seq, kType kt, std::string_view k, std::string_view v) {
            if (seq > kMaxSequence || kt > kTypeValue) std::abort();
            bytes += k.size() + v.size();
          });
      if (bytes > in.size()) std::abort();
      (void)js;
      break;
    }
    default: {
      storage::StringReader r(in);
      repair::manifestState st = repair::replayManifest(r, in.size(), 7);
      if (st.records > 0 && static_cast<size_t>(st.records) > in.size()) std::abort();
      break;
    }
  }
  return 0;
}
