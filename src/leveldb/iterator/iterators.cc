#include "leveldb/iterator/iterators.h"

#include <optional>
#include <string>

#include "leveldb/errors/errors.h"
#include "leveldb/util/format.h"

namespace leveldb::iterator {

const Error& ErrIterReleased() {
  static const Error e = errors::New("leveldb/iterator: iterator released");
  return e;
}

std::string_view assertKey(std::string_view key) {
  if (key.data() == nullptr) util::Fatal("leveldb/iterator: nil key");
  return key;
}

namespace {

// ---------------------------------------------------------------------------------------------
// emptyIterator: no entries; reports its error.

class emptyIterator final : public Iterator {
 public:
  explicit emptyIterator(Error err) : err_(std::move(err)) {}
  ~emptyIterator() override { Release(); }

  bool First() override { return fail(); }
  bool Last() override { return fail(); }
  bool Seek(std::string_view) override { return fail(); }
  bool Next() override { return fail(); }
  bool Prev() override { return fail(); }
  bool Valid() const override { return false; }
  std::string_view Key() const override { return {}; }
  std::string_view Value() const override { return {}; }
  Error GetError() const override { return err_; }
  void Release() override { rel_.Release(); }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override { rel_.SetReleaser(std::move(r)); }

 private:
  bool fail() {
    if (rel_.Released() && !err_) err_ = ErrIterReleased();
    return false;
  }
  util::BasicReleaser rel_;
  Error err_;
};

// ---------------------------------------------------------------------------------------------
// basicArrayIterator: a position over a BasicArray. The length is read afresh on each call.

class basicArrayPos {
 public:
  explicit basicArrayPos(const BasicArray* a) : array_(a) {}

  bool valid() const { return !rel_.Released() && pos_ >= 0 && pos_ < array_->Len(); }
  bool first() {
    if (released()) return false;
    if (array_->Len() == 0) {
      pos_ = -1;
      return false;
    }
    pos_ = 0;
    return true;
  }
  bool last() {
    if (released()) return false;
    int n = array_->Len();
    if (n == 0) {
      pos_ = 0;
      return false;
    }
    pos_ = n - 1;
    return true;
  }
  bool seek(std::string_view key) {
    if (released()) return false;
    int n = array_->Len();
    if (n == 0) {
      pos_ = 0;
      return false;
    }
    pos_ = array_->Search(key);
    return pos_ < n;
  }
  bool next() {
    if (released()) return false;
    int n = array_->Len();
    pos_++;
    if (pos_ < n) return true;
    pos_ = n;
    return false;
  }
  bool prev() {
    if (released()) return false;
    pos_--;
    if (pos_ >= 0) return true;
    pos_ = -1;
    return false;
  }

  util::BasicReleaser rel_;
  Error err_;
  int pos_ = -1;

 private:
  // The released array iterator overwrites its stored error.
  bool released() {
    if (!rel_.Released()) return false;
    err_ = ErrIterReleased();
    return true;
  }
  const BasicArray* array_;
};

class arrayIterator final : public Iterator {
 public:
  explicit arrayIterator(const Array* a) : a_(a), p_(a) {}
  ~arrayIterator() override { Release(); }

  bool First() override { return p_.first(); }
  bool Last() override { return p_.last(); }
  bool Seek(std::string_view key) override { return p_.seek(key); }
  bool Next() override { return p_.next(); }
  bool Prev() override { return p_.prev(); }
  bool Valid() const override { return p_.valid(); }
  std::string_view Key() const override {
    if (!p_.valid()) return {};
    return nonNull(a_->Index(p_.pos_).first);
  }
  std::string_view Value() const override {
    if (!p_.valid()) return {};
    return nonNull(a_->Index(p_.pos_).second);
  }
  Error GetError() const override { return p_.err_; }
  void Release() override { p_.rel_.Release(); }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override {
    p_.rel_.SetReleaser(std::move(r));
  }

 private:
  // A positioned iterator never reports an absent key, also for an empty element.
  static std::string_view nonNull(std::string_view s) {
    return s.data() ? s : std::string_view("");
  }
  const Array* a_;
  basicArrayPos p_;
};

class arrayIteratorIndexer final : public IteratorIndexer {
 public:
  explicit arrayIteratorIndexer(ArrayIndexer* a) : a_(a), p_(a) {}
  ~arrayIteratorIndexer() override { Release(); }

