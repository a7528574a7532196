#include "leveldb/iterator/iterators.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "leveldb/errors/errors.h"
#include "testutil/iterator_contract.h"
#include "testutil/kv_array.h"

namespace leveldb::iterator {
namespace {

using iterator_contract::Entries;
using testutil::FailingIterator;
using testutil::KVArray;

Entries MakeEntries(int n, uint32_t seed) {
  std::mt19937 rnd(seed);
  std::map<std::string, std::string> m;
  while (static_cast<int>(m.size()) < n) {
    std::string k(1 + rnd() % 6, 'a');
    for (auto& c : k) c = static_cast<char>('a' + rnd() % 4);
    m[k] = "v" + std::to_string(rnd() % 1000);
  }
  return Entries(m.begin(), m.end());
}

// Catches an empty iterator that forgets its error or lets the released error hide it.
TEST(EmptyIterator, ReportsItsErrorAndRelease) {
  Error boom = errors::New("boom");
  struct Case {
    const char* name;
    Error err;
    Error afterRelease;
  } cases[] = {{"plain", Error(), ErrIterReleased()}, {"with error", boom, boom}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto it = NewEmptyIterator(tc.err);
    EXPECT_FALSE(it->First());
    EXPECT_FALSE(it->Last());
    EXPECT_FALSE(it->Seek("x"));
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Prev());
    EXPECT_FALSE(it->Valid());
    EXPECT_EQ(it->Key().data(), nullptr);
    EXPECT_TRUE(it->GetError() == tc.err);
    it->Release();
    it->Release();
    EXPECT_FALSE(it->First());
    EXPECT_TRUE(it->GetError() == tc.afterRelease);
  }
}

// Catches array-iterator faults in any part of the shared contract, over several shapes of set.
TEST(ArrayIterator, Contract) {
  Entries sets[] = {
      {}, {{"", ""}}, {{"a", "1"}}, {{"", "empty key"}, {"a", ""}, {"b", "2"}}, MakeEntries(40, 1),
  };
  for (const auto& e : sets) {
    KVArray arr(e);
    iterator_contract::Options opt;
    opt.releasedErr = ErrIterReleased();
    iterator_contract::CheckIteratorContract(
        e,
        [&](const Entries&, const std::optional<util::Range>&) { return NewArrayIterator(&arr); },
        opt);
  }
}

// A lone array indexer: its Get is the index of the two-level iterator.
class CountingIndexer final : public ArrayIndexer {
 public:
  explicit CountingIndexer(int n) : n_(n) {}
  int Len() const override { return n_; }
  int Search(std::string_view key) const override {
    int i = key.empty() ? 0 : key[0] - '0';
    return std::min(std::max(i, 0), n_);
  }
  IteratorPtr Get(int i) override {
    gets.push_back(i);
    return NewEmptyIterator();
  }
  std::vector<int> gets;

 private:
  int n_;
};

// Catches an indexer that hands out an iterator while unpositioned or loses its place at ends.
TEST(ArrayIndexer, EdgePositions) {
  CountingIndexer empty(0);
  auto e = NewArrayIndexer(&empty);
  EXPECT_FALSE(e->First());
  EXPECT_FALSE(e->Last());
  EXPECT_FALSE(e->Seek("0"));
  EXPECT_FALSE(e->Next());
  EXPECT_EQ(e->Get(), nullptr);

  CountingIndexer three(3);
  auto it = NewArrayIndexer(&three);
  EXPECT_EQ(it->Get(), nullptr) << "a new indexer is not positioned";
  ASSERT_TRUE(it->Next());
  ASSERT_NE(it->Get(), nullptr);
  EXPECT_EQ(three.gets.back(), 0);
  EXPECT_FALSE(it->Seek("9"));
  EXPECT_EQ(it->Get(), nullptr);
  ASSERT_TRUE(it->Prev());
  ASSERT_NE(it->Get(), nullptr);
  EXPECT_EQ(three.gets.back(), 2);
  it->Release();
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->GetError() == ErrIterReleased());
}

// An index over blocks of entries: element i opens an iterator over block i; Search answers
// with the first block whose bound is >= the key. A block's bound lies above its last key (as a
// table's index separator does), so a seek may land on a block with no key >= the target.
class BlockIndex final : public ArrayIndexer {
 public:
  BlockIndex(const Entries& e, const std::vector<int>& sizes) {
    size_t at = 0;
    std::string bound;
    for (int s : sizes) {
      Entries blk(e.begin() + at, e.begin() + at + s);
      at += s;
      if (!blk.empty()) bound = blk.back().first + "\x01";
      blocks_.emplace_back(std::make_unique<KVArray>(blk));
      bounds_.push_back(bound);
      errs_.emplace_back();
    }
  }
  int Len() const override { return static_cast<int>(blocks_.size()); }
  int Search(std::string_view key) const override {
    int i = 0;
    while (i < Len() && bounds_[i] < key) i++;
    return i;
  }
  IteratorPtr Get(int i) override {
    opened++;
    if (errs_[i]) return std::make_unique<FailingIterator>(errs_[i], &failReleases);
    return NewArrayIterator(blocks_[i].get());
  }
  void Fail(int i, Error e) { errs_[i] = std::move(e); }
  int opened = 0;
  int failReleases = 0;

