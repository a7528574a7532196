#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/iterator/iterators.h"
#include "testutil/iterator_contract.h"
#include "testutil/kv_array.h"

namespace leveldb::iterator {
namespace {

using iterator_contract::Entries;
using testutil::FailingIterator;
using testutil::KVArray;

const comparer::Comparer* cmp() { return comparer::DefaultComparer(); }

struct Sources {
  std::vector<std::unique_ptr<KVArray>> arrays;
  std::unique_ptr<MergedIterator> Merge(bool strict = false) const {
    std::vector<IteratorPtr> its;
    for (const auto& a : arrays) its.push_back(NewArrayIterator(a.get()));
    return NewMergedIterator(std::move(its), cmp(), strict);
  }
};

// Deals the entries out to k sources at random (some may stay empty).
Sources Deal(const Entries& e, int k, uint32_t seed) {
  std::mt19937 rnd(seed);
  Sources s;
  for (int i = 0; i < k; i++) s.arrays.push_back(std::make_unique<KVArray>());
  for (const auto& kv : e) s.arrays[rnd() % k]->kv().push_back(kv);
  return s;
}

Entries RandomEntries(int n, uint32_t seed) {
  std::mt19937 rnd(seed);
  std::map<std::string, std::string> m;
  while (static_cast<int>(m.size()) < n) {
    m["k" + std::to_string(rnd() % 100000)] = std::to_string(rnd());
  }
  return Entries(m.begin(), m.end());
}

std::vector<std::string> Walk(Iterator* it, bool forward) {
  std::vector<std::string> keys;
  for (bool ok = forward ? it->First() : it->Last(); ok; ok = forward ? it->Next() : it->Prev()) {
    keys.emplace_back(it->Key());
  }
  return keys;
}

// Catches merged-iterator faults in the shared contract (both directions, every switch,
// seeks), over several ways of dealing unique keys to the inputs.
TEST(MergedIterator, Contract) {
  Entries e = RandomEntries(60, 7);
  struct Case {
    int sources;
    uint32_t seed;
  } cases[] = {{1, 1}, {2, 2}, {3, 3}, {8, 4}, {20, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.sources) + " sources");
    Sources s = Deal(e, tc.sources, tc.seed);
    iterator_contract::Options opt;
    opt.releasedErr = ErrIterReleased();
    opt.seed = tc.seed;
    iterator_contract::CheckIteratorContract(
        e,
        [&](const Entries&, const std::optional<util::Range>&) -> IteratorPtr { return s.Merge(); },
        opt);
  }
  SCOPED_TRACE("no inputs");
  iterator_contract::CheckIteratorContract(
      {}, [&](const Entries&, const std::optional<util::Range>&) -> IteratorPtr {
        return NewMergedIterator({}, cmp(), false);
      });
}

// Catches lost or doubled entries when many inputs share keys: full walks in both directions
// and random seeks against a sorted reference with duplicates.
TEST(MergedIterator, DuplicatesAgainstReference) {
  std::mt19937 rnd(11);
  const int k = 8;
  Sources s;
  std::vector<std::string> ref;
  for (int i = 0; i < k; i++) {
    std::map<std::string, std::string> m;
    int n = static_cast<int>(rnd() % 200);
    for (int j = 0; j < n; j++) m["k" + std::to_string(rnd() % 300)] = std::to_string(i);
    for (const auto& [key, v] : m) ref.push_back(key);
    s.arrays.push_back(std::make_unique<KVArray>(Entries(m.begin(), m.end())));
  }
  std::sort(ref.begin(), ref.end());
  auto it = s.Merge();
  EXPECT_EQ(Walk(it.get(), true), ref);
  auto rev = ref;
  std::reverse(rev.begin(), rev.end());
  EXPECT_EQ(Walk(it.get(), false), rev);
  for (int i = 0; i < 300; i++) {
    std::string target = "k" + std::to_string(rnd() % 320);
    auto lb = std::lower_bound(ref.begin(), ref.end(), target);
    SCOPED_TRACE("seek " + target);
    ASSERT_EQ(it->Seek(target), lb != ref.end());
    // Walk a few steps forward from the seek and compare with the reference.
    for (auto p = lb; p != ref.end() && p - lb < 5; ++p) {
      ASSERT_TRUE(it->Valid());
      ASSERT_EQ(it->Key(), *p);
      it->Next();
    }
  }
}

// Catches a merge whose shortcut through key prefixes misorders keys: keys of 0 to 11 bytes
// from a small alphabet with zero and high bytes (many share their first eight bytes, many end
// where another has a zero byte), dealt to six inputs, walked both ways against the sorted keys.
TEST(MergedIterator, KeysAlikeInTheirFirstBytes) {
  std::mt19937 rnd(5);
  const char alphabet[] = {'\0', '\x01', 'a', '\xff'};
  std::map<std::string, std::string> m;
  while (m.size() < 600) {
    std::string k(rnd() % 12, '\0');
    for (auto& c : k) c = alphabet[rnd() % 4 == 0 ? rnd() % 4 : 2];
    m[k] = "v";
  }
  std::vector<std::string> ref;
  for (const auto& [k, v] : m) ref.push_back(k);
  Sources s = Deal(Entries(m.begin(), m.end()), 6, 9);
  auto it = s.Merge();
  EXPECT_EQ(Walk(it.get(), true), ref);
  std::reverse(ref.begin(), ref.end());
  EXPECT_EQ(Walk(it.get(), false), ref);
}

// The merge as a linear scan over the inputs, the order the heap must reproduce: a move keeps
// the current input on a tie, otherwise the first input with the best key wins; turning around
// re-seeks the other inputs as the merged iterator does.
class linearMerge {
 public:
  explicit linearMerge(const Sources& s) {
    for (const auto& a : s.arrays) its_.push_back(NewArrayIterator(a.get()));
  }
  bool First() {
    for (auto& it : its_) it->First();
    return choose(true, false);
  }
  bool Last() {
    for (auto& it : its_) it->Last();
    return choose(false, false);
  }
  bool Seek(const std::string& k) {
    for (auto& it : its_) it->Seek(k);
    return choose(true, false);
  }
  bool Next() {
    if (!valid_) return fwd_ ? false : First();
    if (!fwd_) {
      std::string cur(its_[cur_]->Key());
      if (!Seek(cur)) return false;
      if (its_[cur_]->Key() != cur) return true;
    }
    its_[cur_]->Next();
    return choose(true, true);
  }
  bool Prev() {
    if (!valid_) return fwd_ ? Last() : false;
    if (fwd_) {
      std::string cur(its_[cur_]->Key());
      for (size_t x = 0; x < its_.size(); x++) {
        if (x == cur_) continue;
        if (its_[x]->Seek(cur)) {
          its_[x]->Prev();
        } else {
          its_[x]->Last();
        }
      }
      its_[cur_]->Prev();
      return choose(false, false);
    }
    its_[cur_]->Prev();
    return choose(false, true);
  }
  std::string State() const {
    if (!valid_) return "(none)";
    return std::string(its_[cur_]->Key()) + "=" + std::string(its_[cur_]->Value());
  }