  bool First() override { return p_.first(); }
  bool Last() override { return p_.last(); }
  bool Seek(std::string_view key) override { return p_.seek(key); }
  bool Next() override { return p_.next(); }
  bool Prev() override { return p_.prev(); }
  bool Valid() const override { return p_.valid(); }
  Error GetError() const override { return p_.err_; }
  void Release() override { p_.rel_.Release(); }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override {
    p_.rel_.SetReleaser(std::move(r));
  }
  IteratorPtr Get() override {
    if (!p_.valid()) return nullptr;
    return a_->Get(p_.pos_);
  }

 private:
  ArrayIndexer* a_;
  basicArrayPos p_;
};

// ---------------------------------------------------------------------------------------------
// indexedIterator: walks an index whose entries each open a data iterator. Holds at most one
// data iterator at a time; empty data iterators (and, when not strict, data iterators that
// report a corruption) are passed over in either direction.

class indexedIterator final : public IndexedIterator {
 public:
  indexedIterator(IteratorIndexerPtr index, bool strict)
      : index_(std::move(index)), strict_(strict) {}
  ~indexedIterator() override { Release(); }

  bool First() override {
    if (!begin()) return false;
    if (!index_->First()) {
      indexErr();
      clearData();
      return false;
    }
    setData();
    return forward();
  }

  bool Last() override {
    if (!begin()) return false;
    if (!index_->Last()) {
      indexErr();
      clearData();
      return false;
    }
    setData();
    if (data_ && data_->Last()) return true;
    if (dataErr()) return false;
    clearData();
    return backward();
  }

  bool Seek(std::string_view key) override {
    if (!begin()) return false;
    if (!index_->Seek(key)) {
      indexErr();
      clearData();
      return false;
    }
    setData();
    if (data_ && data_->Seek(key)) return true;
    if (dataErr()) return false;
    clearData();
    return forward();
  }

  bool Next() override { return begin() && forward(); }
  bool Prev() override { return begin() && backward(); }

  bool Valid() const override { return !released_ && data_ && data_->Valid(); }
  // The data iterator's own Key and Value are absent when it is not positioned, and Release
  // drops it: no need to ask it twice per call.
  std::string_view Key() const override { return data_ ? data_->Key() : std::string_view(); }
  std::string_view Value() const override { return data_ ? data_->Value() : std::string_view(); }
  Error GetError() const override {
    if (err_) return err_;
    return index_ ? index_->GetError() : Error();
  }

  void Release() override {
    if (released_) return;
    released_ = true;
    clearData();
    if (index_) {
      index_->Release();
      index_.reset();
    }
    rel_.Release();
  }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override { rel_.SetReleaser(std::move(r)); }
  void SetErrorCallback(ErrorCallback f) override { errf_ = std::move(f); }

 private:
  bool begin() {
    if (err_) return false;
    if (released_) {
      err_ = ErrIterReleased();
      return false;
    }
    return true;
  }

  // Next from the current data iterator, moving on through the index as needed.
  bool forward() {
    for (;;) {
      if (data_) {
        if (data_->Next()) return true;
        if (dataErr()) return false;
        clearData();
      }
      if (!index_->Next()) {
        indexErr();
        return false;
      }
      setData();
    }
  }

  bool backward() {
    for (;;) {
      if (data_) {
        if (data_->Prev()) return true;
        if (dataErr()) return false;
        clearData();
      }
      if (!index_->Prev()) {
        indexErr();
        return false;
      }
      setData();
      if (data_ && data_->Last()) return true;
      if (dataErr()) return false;
      clearData();
    }
  }

  void setData() {
    clearData();
    data_ = index_->Get();
  }
  void clearData() {
    if (data_) {
      data_->Release();
      data_.reset();
    }
  }
  void indexErr() {
    if (Error e = index_->GetError()) {
      if (errf_) errf_(e);
      err_ = e;
    }
  }
  // Whether the data iterator's error stops the walk.
  bool dataErr() {
    if (!data_) return false;
    Error e = data_->GetError();
    if (!e) return false;
    if (errf_) errf_(e);
    if (strict_ || !errors::IsCorrupted(e)) {
      err_ = e;
      return true;
    }
    return false;
  }

  util::BasicReleaser rel_;
  IteratorIndexerPtr index_;
  bool strict_;
  IteratorPtr data_;
  Error err_;
  ErrorCallback errf_;
  bool released_ = false;
};

// ---------------------------------------------------------------------------------------------
// mergedIterator: the k-way merge. keys[x] is the key at which input x stands (absent when the
// input is exhausted in the current direction); when dir is dirForward or dirBackward,
// keys[index] is the current key.
//
// Selection keeps the inputs other than the current one in a binary heap ordered for the
// direction of the last move (smallest key first going forward, largest going backward; among
// equal keys the lowest input number). A step moves the current input and compares its new key
// with the heap's top only: while one input is ahead of all others (long runs from one table)
// that is the whole cost. The order is that of a linear scan that keeps the current input on a
// tie and otherwise takes the first best input: both directions and every turn included.

class mergedIterator final : public MergedIterator {
 public:
  mergedIterator(std::vector<IteratorPtr> iters, const comparer::BasicComparer* cmp, bool strict)
      : cmp_(cmp),
        prefixed_(cmp_.order() != comparer::Order::kOther),
        iters_(std::move(iters)),
        strict_(strict),
        keys_(iters_.size()),
        prefixes_(iters_.size()) {
    heap_.reserve(iters_.size());
  }
  ~mergedIterator() override { Release(); }

