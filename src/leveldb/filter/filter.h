// The interfaces a key filter given in the options must offer.
//
// The engine ships no filter algorithm; it stores whatever filter the options name in the
// table's filter block, and wraps it so that the filter only ever sees user keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace leveldb::filter {

// Where a generator writes its filter.
class Buffer {
 public:
  virtual ~Buffer() = default;
  // Appends n writable bytes and returns them; valid until the next operation on the buffer.
  virtual char* Alloc(size_t n) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual void WriteByte(char c) = 0;
};

class FilterGenerator {
 public:
  virtual ~FilterGenerator() = default;
  // Remembers a key.
  virtual void Add(std::string_view key) = 0;
  // Writes one filter for every key added since the last Generate, then forgets them. Writes at
  // least one byte whenever a key was added: an empty filter means "no key here" to readers.
  virtual void Generate(Buffer& b) = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // False only if key was certainly not among the keys the filter was generated from.
  virtual bool Contains(std::string_view filter, std::string_view key) const = 0;
  // Identifies the algorithm and its parameters; stored in tables.
  virtual std::string Name() const = 0;
  virtual std::unique_ptr<FilterGenerator> NewGenerator() const = 0;
};

}  // namespace leveldb::filter
