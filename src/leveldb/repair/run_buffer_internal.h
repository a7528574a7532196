// The repair's buffer of salvaged entries: a bounded amount of memory holding entries until
// they are sorted and written out as one run. Used by one thread (the repair's); the views it
// hands out (Index) stay valid until clear().
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/iterator/iterators.h"
#include "leveldb/keys/key.h"

namespace leveldb::repair {

// Salvaged entries held in memory: their bytes in chunks allocated one after the other (never
// moved, unlike a growing string, whose copy would briefly need the old and the new buffer)
// and a slot per entry, so that an entry costs its bytes and one slot, and everything the
// buffer has allocated counts against the budget. Sorted (see sortNewest), it is also the
// array of a run for the merge.
class runBuffer final : public iterator::Array {
 public:
  runBuffer(const iComparer* icmp, size_t budget)
      : icmp_(icmp),
        budget_(budget),
        chunkBytes_(std::clamp<size_t>(budget / 16, 256, size_t{1} << 20)) {}

  bool empty() const { return slots_.empty(); }
  // Whether an entry of n bytes (key and value) still fits the budget, counting the chunk and
  // the larger slot array it may need; an empty buffer takes any entry.
  bool fits(size_t n) const {
    if (empty()) return true;
    const size_t chunk = used_ + n > chunkSize_ ? std::max(n, chunkBytes_) : 0;
    const size_t slots = slots_.size() < slots_.capacity() ? slots_.capacity() : grownCapacity();
    return allocated_ + chunk + slots * sizeof(slot) <= budget_;
  }
  void add(std::string_view k, std::string_view v) {
    const size_t n = k.size() + v.size();
    if (chunks_.empty() || used_ + n > chunkSize_) {
      chunkSize_ = std::max(n, chunkBytes_);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunkSize_));
      allocated_ += chunkSize_;
      used_ = 0;
    }
    char* p = chunks_.back().get() + used_;
    if (!k.empty()) std::memcpy(p, k.data(), k.size());
    if (!v.empty()) std::memcpy(p + k.size(), v.data(), v.size());
    used_ += n;
    if (slots_.size() == slots_.capacity()) slots_.reserve(grownCapacity());
    slots_.push_back(slot{p, static_cast<uint32_t>(k.size()), static_cast<uint32_t>(v.size())});
  }
  // Sorts by internal key and keeps only the newest version of each user key (deletions
  // included): an older version is hidden by it wherever it would go.
  void sortNewest() {
    std::sort(slots_.begin(), slots_.end(),
              [&](const slot& a, const slot& b) { return icmp_->Compare(key(a), key(b)) < 0; });
    size_t n = 0;
    for (size_t i = 0; i < slots_.size(); i++) {
      if (n > 0 &&
          icmp_->uCompare(iKey::ukeyOf(key(slots_[i])), iKey::ukeyOf(key(slots_[n - 1]))) == 0) {
        continue;
      }
      slots_[n++] = slots_[i];
    }
    slots_.resize(n);
  }
  // Empties the buffer; the slot array keeps its size for the next run.
  void clear() {
    chunks_.clear();
    allocated_ = 0;
    used_ = chunkSize_ = 0;
    slots_.clear();
  }

  int Len() const override { return static_cast<int>(slots_.size()); }
  int Search(std::string_view k) const override {
    auto it = std::lower_bound(
        slots_.begin(), slots_.end(), k,
        [&](const slot& s, std::string_view key2) { return icmp_->Compare(key(s), key2) < 0; });
    return static_cast<int>(it - slots_.begin());
  }
  std::pair<std::string_view, std::string_view> Index(int i) const override {
    const slot& s = slots_[static_cast<size_t>(i)];
    return {key(s), std::string_view(s.p + s.klen, s.vlen)};
  }

 private:
  struct slot {
    const char* p;  // the key, then the value
    uint32_t klen, vlen;
  };
  static std::string_view key(const slot& s) { return std::string_view(s.p, s.klen); }
  size_t grownCapacity() const { return std::max<size_t>(2 * slots_.capacity(), 256); }

  const iComparer* icmp_;
  size_t budget_;
  size_t chunkBytes_;  // the usual chunk size
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t allocated_ = 0;  // bytes of the chunks
  size_t chunkSize_ = 0;  // of the last chunk
  size_t used_ = 0;       // bytes used of the last chunk
  std::vector<slot> slots_;
};

}  // namespace leveldb::repair
