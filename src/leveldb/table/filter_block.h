// Filter blocks: one small key filter per 2 KiB region of the data blocks.
//
// Layout (stored uncompressed, with the usual trailer):
//
//   filter 0 | filter 1 | ... | uint32 LE offset of each filter | uint32 LE array offset | lg
//
// Filter i covers the data blocks whose file offset lies in [i << lg, (i + 1) << lg); lg is
// always 11 when written here. Filters are cut only when a data block ends, so every key of a
// block lands in the filter of the region in which the block starts; regions where no block
// starts get empty filters (two equal offsets), which rule every key out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/filter/filter.h"
#include "leveldb/util/buffer.h"

namespace leveldb::table {

inline constexpr unsigned kFilterBaseLg = 11;

// The filter side of the table writer.
class filterWriter {
 public:
  // With no generator every operation does nothing and the block stays empty.
  explicit filterWriter(std::unique_ptr<filter::FilterGenerator> g) : generator(std::move(g)) {}

  void add(std::string_view key);
  // Cuts filters until there is one per whole 2 KiB region below offset.
  void flush(uint64_t offset);
  // Appends the offset array, the array offset and the base lg.
  void finish();

  std::unique_ptr<filter::FilterGenerator> generator;
  util::Buffer buf;
  int nKeys = 0;
  std::vector<uint32_t> offsets;

 private:
  void generate();
};

// A filter block as read: the reader's view of the bytes above.
struct filterBlockView {
  std::string_view data;
  uint32_t oOffset = 0;
  unsigned baseLg = 0;
  uint32_t filtersNum = 0;

  // Whether key may be in the data block at blockOffset. Inconsistent offsets and regions past
  // the last filter answer true; an empty filter answers false.
  bool contains(const filter::Filter& f, uint64_t blockOffset, std::string_view key) const;
};

// Checks and decodes the layout of a filter block. Returns the reason on failure ("too short",
// "invalid data-offsets offset").
const char* initFilterBlock(std::string_view data, filterBlockView* v);

}  // namespace leveldb::table
