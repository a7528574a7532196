// Small iterator inputs for tests: a sorted key/value array and an iterator that fails on
// request.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/iterator/iterators.h"

namespace leveldb::testutil {

// A sorted key/value array ordered bytewise.
class KVArray final : public iterator::Array {
 public:
  KVArray() = default;
  // The pairs are kept in the order given, not sorted here, so the caller passes them already in
  // ascending key order.
  explicit KVArray(std::vector<std::pair<std::string, std::string>> kv) : kv_(std::move(kv)) {}
  int Len() const override { return static_cast<int>(kv_.size()); }
  // Returns the index of the first key not less than the target, by binary search. With keys a, c,
  // e, searching d gives 2 and searching f gives 3, which equals Len() and must not go to Index.
  int Search(std::string_view key) const override {
    auto it = std::lower_bound(kv_.begin(), kv_.end(), key,
                               [](const auto& e, std::string_view k) { return e.first < k; });
    return static_cast<int>(it - kv_.begin());
  }
  // The views point into kv_, so changing the array through kv() can leave them dangling.
  std::pair<std::string_view, std::string_view> Index(int i) const override {
    return {kv_[i].first, kv_[i].second};
  }
  std::vector<std::pair<std::string, std::string>>& kv() { return kv_; }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};

// An iterator with no entries whose every move fails with err.
class FailingIterator final : public iterator::Iterator {
 public:
  // The destructor may still write through releases, so a counter passed here must outlive the
  // iterator.
  explicit FailingIterator(Error err, int* releases = nullptr)
      : err_(std::move(err)), releases_(releases) {}
  ~FailingIterator() override { Release(); }
  bool First() override { return false; }
  bool Last() override { return false; }
  bool Seek(std::string_view) override { return false; }
  bool Next() override { return false; }
  bool Prev() override { return false; }
  bool Valid() const override { return false; }
  std::string_view Key() const override { return {}; }
  std::string_view Value() const override { return {}; }
  Error GetError() const override { return err_; }
  // done_ makes the count rise once per iterator, even when an explicit Release is followed by the
  // destructor.
  void Release() override {
    if (!done_ && releases_) (*releases_)++;
    done_ = true;
  }
  // The releaser is neither stored nor called; it is destroyed when the call ends.
  void SetReleaser(std::unique_ptr<util::Releaser>) override {}

 private:
  Error err_;
  int* releases_;
  bool done_ = false;
};

}  // namespace leveldb::testutil
