#include "leveldb/table/block_writer.h"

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
