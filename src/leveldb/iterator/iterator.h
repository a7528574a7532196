// The one interface of every ordered walk in the engine.
//
// Contract (every implementation keeps it):
//  1. Entries come in ascending key order under the iterator's comparer. A new iterator stands
//     before the first entry and is not Valid.
//  2. First, Last and Seek position the iterator and say whether it stands on an entry. Seek
//     stands on the first entry whose key is >= the given key.
//  3. Next from before the first entry acts as First; past the last entry it returns false and
//     stays after the last entry. Prev mirrors this, so a walk that ran off either end can be
//     reversed.
//  4. Key and Value give the current entry; the bytes stay valid only until the next move or
//     Release. A caller that keeps a key copies it. Not positioned: both are empty views with a
//     null data pointer.
//  5. Error returns the error that ended the iteration; it is sticky.
//  6. Release ends the iterator's life; a second call does nothing. Afterwards moves return
//     false and record the released error of the implementation's namespace.
//  7. SetReleaser installs a releaser that runs exactly once when the iterator is released.
//
// Iterators are used by one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "leveldb/errors/error.h"
#include "leveldb/util/releaser.h"

namespace leveldb::iterator {

class Iterator {
 public:
  virtual ~Iterator() = default;

  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Seek(std::string_view key) = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;

  virtual bool Valid() const = 0;
  virtual std::string_view Key() const = 0;
  virtual std::string_view Value() const = 0;

  virtual Error GetError() const = 0;

  // Releases everything the iterator holds; idempotent. The destructor of an implementation
  // releases an iterator that nobody released.
  virtual void Release() = 0;
  virtual void SetReleaser(std::unique_ptr<util::Releaser> r) = 0;
};

using IteratorPtr = std::unique_ptr<Iterator>;

// An iterator over an index whose entries each open a data iterator (a table's index block,
// a level's file list).
class IteratorIndexer {
 public:
  virtual ~IteratorIndexer() = default;

  virtual bool First() = 0;
  virtual bool Last() = 0;
  virtual bool Seek(std::string_view key) = 0;
  virtual bool Next() = 0;
  virtual bool Prev() = 0;
  virtual bool Valid() const = 0;
  virtual Error GetError() const = 0;
  virtual void Release() = 0;
  virtual void SetReleaser(std::unique_ptr<util::Releaser> r) = 0;

  // The data iterator of the current index entry, or nullptr when not positioned.
  virtual IteratorPtr Get() = 0;
};

using IteratorIndexerPtr = std::unique_ptr<IteratorIndexer>;

// A random-access sorted array.
class BasicArray {
 public:
  virtual ~BasicArray() = default;
  virtual int Len() const = 0;
  // The position of the first element at or after key, or Len() when there is none.
  virtual int Search(std::string_view key) const = 0;
};

// A sorted array whose elements each open an iterator.
class ArrayIndexer : public BasicArray {
 public:
  virtual IteratorPtr Get(int i) = 0;
};

// The released error of this namespace: "leveldb/iterator: iterator released".
const Error& ErrIterReleased();

}  // namespace leveldb::iterator
