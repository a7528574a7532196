// A key range: an inclusive start and an exclusive limit, each absent for unbounded.
#pragma once

#include <optional>
#include <string>

namespace leveldb::util {

struct Range {
  std::optional<std::string> Start;  // inclusive; absent = from the first key
  std::optional<std::string> Limit;  // exclusive; absent = to the last key
};

// The range [prefix, successor of prefix): every key that begins with `prefix`.
Range BytesPrefix(std::string_view prefix);

}  // namespace leveldb::util
