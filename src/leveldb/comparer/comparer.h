// Comparators of user keys.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace leveldb::comparer {

// The two orders that the hot loops (block searches, merges) compare inline instead of through
// a virtual call: the bytewise order, and internal keys over it (user key bytewise ascending,
// then the 8-byte little-endian trailer descending; a key shorter than 8 bytes counts as a user
// key of all its bytes with trailer 0).
enum class Order { kOther, kBytewise, kIkeyBytewise };

class BasicComparer {
 public:
  virtual ~BasicComparer() = default;
  // Negative, zero or positive as a sorts before, with, or after b.
  virtual int Compare(std::string_view a, std::string_view b) const = 0;
  // The order Compare keeps when it is one of those above. A comparer that answers kBytewise
  // or kIkeyBytewise promises that Compare gives exactly what the inline forms below give; only
  // the engine's own comparers do.
  virtual Order order() const { return Order::kOther; }
};

// Bytewise order, as -1, 0 or 1. Keys of a database are mostly short, and a call of memcmp
// costs more than comparing them here: eight bytes at a time, each word read so that its first
// byte is the most significant, so the first differing word orders the keys. Long keys go to
// memcmp, which is faster over many words.
inline int CompareBytewise(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  const char* pa = a.data();
  const char* pb = b.data();
  if (n > 64) {
    int c = std::memcmp(pa, pb, n);
    if (c != 0) return c < 0 ? -1 : 1;
  } else {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, pa + i, 8);
      std::memcpy(&y, pb + i, 8);
      if (x != y) {
        if constexpr (std::endian::native == std::endian::little) {
          x = __builtin_bswap64(x);
          y = __builtin_bswap64(y);
        }
        return x < y ? -1 : 1;
      }
    }
    for (; i < n; i++) {
      const auto ca = static_cast<unsigned char>(pa[i]), cb = static_cast<unsigned char>(pb[i]);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Internal-key order over the bytewise order, as -1, 0 or 1.
inline int CompareIkeyBytewise(std::string_view a, std::string_view b) {
  const bool fa = a.size() >= 8, fb = b.size() >= 8;
  int c = CompareBytewise(fa ? a.substr(0, a.size() - 8) : a, fb ? b.substr(0, b.size() - 8) : b);
  if (c != 0) return c;
  uint64_t na = 0, nb = 0;
  if (fa) std::memcpy(&na, a.data() + a.size() - 8, 8);
  if (fb) std::memcpy(&nb, b.data() + b.size() - 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    na = __builtin_bswap64(na);
    nb = __builtin_bswap64(nb);
  }
  return na > nb ? -1 : (na < nb ? 1 : 0);
}

// The first sixteen bytes of the user key of k under order o (the whole of k for kBytewise, k
// without its 8-byte trailer for kIkeyBytewise, as CompareIkeyBytewise takes it), zero-padded,
// as two big-endian numbers; zero for kOther. Two keys whose prefixes differ order as their
// prefixes do: at the first differing byte either both keys have a byte, or one key ended there
// and is a prefix of the other (then the other's byte is not zero, and the shorter key is the
// smaller). So a merge compares the numbers first and the keys only when they are equal.
// Sixteen bytes, because keys often share their first eight (numbers written with leading
// zeros, a common prefix of the application).
struct KeyPrefix {
  uint64_t hi = 0, lo = 0;

  KeyPrefix() = default;
  KeyPrefix(std::string_view k, Order o) {
    if (o == Order::kOther) return;
    if (o == Order::kIkeyBytewise && k.size() >= 8) k.remove_suffix(8);
    hi = word(k);
    if (k.size() > 8) lo = word(k.substr(8));
  }
  // -1, 0 or 1 as a's prefix orders before, with or after b's.
  static int Compare(const KeyPrefix& a, const KeyPrefix& b) {
    if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
    if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
    return 0;
  }

 private:
  static uint64_t word(std::string_view k) {
    uint64_t p = 0;
    if (k.size() >= 8) {
      std::memcpy(&p, k.data(), 8);
      if constexpr (std::endian::native == std::endian::little) p = __builtin_bswap64(p);
      return p;
    }
    for (size_t i = 0; i < k.size(); i++) {
      p |= uint64_t{static_cast<unsigned char>(k[i])} << (56 - 8 * i);
    }
    return p;
  }
};

// A comparer with the inline forms for the known orders: the same answers as cmp->Compare.
class InlineComparer {
 public:
  explicit InlineComparer(const BasicComparer* cmp)
      : cmp_(cmp), order_(cmp ? cmp->order() : Order::kOther) {}
  int Compare(std::string_view a, std::string_view b) const {
    switch (order_) {
      case Order::kBytewise:
        return CompareBytewise(a, b);
      case Order::kIkeyBytewise:
        return CompareIkeyBytewise(a, b);
      default:
        return cmp_->Compare(a, b);
    }
  }
  const BasicComparer* get() const { return cmp_; }
  Order order() const { return order_; }

 private:
  const BasicComparer* cmp_;
  Order order_;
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
