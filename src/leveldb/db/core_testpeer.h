// Test access to the core behind a handle: the components, the session and the current
// version. The handle hands its core out to nothing else.
#pragma once

#include "leveldb/db.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

struct dbTestPeer {
  static dbCore* core(DB* db) { return db->core(); }
  static dbCore* core(const DBPtr& db) { return db->core(); }
  static session* sess(DB* db) { return db->core()->sess(); }
  // The current version with a reference for the caller (release it).
  static version* currentVersion(DB* db) { return db->core()->sess()->version(); }
};

}  // namespace leveldb
