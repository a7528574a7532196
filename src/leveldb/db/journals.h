// The journal selection that an open's recovery and leveldb-dump share.
#pragma once

#include <cstdint>
#include <vector>

namespace leveldb {

// The journals an open replays, in order: from the journal numbers present, the manifest's
// journal number and its previous journal number.
std::vector<uint64_t> selectJournals(std::vector<uint64_t> present, uint64_t journalNum,
                                     uint64_t prevJournalNum);

}  // namespace leveldb