  bool First() override {
    if (!begin()) return false;
    for (size_t x = 0; x < iters_.size(); x++) {
      if (!record(x, iters_[x]->First())) return false;
    }
    dir_ = dirStart;
    return chooseForward();
  }

  bool Last() override {
    if (!begin()) return false;
    for (size_t x = 0; x < iters_.size(); x++) {
      if (!record(x, iters_[x]->Last())) return false;
    }
    dir_ = dirEnd;
    return chooseBackward();
  }

  bool Seek(std::string_view key) override {
    if (!begin()) return false;
    for (size_t x = 0; x < iters_.size(); x++) {
      if (!record(x, iters_[x]->Seek(key))) return false;
    }
    dir_ = dirStart;
    return chooseForward();
  }

  bool Next() override {
    if (dir_ == dirEnd || err_) return false;
    if (dir_ == dirReleased) {
      err_ = ErrIterReleased();
      return false;
    }
    switch (dir_) {
      case dirStart:
        return First();
      case dirBackward: {
        // Turn around: put every input at its first key >= the current one. If the re-seek
        // lands on the current key, step past it; if it lands beyond (the current key is gone
        // from its input), that entry is already the next one.
        std::string cur(*keys_[index_]);
        if (!Seek(cur)) return false;
        if (cmp_.Compare(*keys_[index_], cur) != 0) return true;
        return stepForward();
      }
      default:
        return stepForward();
    }
  }

  bool Prev() override {
    if (dir_ == dirStart || err_) return false;
    if (dir_ == dirReleased) {
      err_ = ErrIterReleased();
      return false;
    }
    switch (dir_) {
      case dirEnd:
        return Last();
      case dirForward: {
        // Turn around: every other input goes to its last key below the current one; the
        // current input is stepped back below. dir stays dirForward so that the backward choice
        // starts without a candidate.
        std::string cur(*keys_[index_]);
        for (size_t x = 0; x < iters_.size(); x++) {
          if (x == index_) continue;
          bool ok = iters_[x]->Seek(cur) ? iters_[x]->Prev() : iters_[x]->Last();
          if (!record(x, ok)) return false;
        }
        break;
      }
      default:
        break;
    }
    if (!record(index_, iters_[index_]->Prev())) return false;
    return chooseBackward();
  }

  bool Valid() const override { return !err_ && (dir_ == dirBackward || dir_ == dirForward); }
  std::string_view Key() const override { return Valid() ? *keys_[index_] : std::string_view(); }
  std::string_view Value() const override {
    return Valid() ? iters_[index_]->Value() : std::string_view();
  }
  Error GetError() const override { return err_; }

  void Release() override {
    if (dir_ == dirReleased) return;
    dir_ = dirReleased;
    for (auto& it : iters_) {
      if (it) it->Release();
    }
    iters_.clear();
    keys_.clear();
    prefixes_.clear();
    heap_.clear();
    rel_.Release();
  }
  void SetReleaser(std::unique_ptr<util::Releaser> r) override {
    if (dir_ == dirReleased) util::Fatal(errors::ErrReleased().Text());
    rel_.SetReleaser(std::move(r));
  }
  void SetErrorCallback(ErrorCallback f) override { errf_ = std::move(f); }

 private:
  bool begin() {
    if (err_) return false;
    if (dir_ == dirReleased) {
      err_ = ErrIterReleased();
      return false;
    }
    return true;
  }

  bool stepForward() {
    if (!record(index_, iters_[index_]->Next())) return false;
    return chooseForward();
  }

  // Records the outcome of a move on input x; false when an error ends the operation.
  bool record(size_t x, bool moved) {
    if (moved) {
      keys_[x] = assertKey(iters_[x]->Key());
      if (prefixed_) prefixes_[x] = comparer::KeyPrefix(*keys_[x], cmp_.order());
      return true;
    }
    keys_[x].reset();
    if (Error e = iters_[x]->GetError()) {
      if (errf_) errf_(e);
      if (strict_ || !errors::IsCorrupted(e)) {
        err_ = e;
        return false;
      }
    }
    return true;
  }

