// Which journals an open replays.
#include "leveldb/db/journals.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace leveldb {

std::vector<uint64_t> selectJournals(std::vector<uint64_t> present, uint64_t journalNum,
                                     uint64_t prevJournalNum) {
  // Journals before the manifest's journal number are already in tables, except the previous
  // journal that the manifest names. When no journal reaches the journal number, only that
  // previous journal can still hold data: an older one replayed now could revive deleted keys.
  std::sort(present.begin(), present.end());
  std::vector<uint64_t> out;
  std::optional<uint64_t> prev;
  for (size_t i = 0; i < present.size(); i++) {
    if (present[i] >= journalNum) {
      if (prev) out.push_back(*prev);
      out.insert(out.end(), present.begin() + static_cast<std::ptrdiff_t>(i), present.end());
      return out;
    }
    if (prevJournalNum != 0 && present[i] == prevJournalNum) prev = present[i];
  }
  if (prev) out.push_back(*prev);
  return out;
}

}  // namespace leveldb