 private:
  bool choose(bool forward, bool keepCurrent) {
    int best = keepCurrent && its_[cur_]->Valid() ? static_cast<int>(cur_) : -1;
    for (size_t x = 0; x < its_.size(); x++) {
      if (!its_[x]->Valid()) continue;
      if (best < 0) {
        best = static_cast<int>(x);
        continue;
      }
      int c = its_[x]->Key().compare(its_[best]->Key());
      if (forward ? c < 0 : c > 0) best = static_cast<int>(x);
    }
    fwd_ = forward;
    valid_ = best >= 0;
    if (valid_) cur_ = static_cast<size_t>(best);
    return valid_;
  }
  std::vector<IteratorPtr> its_;
  size_t cur_ = 0;
  bool valid_ = false;
  bool fwd_ = false;  // with !valid_: true after running off the end, false before the start
};

// Catches a heap that breaks ties differently from the linear choice (which input's entry
// comes first among equal keys), or loses its order across turns and seeks: a long random mix
// of moves over inputs sharing many keys, each step's key and value against the linear merge.
TEST(MergedIterator, HeapOrderMatchesLinearChoice) {
  for (int k : {2, 3, 5, 9}) {
    SCOPED_TRACE(std::to_string(k) + " inputs");
    std::mt19937 rnd(100 + k);
    Sources s;
    for (int i = 0; i < k; i++) {
      std::map<std::string, std::string> m;
      int n = static_cast<int>(rnd() % 40);
      for (int j = 0; j < n; j++) m["k" + std::to_string(10 + rnd() % 30)] = std::to_string(i);
      s.arrays.push_back(std::make_unique<KVArray>(Entries(m.begin(), m.end())));
    }
    auto it = s.Merge();
    linearMerge ref(s);
    for (int step = 0; step < 2000; step++) {
      int op = static_cast<int>(rnd() % 10);
      bool got, want;
      std::string what;
      if (op < 4) {
        what = "next";
        got = it->Next();
        want = ref.Next();
      } else if (op < 8) {
        what = "prev";
        got = it->Prev();
        want = ref.Prev();
      } else if (op == 8) {
        std::string t = "k" + std::to_string(9 + rnd() % 32);
        what = "seek " + t;
        got = it->Seek(t);
        want = ref.Seek(t);
      } else if (rnd() % 2) {
        what = "first";
        got = it->First();
        want = ref.First();
      } else {
        what = "last";
        got = it->Last();
        want = ref.Last();
      }
      SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
      ASSERT_EQ(got, want);
      std::string state =
          it->Valid() ? std::string(it->Key()) + "=" + std::string(it->Value()) : "(none)";
      ASSERT_EQ(state, ref.State());
    }
  }
}

// Catches the documented walks of small merges: interleaving, running off the end and back,
// seek-then-turn, the tie order of equal keys, and Prev right after First.
TEST(MergedIterator, SmallWalks) {
  Sources s;
  s.arrays.push_back(std::make_unique<KVArray>(Entries{{"a", "0"}, {"c", "0"}}));
  s.arrays.push_back(std::make_unique<KVArray>(Entries{{"b", "1"}, {"d", "1"}}));
  auto it = s.Merge();
  EXPECT_EQ(Walk(it.get(), true), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(it->Next());
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "d");
  ASSERT_TRUE(it->Seek("b"));
  ASSERT_TRUE(it->Prev());
  EXPECT_EQ(it->Key(), "a");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "b");
  ASSERT_TRUE(it->First());
  EXPECT_FALSE(it->Prev());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "a");

  Sources t;
  t.arrays.push_back(std::make_unique<KVArray>(Entries{{"k", "from0"}, {"z", "0"}}));
  t.arrays.push_back(std::make_unique<KVArray>(Entries{{"k", "from1"}}));
  auto tie = t.Merge();
  ASSERT_TRUE(tie->First());
  EXPECT_EQ(tie->Value(), "from0") << "equal keys: the lowest input number comes first";
  ASSERT_TRUE(tie->Next());
  EXPECT_EQ(tie->Key(), "k");
  EXPECT_EQ(tie->Value(), "from1");
  ASSERT_TRUE(tie->Next());
  EXPECT_EQ(tie->Key(), "z");
}

