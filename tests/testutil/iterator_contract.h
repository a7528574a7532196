// The shared iterator contract test.
//
// Every iterator type of the engine (array, indexed, merged, memory table, block, table,
// database) must walk the same way. `CheckIteratorContract` builds iterators through a factory
// over a given sorted set of entries and checks the whole contract against a model of it:
// a new iterator, full walks in both directions, running off either end and turning back,
// switching direction at every entry, seeks before, at, between and past the keys, a long
// seeded random mix of moves, ranges (when the factory supports them), and release.
//
//   iterator_contract::Options opt;
//   opt.cmp = &icmp;                                  // the iterator's order
//   opt.releasedErr = memdb::ErrIterReleased();       // namespace-specific released error
//   opt.probes = {...};                               // extra seek keys (between the entries)
//   iterator_contract::CheckIteratorContract(entries,
//       [&](const Entries& e, const std::optional<util::Range>& r) { return build(e, r); },
//       opt);
//
// The factory receives the entries (sorted by opt.cmp, unique keys) and, when
// opt.supportsRange is set, a range: it returns an iterator over exactly the entries in that
// range (the contract then checks that nothing outside comes out). Without range support the
// range is always std::nullopt.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterator.h"
#include "leveldb/util/range.h"

namespace leveldb::iterator_contract {

using Entry = std::pair<std::string, std::string>;
using Entries = std::vector<Entry>;
using Factory =
    std::function<iterator::IteratorPtr(const Entries&, const std::optional<util::Range>&)>;

struct Options {
  // The order of the entries and of the iterator.
  const comparer::BasicComparer* cmp = comparer::DefaultComparer();
  // Extra seek keys, for example keys between the entries in an order where they cannot be
  // derived bytewise. Keys derived from the entries are always tried too when `bytewiseProbes`.
  std::vector<std::string> probes;
  // Derive probes by bytewise edits of the entries' keys (a prefix, key + "\0", key + "\xff").
  // Only meaningful when every byte string is a valid key for the iterator.
  bool bytewiseProbes = true;
  // The factory honours ranges.
  bool supportsRange = false;
  // Ranges to try (when supportsRange); empty: ranges derived from the entries.
  std::vector<util::Range> ranges;
  // The error expected after moves on a released iterator; none: any error.
  Error releasedErr;
  // Random moves in the mixed test.
  int randomSteps = 2000;
  uint32_t seed = 0x5eed;
};

namespace internal {

// The model: pos -1 is before the first entry, n after the last.
class Model {
 public:
  Model(const Entries* e, const comparer::BasicComparer* cmp) : e_(e), cmp_(cmp) {}
  int n() const { return static_cast<int>(e_->size()); }
  bool valid() const { return pos_ >= 0 && pos_ < n(); }
  bool First() {
    pos_ = n() == 0 ? -1 : 0;
    return valid();
  }
  bool Last() {
    pos_ = n() == 0 ? n() : n() - 1;
    return valid();
  }
  bool Seek(std::string_view k) {
    int i = 0;
    while (i < n() && cmp_->Compare((*e_)[i].first, k) < 0) i++;
    pos_ = i;
    return valid();
  }
  bool Next() {
    if (pos_ >= n()) return false;
    pos_++;
    return valid();
  }
  bool Prev() {
    if (pos_ < 0) return false;
    pos_--;
    return valid();
  }
  const Entry& cur() const { return (*e_)[pos_]; }

