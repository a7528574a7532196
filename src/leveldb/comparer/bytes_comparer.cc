/*
 * Supplies the bytewise ordering of user keys through one shared stateless object, and shortens
 * keys by cutting after one byte and raising it.
 */
#include <algorithm>

#include "leveldb/comparer/comparer.h"

namespace leveldb::comparer {
namespace {

// Bytewise order: lexicographic over unsigned bytes, a proper prefix first.
class bytesComparer final : public Comparer {
 public:
  int Compare(std::string_view a, std::string_view b) const override {
    return CompareBytewise(a, b);
  }
  // InlineComparer skips the virtual Compare on this answer, so both must keep the same order.
  Order order() const override { return Order::kBytewise; }

  std::string Name() const override { return "leveldb.BytewiseComparator"; }

  std::optional<std::string> Separator(std::string dst, std::string_view a,
                                       std::string_view b) const override {
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) i++;
    if (i >= n) return std::nullopt;  // one is a prefix of the other
    auto c = static_cast<unsigned char>(a[i]);
    // For "abc" and "abe", 'c' + 1 is below 'e', giving "abd"; against "abd" it would equal b, so
    // there is no result.
    if (c < 0xFF && c + 1 < static_cast<unsigned char>(b[i])) {
      size_t base = dst.size();
      dst.append(a.substr(0, i + 1));
      dst[base + i] = static_cast<char>(c + 1);
      return dst;
    }
    return std::nullopt;
  }

  std::optional<std::string> Successor(std::string dst, std::string_view b) const override {
    for (size_t i = 0; i < b.size(); i++) {
      auto c = static_cast<unsigned char>(b[i]);
      // A 0xFF byte cannot be raised, so it stays in the prefix; empty or all-0xFF input yields
      // nothing.
      if (c != 0xFF) {
        size_t base = dst.size();
        dst.append(b.substr(0, i + 1));
        dst[base + i] = static_cast<char>(c + 1);
        return dst;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

const Comparer* DefaultComparer() {
  // Initialised once, even under concurrent first calls; callers must not delete it.
  static const bytesComparer c;
  return &c;
}

}  // namespace leveldb::comparer
