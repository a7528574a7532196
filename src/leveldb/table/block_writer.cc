#include "leveldb/table/block_writer.h"

#include <algorithm>

#include "leveldb/table/format.h"

namespace leveldb::table {

void blockWriter::append(std::string_view key, std::string_view value) {
  size_t shared = 0;
  if (nEntries % restartInterval == 0) {
    restarts.push_back(static_cast<uint32_t>(buf.size()));
  } else {
    shared = sharedPrefixLen(prevKey, key);
  }
  char scratch[3 * kMaxVarintLen64];
  size_t n = putUvarint(scratch, shared);
  n += putUvarint(scratch + n, key.size() - shared);
  n += putUvarint(scratch + n, value.size());
  const size_t need = buf.size() + n + key.size() - shared + value.size();
  if (need > buf.capacity()) {
    // Room for this entry and for what finish and the table writer add behind it (the restart
    // array and the block trailer), so that a huge entry is not copied again by a growth of
    // the buffer; small entries still grow it by doubling.
    buf.reserve(std::max(need + 4 * (restarts.size() + 2) + kBlockTrailerLen, 2 * buf.capacity()));
  }
  buf.append(scratch, n);
  buf.append(key.substr(shared));
  buf.append(value);
  prevKey.assign(key);
  nEntries++;
}

void blockWriter::finish() {
  if (nEntries == 0) restarts.push_back(0);
  restarts.push_back(static_cast<uint32_t>(restarts.size()));
  size_t at = buf.size();
  buf.resize(at + 4 * restarts.size());
  for (uint32_t r : restarts) {
    putUint32LE(buf.data() + at, r);
    at += 4;
  }
}

void blockWriter::reset() {
  buf.clear();
  nEntries = 0;
  restarts.clear();
}

}  // namespace leveldb::table