 private:
  const Entries* e_;
  const comparer::BasicComparer* cmp_;
  int pos_ = -1;
};

inline std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Checks that the iterator stands where the model does. Returns false (after reporting) on a
// mismatch so that callers can stop a long walk early.
inline bool Same(const Model& m, const iterator::Iterator& it, bool moved, const std::string& op) {
  SCOPED_TRACE(op);
  bool ok = true;
  if (moved != m.valid()) {
    ADD_FAILURE() << "move returned " << moved << ", want " << m.valid();
    ok = false;
  }
  if (it.Valid() != m.valid()) {
    ADD_FAILURE() << "Valid() " << it.Valid() << ", want " << m.valid();
    ok = false;
  }
  if (m.valid()) {
    if (it.Key().data() == nullptr) {
      ADD_FAILURE() << "positioned iterator gave an absent key";
      ok = false;
    }
    if (it.Key() != m.cur().first || it.Value() != m.cur().second) {
      ADD_FAILURE() << "at " << Printable(it.Key()) << "=" << Printable(it.Value()) << ", want "
                    << Printable(m.cur().first) << "=" << Printable(m.cur().second);
      ok = false;
    }
  } else if (it.Key().data() != nullptr || it.Value().data() != nullptr) {
    ADD_FAILURE() << "unpositioned iterator gave a present key or value";
    ok = false;
  }
  if (it.GetError()) {
    ADD_FAILURE() << "unexpected error " << it.GetError().Text();
    ok = false;
  }
  return ok;
}

inline std::vector<std::string> SeekKeys(const Entries& e, const Options& opt) {
  std::vector<std::string> keys = opt.probes;
  for (const auto& [k, v] : e) keys.push_back(k);
  if (opt.bytewiseProbes) {
    keys.push_back("");
    keys.push_back("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff");
    for (const auto& [k, v] : e) {
      keys.push_back(k + std::string(1, '\0'));
      keys.push_back(k + "\xff");
      if (!k.empty()) keys.push_back(k.substr(0, k.size() - 1));
    }
  }
  return keys;
}

inline bool InRange(const comparer::BasicComparer* cmp, const util::Range& r, std::string_view k) {
  if (r.Start && cmp->Compare(k, *r.Start) < 0) return false;
  if (r.Limit && cmp->Compare(k, *r.Limit) >= 0) return false;
  return true;
}

inline std::string RangeText(const util::Range& r) {
  return "[" + (r.Start ? Printable(*r.Start) : std::string("-")) + ", " +
         (r.Limit ? Printable(*r.Limit) : std::string("-")) + ")";
}

// Every check against one iterator over `want` (the entries it must yield).
inline void CheckWalks(const Entries& want, const std::function<iterator::IteratorPtr()>& make,
                       const std::vector<std::string>& seekKeys, const Options& opt) {
  const int n = static_cast<int>(want.size());

  {
    SCOPED_TRACE("new iterator");
    auto it = make();
    Model m(&want, opt.cmp);
    Same(m, *it, false, "before any move");
    // Prev on a new iterator stays before the first entry; Next then acts as First.
    bool got = it->Prev();
    m.Prev();
    Same(m, *it, got, "Prev on new");
    got = it->Next();
    m.Next();
    Same(m, *it, got, "Next on new");
    it->Release();
  }

  {
    SCOPED_TRACE("forward walk, off the end and back");
    auto it = make();
    Model m(&want, opt.cmp);
    bool got = it->First();
    m.First();
    if (!Same(m, *it, got, "First")) return;
    for (int i = 1; i <= n + 1; i++) {
      got = it->Next();
      m.Next();
      if (!Same(m, *it, got, "Next #" + std::to_string(i))) return;
    }
    for (int i = 0; i <= n + 1; i++) {
      got = it->Prev();
      m.Prev();
      if (!Same(m, *it, got, "Prev back #" + std::to_string(i))) return;
    }
    // Past the first entry: Next gives the first entry again.
    got = it->Next();
    m.Next();
    Same(m, *it, got, "Next after running off the start");
    it->Release();
  }

  {
    SCOPED_TRACE("backward walk, off the start and back");
    auto it = make();
    Model m(&want, opt.cmp);
    bool got = it->Last();
    m.Last();
    if (!Same(m, *it, got, "Last")) return;
    for (int i = 1; i <= n + 1; i++) {
      got = it->Prev();
      m.Prev();
      if (!Same(m, *it, got, "Prev #" + std::to_string(i))) return;
    }
    for (int i = 0; i <= n + 1; i++) {
      got = it->Next();
      m.Next();
      if (!Same(m, *it, got, "Next back #" + std::to_string(i))) return;
    }
    got = it->Prev();
    m.Prev();
    Same(m, *it, got, "Prev after running off the end");
    it->Release();
  }

  {
    SCOPED_TRACE("switch direction at every entry");
    for (int i = 0; i < n; i++) {
      auto it = make();
      Model m(&want, opt.cmp);
      it->First();
      m.First();
      for (int j = 0; j < i; j++) {
        it->Next();
        m.Next();
      }
      std::string at = "entry " + std::to_string(i);
      bool got;
      got = it->Prev(), m.Prev();
      if (!Same(m, *it, got, at + ": Prev")) return;
      got = it->Next(), m.Next();
      if (!Same(m, *it, got, at + ": Next after Prev")) return;
      got = it->Next(), m.Next();
      if (!Same(m, *it, got, at + ": Next")) return;
      got = it->Prev(), m.Prev();
      if (!Same(m, *it, got, at + ": Prev after Next")) return;
      got = it->Prev(), m.Prev();
      if (!Same(m, *it, got, at + ": Prev again")) return;
      it->Release();
    }
  }

  {
    SCOPED_TRACE("seeks");
    auto it = make();
    for (const auto& k : seekKeys) {
      Model m(&want, opt.cmp);
      std::string at = "Seek " + Printable(k);
      bool got = it->Seek(k);
      m.Seek(k);
      if (!Same(m, *it, got, at)) return;
      // A seek that found nothing leaves the iterator after the last entry: Prev gives it.
      Model m2 = m;
      got = it->Prev(), m2.Prev();
      if (!Same(m2, *it, got, at + " then Prev")) return;
      got = it->Seek(k), m.Seek(k);
      if (!Same(m, *it, got, at + " again")) return;
      got = it->Next(), m.Next();
      if (!Same(m, *it, got, at + " then Next")) return;
    }
    it->Release();
  }

  {
    SCOPED_TRACE("random moves, seed " + std::to_string(opt.seed));
    std::mt19937 rnd(opt.seed);
    auto it = make();
    Model m(&want, opt.cmp);
    for (int step = 0; step < opt.randomSteps; step++) {
      bool got = false;
      std::string op;
      switch (rnd() % 8) {
        case 0:
          op = "First", got = it->First(), m.First();
          break;
        case 1:
          op = "Last", got = it->Last(), m.Last();
          break;
        case 2: {
          const auto& k = seekKeys[rnd() % seekKeys.size()];
          op = "Seek " + Printable(k), got = it->Seek(k), m.Seek(k);
          break;
        }
        case 3:
        case 4:
          op = "Next", got = it->Next(), m.Next();
          break;
        default:
          op = "Prev", got = it->Prev(), m.Prev();
          break;
      }
      if (!Same(m, *it, got, "step " + std::to_string(step) + " " + op)) {
        return;
      }
    }
    it->Release();
  }

  {
    SCOPED_TRACE("release");
    auto it = make();
    int runs = 0;
    it->SetReleaser(util::MakeReleaser([&runs] { runs++; }));
    it->First();
    it->Release();
    EXPECT_EQ(runs, 1) << "the releaser runs at Release";
    it->Release();
    EXPECT_EQ(runs, 1) << "a second Release does nothing";
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->Key().data(), nullptr);
    EXPECT_EQ(it->Value().data(), nullptr);
    EXPECT_FALSE(it->First());
    EXPECT_FALSE(it->Last());
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Prev());
    EXPECT_FALSE(it->Seek(n ? want[0].first : std::string()));
    EXPECT_FALSE(it->Valid());
    Error e = it->GetError();
    EXPECT_TRUE(e) << "moves on a released iterator record an error";
    if (opt.releasedErr) {
      EXPECT_TRUE(e == opt.releasedErr)
          << "got " << e.Text() << ", want " << opt.releasedErr.Text();
    }
  }

