// Comparators of user keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace leveldb::comparer {

class BasicComparer {
 public:
  virtual ~BasicComparer() = default;
  // Negative, zero or positive as a sorts before, with, or after b.
  virtual int Compare(std::string_view a, std::string_view b) const = 0;
};

class Comparer : public BasicComparer {
 public:
  // Names the ordering; stored in the manifest and checked on reopen.
  virtual std::string Name() const = 0;

  // A short key k with a <= k < b, appended to dst (which callers pass empty); no result when
  // no shorter key is found.
  virtual std::optional<std::string> Separator(std::string dst, std::string_view a,
                                               std::string_view b) const = 0;

  // A short key k >= b, appended to dst; no result when none is found.
  virtual std::optional<std::string> Successor(std::string dst, std::string_view b) const = 0;
};

// The process-wide bytewise comparer, "leveldb.BytewiseComparator".
const Comparer* DefaultComparer();

}  // namespace leveldb::comparer