  // The order of the keys of inputs a and b: by their prefixes when those differ (most steps of
  // a merge of keys that are not all alike), else by the keys.
  int compare(size_t a, size_t b) const {
    if (prefixed_) {
      if (int c = comparer::KeyPrefix::Compare(prefixes_[a], prefixes_[b])) return c;
    }
    return cmp_.Compare(*keys_[a], *keys_[b]);
  }

  // Whether input a comes before input b in the heap of direction `forward`.
  bool before(size_t a, size_t b, bool forward) const {
    int c = compare(a, b);
    if (c != 0) return forward ? c < 0 : c > 0;
    return a < b;
  }

  // Whether input a's key comes strictly before input b's in direction `forward`.
  bool strictlyBefore(size_t a, size_t b, bool forward) const {
    int c = compare(a, b);
    return forward ? c < 0 : c > 0;
  }

  void siftDown(size_t i, bool forward) {
    const size_t n = heap_.size();
    size_t x = heap_[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child], forward)) child++;
      if (!before(heap_[child], x, forward)) break;
      heap_[i] = heap_[child];
      i = child;
    }
    heap_[i] = x;
  }

  // Rebuilds the heap from every input that stands on a key.
  void rebuild(bool forward) {
    heap_.clear();
    for (size_t x = 0; x < keys_.size(); x++) {
      if (keys_[x]) heap_.push_back(x);
    }
    for (size_t i = heap_.size() / 2; i-- > 0;) siftDown(i, forward);
    heapForward_ = forward;
  }

  // Makes the heap's top the current input, taking it out of the heap. False when empty.
  bool popTop(bool forward) {
    if (heap_.empty()) return false;
    index_ = heap_[0];
    heap_[0] = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) siftDown(0, forward);
    return true;
  }

  // The choice after a move. With a current input (dir matches the direction) the heap holds
  // every other input and only the current one moved: it stays current unless the heap's top
  // is strictly better. Otherwise every input may have moved, and the heap is built afresh.
  bool choose(bool forward) {
    const dir on = forward ? dirForward : dirBackward;
    bool found;
    if (dir_ == on && heapForward_ == forward) {
      if (!keys_[index_]) {
        found = popTop(forward);
      } else if (heap_.empty() || !strictlyBefore(heap_[0], index_, forward)) {
        // Ahead of all others (a tie keeps the current input): no heap work.
        found = true;
      } else {
        size_t cur = index_;
        index_ = heap_[0];
        heap_[0] = cur;
        siftDown(0, forward);
        found = true;
      }
    } else {
      rebuild(forward);
      found = popTop(forward);
    }
    if (found) {
      dir_ = on;
    } else {
      dir_ = forward ? dirEnd : dirStart;
    }
    return found;
  }

  bool chooseForward() { return choose(true); }
  bool chooseBackward() { return choose(false); }

  // The comparisons of the heap are the per-entry cost of a merge: inline for the engine's
  // internal-key order.
  comparer::InlineComparer cmp_;
  const bool prefixed_;  // the order has key prefixes (comparer::KeyPrefix)
  std::vector<IteratorPtr> iters_;
  bool strict_;
  std::vector<std::optional<std::string_view>> keys_;
  std::vector<comparer::KeyPrefix> prefixes_;  // prefixes_[x]: of keys_[x] when it is set
  // The inputs other than the current one that stand on a key, as a heap for the direction
  // heapForward_. Valid only while dir_ is dirForward or dirBackward.
  std::vector<size_t> heap_;
  bool heapForward_ = true;
  size_t index_ = 0;
  dir dir_ = dirStart;
  Error err_;
  ErrorCallback errf_;
  util::BasicReleaser rel_;
};

}  // namespace

IteratorPtr NewEmptyIterator(Error err) { return std::make_unique<emptyIterator>(std::move(err)); }

IteratorPtr NewArrayIterator(const Array* array) { return std::make_unique<arrayIterator>(array); }

IteratorIndexerPtr NewArrayIndexer(ArrayIndexer* array) {
  return std::make_unique<arrayIteratorIndexer>(array);
}

std::unique_ptr<IndexedIterator> NewIndexedIterator(IteratorIndexerPtr index, bool strict) {
  return std::make_unique<indexedIterator>(std::move(index), strict);
}

std::unique_ptr<MergedIterator> NewMergedIterator(std::vector<IteratorPtr> iters,
                                                  const comparer::BasicComparer* cmp, bool strict) {
  return std::make_unique<mergedIterator>(std::move(iters), cmp, strict);
}

}  // namespace leveldb::iterator