  {
    SCOPED_TRACE("discarded without Release");
    int runs = 0;
    {
      auto it = make();
      it->SetReleaser(util::MakeReleaser([&runs] { runs++; }));
      it->First();
    }
    EXPECT_EQ(runs, 1) << "the destructor releases an iterator nobody released";
  }
}

}  // namespace internal

// Checks the whole contract for iterators built by `make` over `entries` (sorted by opt.cmp,
// unique keys). Failures are reported through GoogleTest with the step that failed.
inline void CheckIteratorContract(const Entries& entries, const Factory& make,
                                  const Options& opt = {}) {
  for (size_t i = 1; i < entries.size(); i++) {
    ASSERT_LT(opt.cmp->Compare(entries[i - 1].first, entries[i].first), 0)
        << "the entries given to the contract test must be sorted and unique";
  }
  auto seekKeys = internal::SeekKeys(entries, opt);
  {
    SCOPED_TRACE("whole set of " + std::to_string(entries.size()) + " entries");
    internal::CheckWalks(
        entries, [&] { return make(entries, std::nullopt); }, seekKeys, opt);
  }
  if (!opt.supportsRange) return;

  std::vector<util::Range> ranges = opt.ranges;
  if (ranges.empty()) {
    const size_t n = entries.size();
    ranges.push_back(util::Range{});
    if (n > 0) {
      const auto& lo = entries[n / 4].first;
      const auto& hi = entries[(3 * n) / 4].first;
      ranges.push_back(util::Range{lo, std::nullopt});
      ranges.push_back(util::Range{std::nullopt, hi});
      ranges.push_back(util::Range{lo, hi});
      ranges.push_back(util::Range{hi, hi});  // empty
      ranges.push_back(util::Range{entries[0].first, entries[n - 1].first});
    }
    if (opt.bytewiseProbes && n > 0) {
      // Bounds that fall between keys.
      ranges.push_back(util::Range{entries[0].first + std::string(1, '\0'),
                                   entries[n - 1].first + std::string(1, '\0')});
      ranges.push_back(util::Range{std::string(), std::string("\xff\xff\xff\xff")});
    }
  }
  for (const auto& r : ranges) {
    SCOPED_TRACE("range " + internal::RangeText(r));
    Entries want;
    for (const auto& e : entries) {
      if (internal::InRange(opt.cmp, r, e.first)) want.push_back(e);
    }
    Options small = opt;
    small.randomSteps = std::min(opt.randomSteps, 500);
    internal::CheckWalks(
        want, [&] { return make(entries, r); }, seekKeys, small);
  }
}

}  // namespace leveldb::iterator_contract
