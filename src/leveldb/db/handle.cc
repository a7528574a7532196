// The handle's operations on the background work: a range compaction, the flush of the memory
// table, and the waits for durability and for idle compactions. Each is a command to the
// compaction tasks (compaction/commands.cc), preceded by the write path's part where one is
// needed.
#include "leveldb/compaction/compactor_internal.h"
#include "leveldb/db/core_internal.h"

namespace leveldb {

Error DB::CompactRange(const util::Range& r) {
  if (core_->readOnly()) return core_->refuseWrite();
  return core_->compactions().compactRange(r);
}

// Every acknowledged write is either in the current journal or in a memory table frozen
// before the sync. The sync makes the first durable; the flush task's idle answer comes only
// once no frozen memory table is left, so the second is then in a synced table that a synced
// manifest names.
Error DB::WaitDurable() {
  if (Error e = core_->ok()) return e;
  // A read-only database holds no write to make durable and runs no task to wait for.
  if (core_->readOnly()) return Error();
  if (Error e = core_->writes().syncJournal()) return e;
  return core_->compactions().waitFlushed();
}

// The freeze switches journals, which syncs the old one; the flush task's idle answer then
// comes once the frozen table (and any frozen before it) is in a synced table that a synced
// manifest names, together with the number of the fresh journal.
Error DB::FlushMemTable() {
  if (core_->readOnly()) return core_->refuseWrite();
  if (Error e = core_->ok()) return e;
  if (Error e = core_->writes().freezeIfNotEmpty().err) return e;
  return core_->compactions().waitFlushed();
}

Error DB::WaitCompactionsIdle() {
  if (Error e = core_->ok()) return e;
  if (core_->readOnly()) return Error();  // no compaction ever runs
  if (Error e = core_->compactions().waitFlushed()) return e;
  return core_->compactions().waitTableIdle();
}

}  // namespace leveldb