 private:
  std::vector<std::unique_ptr<KVArray>> blocks_;
  std::vector<std::string> bounds_;
  std::vector<Error> errs_;
};

// Catches two-level iterator faults in the shared contract, including empty blocks anywhere.
TEST(IndexedIterator, Contract) {
  Entries e = MakeEntries(30, 2);
  std::vector<std::vector<int>> layouts = {
      {30}, {10, 10, 10}, {0, 15, 0, 0, 15, 0}, {1, 0, 1, 0, 1, 27}, {0}, {},
  };
  for (const auto& layout : layouts) {
    int total = 0;
    for (int s : layout) total += s;
    Entries want(e.begin(), e.begin() + total);
    SCOPED_TRACE("layout of " + std::to_string(layout.size()) + " blocks");
    BlockIndex idx(want, layout);
    iterator_contract::Options opt;
    opt.releasedErr = ErrIterReleased();
    iterator_contract::CheckIteratorContract(
        want,
        [&](const Entries&, const std::optional<util::Range>&) -> IteratorPtr {
          return NewIndexedIterator(NewArrayIndexer(&idx), false);
        },
        opt);
  }
}

std::vector<std::string> WalkKeys(Iterator* it, bool forward) {
  std::vector<std::string> keys;
  for (bool ok = forward ? it->First() : it->Last(); ok; ok = forward ? it->Next() : it->Prev()) {
    keys.emplace_back(it->Key());
  }
  return keys;
}

// Catches the strictness rule applied wrongly: corruption in a data block is skipped only when
// not strict, other errors always stop the walk, and the callback sees every error.
TEST(IndexedIterator, DataErrorsAndStrictness) {
  Entries e = {{"a", "1"}, {"b", "2"}, {"c", "3"}};
  Error corrupt = errors::NewErrCorrupted(std::nullopt, errors::New("bad block"));
  Error io = errors::New("read failed");
  struct Case {
    const char* name;
    Error err;
    bool strict;
    std::vector<std::string> fwd, bwd;
    bool stops;
  } cases[] = {
      {"corruption, not strict", corrupt, false, {"a", "c"}, {"c", "a"}, false},
      {"corruption, strict", corrupt, true, {"a"}, {"c"}, true},
      {"io error, not strict", io, false, {"a"}, {"c"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BlockIndex idx(e, {1, 1, 1});
    idx.Fail(1, tc.err);
    for (bool forward : {true, false}) {
      auto it = NewIndexedIterator(NewArrayIndexer(&idx), tc.strict);
      int seen = 0;
      it->SetErrorCallback([&](const Error& err) {
        EXPECT_TRUE(err == tc.err);
        seen++;
      });
      EXPECT_EQ(WalkKeys(it.get(), forward), forward ? tc.fwd : tc.bwd);
      EXPECT_EQ(seen, 1);
      if (tc.stops) {
        EXPECT_TRUE(it->GetError() == tc.err);
        EXPECT_FALSE(it->First()) << "a stored error is sticky";
      } else {
        EXPECT_FALSE(it->GetError()) << "a skipped corruption is not reported by GetError";
      }
      it->Release();
    }
    EXPECT_EQ(idx.failReleases, 2) << "every opened data iterator is released";
  }
}

// An indexer whose own moves fail with an error.
class BrokenIndexer final : public IteratorIndexer {
 public:
  explicit BrokenIndexer(Error e) : e_(std::move(e)) {}
  bool First() override { return false; }
  bool Last() override { return false; }
  bool Seek(std::string_view) override { return false; }
  bool Next() override { return false; }
  bool Prev() override { return false; }
  bool Valid() const override { return false; }
  Error GetError() const override { return e_; }
  void Release() override {}
  void SetReleaser(std::unique_ptr<util::Releaser>) override {}
  IteratorPtr Get() override { return nullptr; }

 private:
  Error e_;
};

// Catches an index error that is swallowed in non-strict mode (index errors always stop).
TEST(IndexedIterator, IndexErrorStops) {
  Error corrupt = errors::NewErrCorrupted(std::nullopt, errors::New("bad index"));
  auto it = NewIndexedIterator(std::make_unique<BrokenIndexer>(corrupt), false);
  EXPECT_FALSE(it->First());
  EXPECT_TRUE(it->GetError() == corrupt);
  EXPECT_FALSE(it->Next());
}

// Catches a release that leaks the current data iterator or the index, or runs twice.
TEST(IndexedIterator, ReleaseFreesDataAndIndex) {
  Entries e = {{"a", "1"}, {"b", "2"}};
  BlockIndex idx(e, {1, 1});
  idx.Fail(0, errors::NewErrCorrupted(std::nullopt, errors::New("x")));
  auto it = NewIndexedIterator(NewArrayIndexer(&idx), false);
  int runs = 0;
  it->SetReleaser(util::MakeReleaser([&] { runs++; }));
  ASSERT_TRUE(it->First());
  EXPECT_EQ(it->Key(), "b");
  it->Release();
  it->Release();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(idx.failReleases, 1);
  EXPECT_FALSE(it->Last());
  EXPECT_TRUE(it->GetError() == ErrIterReleased());
}

}  // namespace
}  // namespace leveldb::iterator
