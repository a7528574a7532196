// Building one block: prefix-compressed entries, the restart array and its count.
//
// Entry i of a block is a restart point when i is a multiple of the restart interval; a restart
// entry stores its whole key (shared = 0) and its offset goes into the restart array. Other
// entries store only the bytes after the prefix they share with the previous key:
//
//   varint shared | varint unshared | varint value length | key[shared:] | value
//
// After the entries: one uint32 little-endian per restart point, then their count. A block
// with no entries is the restart array {0} and the count 1 (8 bytes).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace leveldb::table {

class blockWriter {
 public:
  explicit blockWriter(int restartInterval) : restartInterval(restartInterval) {}

  // Appends an entry. Keys are given in increasing order; the writer does not check that.
  void append(std::string_view key, std::string_view value);

  // Writes the restart array and count after the entries. The block bytes are then `buf`.
  void finish();

  // Empties the block for reuse, keeping the storage of the buffer and the restart array.
  // `prevKey` is kept: the table writer still needs the last key of the finished block.
  void reset();

  // The block's size if finished now.
  size_t bytesLen() const { return buf.size() + 4 * std::max<size_t>(1, restarts.size()) + 4; }

  int restartInterval;
  std::string buf;
  int nEntries = 0;
  std::string prevKey;  // the full key of the last entry
  std::vector<uint32_t> restarts;
};

}  // namespace leveldb::table
