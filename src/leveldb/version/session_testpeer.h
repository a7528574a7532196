// Test access to the session's private state: what tests set up by hand that the engine only
// changes through a commit.
#pragma once

#include "leveldb/keys/key.h"
#include "leveldb/version/session_internal.h"

namespace leveldb {

struct sessionTestPeer {
  // Sets the compaction pointer of a level, as a committed record would.
  static void setCompPtr(session* s, int level, const iKey& k) {
    s->stCompPtrs_[static_cast<size_t>(level)] = k;
  }
};

}  // namespace leveldb
