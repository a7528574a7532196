/*
 * Finds the exclusive upper bound of a prefix by raising its last byte that is below 0xFF.
 */
#include "leveldb/util/range.h"

namespace leveldb::util {

Range BytesPrefix(std::string_view prefix) {
  Range r;
  r.Start = std::string(prefix);
  std::string limit(prefix);
  while (!limit.empty()) {
    auto c = static_cast<unsigned char>(limit.back());
    if (c < 0xFF) {
      limit.back() = static_cast<char>(c + 1);
      r.Limit = std::move(limit);
      break;
    }
    // The prefix "a" 0xFF gives limit "b"; all 0xFF leaves Limit absent.
    limit.pop_back();
  }
  return r;
}

}  // namespace leveldb::util
