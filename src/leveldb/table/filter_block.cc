/*
 * Builds key filters while a table is written and queries them by block offset when it is read.
 * Added keys wait in the generator until flush or finish cuts them into a filter in buf, with its
 * start recorded in offsets. On the reading side, initFilterBlock has to fill the view before
 * contains can use it.
 */
#include "leveldb/table/filter_block.h"

#include "leveldb/table/format.h"

namespace leveldb::table {

void filterWriter::add(std::string_view key) {
  if (!generator) return;
  generator->Add(key);
  nKeys++;
}

void filterWriter::generate() {
  offsets.push_back(static_cast<uint32_t>(buf.Len()));
  if (nKeys > 0) {
    generator->Generate(buf);
    nKeys = 0;
  }
}

void filterWriter::flush(uint64_t offset) {
  if (!generator) return;
  // With no filters yet and offset 5000, want is 2: the first pass takes all waiting keys, the
  // second records an empty filter.
  for (uint64_t want = offset / (uint64_t(1) << kFilterBaseLg); offsets.size() < want;) {
    generate();
  }
}

void filterWriter::finish() {
  if (!generator) return;
  if (nKeys > 0) generate();
  // This entry ends the last filter and doubles as the stored array offset, so contains can read p
  // + 4 even for the last filter.
  offsets.push_back(static_cast<uint32_t>(buf.Len()));
  char* p = buf.Alloc(4 * offsets.size());
  for (uint32_t x : offsets) {
    putUint32LE(p, x);
    p += 4;
  }
  buf.WriteByte(static_cast<char>(kFilterBaseLg));
}

const char* initFilterBlock(std::string_view data, filterBlockView* v) {
  if (data.size() < 5) return "too short";
  size_t n = data.size() - 5;
  uint32_t o = getUint32LE(data.data() + n);
  if (o > n) return "invalid data-offsets offset";
  v->data = data;
  v->oOffset = o;
  v->baseLg = static_cast<unsigned char>(data.back());
  v->filtersNum = static_cast<uint32_t>((n - o) / 4);
  return nullptr;
}

bool filterBlockView::contains(const filter::Filter& f, uint64_t blockOffset,
                               std::string_view key) const {
  // A shift of 64 or more would be undefined; such a block tells nothing.
  if (baseLg >= 64) return true;
  uint64_t i = blockOffset >> baseLg;
  if (i >= filtersNum) return true;
  const char* p = data.data() + oOffset + 4 * i;
  uint32_t s = getUint32LE(p);
  uint32_t e = getUint32LE(p + 4);
  if (s < e && e <= oOffset) return f.Contains(data.substr(s, e - s), key);
  if (s == e) return false;
  return true;
}

}  // namespace leveldb::table