// Catches the strictness rule applied wrongly to input errors, and a callback that misses one.
TEST(MergedIterator, InputErrors) {
  Error corrupt = errors::NewErrCorrupted(std::nullopt, errors::New("bad table"));
  Error io = errors::New("read failed");
  struct Case {
    const char* name;
    Error err;
    bool strict;
    bool stops;
  } cases[] = {
      {"corruption, not strict", corrupt, false, false},
      {"corruption, strict", corrupt, true, true},
      {"io error, not strict", io, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    KVArray a(Entries{{"a", "1"}, {"b", "2"}});
    std::vector<IteratorPtr> its;
    its.push_back(NewArrayIterator(&a));
    its.push_back(std::make_unique<FailingIterator>(tc.err));
    auto it = NewMergedIterator(std::move(its), cmp(), tc.strict);
    int seen = 0;
    it->SetErrorCallback([&](const Error&) { seen++; });
    if (tc.stops) {
      EXPECT_FALSE(it->First());
      EXPECT_TRUE(it->GetError() == tc.err);
      EXPECT_FALSE(it->Next()) << "a stored error is sticky";
      EXPECT_FALSE(it->Valid());
    } else {
      EXPECT_EQ(Walk(it.get(), true), (std::vector<std::string>{"a", "b"}));
      EXPECT_EQ(Walk(it.get(), false), (std::vector<std::string>{"b", "a"}));
      EXPECT_FALSE(it->GetError());
    }
    EXPECT_GE(seen, 1);
  }
}

// Catches a release that frees inputs twice or not at all.
TEST(MergedIterator, ReleaseOnce) {
  int releases = 0;
  std::vector<IteratorPtr> its;
  its.push_back(std::make_unique<FailingIterator>(Error(), &releases));
  its.push_back(std::make_unique<FailingIterator>(Error(), &releases));
  auto it = NewMergedIterator(std::move(its), cmp(), false);
  it->Release();
  it->Release();
  EXPECT_EQ(releases, 2);
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->GetError() == ErrIterReleased());
}

// A sorted array whose entries can be hidden (as a live source may lose one) without moving
// the bytes that earlier views point at.
class HidingArray final : public Array {
 public:
  explicit HidingArray(Entries e) : e_(std::move(e)), hidden_(e_.size(), false) {}
  void Hide(std::string_view k) {
    for (size_t i = 0; i < e_.size(); i++) {
      if (e_[i].first == k) hidden_[i] = true;
    }
  }
  int Len() const override { return static_cast<int>(visible().size()); }
  int Search(std::string_view key) const override {
    auto v = visible();
    int i = 0;
    while (i < static_cast<int>(v.size()) && e_[v[i]].first < key) i++;
    return i;
  }
  std::pair<std::string_view, std::string_view> Index(int i) const override {
    const auto& kv = e_[visible()[i]];
    return {kv.first, kv.second};
  }

 private:
  std::vector<size_t> visible() const {
    std::vector<size_t> v;
    for (size_t i = 0; i < e_.size(); i++) {
      if (!hidden_[i]) v.push_back(i);
    }
    return v;
  }
  Entries e_;
  std::vector<bool> hidden_;
};

// Catches a skipped entry when turning forward after the current key vanished from its input
// (the re-seek lands beyond it and must not step again).
TEST(MergedIterator, NextAfterPrevWhenCurrentKeyIsGone) {
  HidingArray a(Entries{{"a", ""}, {"c", ""}, {"e", ""}});
  KVArray b(Entries{{"b", ""}, {"d", ""}});
  std::vector<IteratorPtr> its;
  its.push_back(NewArrayIterator(&a));
  its.push_back(NewArrayIterator(&b));
  auto it = NewMergedIterator(std::move(its), cmp(), false);
  ASSERT_TRUE(it->Seek("d"));
  ASSERT_TRUE(it->Prev());
  ASSERT_EQ(it->Key(), "c");
  a.Hide("c");
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "d") << "the first key after c must not be skipped";
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "e");
}

}  // namespace
}  // namespace leveldb::iterator
