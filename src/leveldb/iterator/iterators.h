// The building blocks of ordered walks: the empty, array, indexed (two-level) and merged
// iterators. The interfaces they implement are in iterator.h.
//
//   auto it = iterator::NewMergedIterator(std::move(inputs), &icmp, /*strict=*/false);
//   for (it->First(); it->Valid(); it->Next()) use(it->Key(), it->Value());
//   if (auto err = it->GetError()) ...;
//   it->Release();
//
// Ownership: an indexed iterator owns its index iterator and its current data iterator; a
// merged iterator owns its inputs; array iterators do not own their arrays (the array must
// outlive the iterator).
#pragma once

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "leveldb/comparer/comparer.h"
#include "leveldb/iterator/iterator.h"

namespace leveldb::iterator {

// Where an iterator stands.
enum dir : int {
  dirReleased = -1,
  dirStart = 0,     // before the first entry (also a new iterator)
  dirEnd = 1,       // after the last entry
  dirBackward = 2,  // on an entry, reached by a backward move
  dirForward = 3,   // on an entry, reached by a forward move
};

// A sorted array of key/value pairs.
class Array : public BasicArray {
 public:
  // The key and value at position i (views valid while the array is unchanged).
  virtual std::pair<std::string_view, std::string_view> Index(int i) const = 0;
};

// Called with every error an input reports, before the strictness decision.
using ErrorCallback = std::function<void(const Error&)>;

class IndexedIterator : public Iterator {
 public:
  virtual void SetErrorCallback(ErrorCallback f) = 0;
};

class MergedIterator : public Iterator {
 public:
  virtual void SetErrorCallback(ErrorCallback f) = 0;
};

// An iterator with no entries that reports err (none for a plain empty iterator).
IteratorPtr NewEmptyIterator(Error err = Error());

// An iterator over a sorted array of key/value pairs (not owned).
IteratorPtr NewArrayIterator(const Array* array);

// An index iterator over an ArrayIndexer (not owned); Get opens the element's iterator.
IteratorIndexerPtr NewArrayIndexer(ArrayIndexer* array);

// The two-level iterator. strict: every data error stops the walk; otherwise a data iterator
// that reports a corruption error is skipped.
std::unique_ptr<IndexedIterator> NewIndexedIterator(IteratorIndexerPtr index, bool strict);

// The k-way merge of sorted inputs under cmp (only Compare is used; not owned). strict: every
// input error stops the walk; otherwise an input reporting a corruption error is dropped from
// the current choice.
std::unique_ptr<MergedIterator> NewMergedIterator(std::vector<IteratorPtr> iters,
                                                  const comparer::BasicComparer* cmp, bool strict);

// Returns key unchanged; a null key (data() == nullptr) is fatal "leveldb/iterator: nil key".
std::string_view assertKey(std::string_view key);

}  // namespace leveldb::iterator
