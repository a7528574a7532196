// The memory-table flusher `cMem`: turns one memory table into one new table file and records
// it, with the journal and sequence numbers that make the memory table's journal obsolete, in a
// manifest record. Several flushes may go into one record before one `commit`. The flush task
// (flush.cc) and recovery (db/recovery.cc) use it.
//
// Threads: a `cMem` belongs to one thread. It reads the current version through the session's
// version lock and commits through the session, which serialises commits.
#pragma once

#include <cstdint>

#include "leveldb/errors/error.h"
#include "leveldb/version/session_record.h"

namespace leveldb {

class session;

namespace memdb {
class DB;
}

// The memory-table flusher.
class cMem {
 public:
  explicit cMem(session* s);

  // Writes the whole memory table into one new table file and adds it to the record, at level
  // (negative: the version's pickLevel for the table's key span). A failure leaves the record
  // unchanged (the partial file is deleted). An empty table writes nothing.
  [[nodiscard]] Error flush(memdb::DB* mem, int level);
  // A fresh record; `level` stays.
  void reset();
  // Commits a copy of the record with the journal and sequence numbers; a retried commit thus
  // never lists the tables twice.
  [[nodiscard]] Error commit(uint64_t journal, uint64_t seq);

  session* s;
  int level = 0;  // the level of the last flushed table
  sessionRecord rec;
};

}  // namespace leveldb
