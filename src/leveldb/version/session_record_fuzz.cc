// Fuzzer of manifest record decoding: any input either fails with a corruption error or decodes
// to a record whose encoding decodes back to the same encoding. Never aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "leveldb/errors/errors.h"
#include "leveldb/version/session_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace leveldb;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  sessionRecord r(7);
  Error err = r.decode(in);
  if (err) {
    if (!errors::IsCorrupted(err)) std::abort();
    return 0;
  }
  std::string enc;
  r.encodeTo(&enc);
  sessionRecord again(7);
  if (again.decode(enc)) std::abort();
  std::string enc2;
  again.encodeTo(&enc2);
  if (enc != enc2) std::abort();
  return 0;
}
