// The session: the persistent state of an open database outside its journals.
//
// A session owns the storage lock, the prepared options, the table operations with their
// caches, the chain of versions with the current one, the database-wide numbers (next file
// number, journal number, last sequence number, compaction pointers) and the manifest: the
// journal of session records from which that state is rebuilt at open.
//
//   auto [s, err] = session::newSession(stor, opts);   // locks the storage
//   err = s->recover();                // or s->create() for a new database
//   sessionRecord r(s->o()->GetNumLevel());
//   r.addTableFile(0, *t); r.setJournalNum(j); r.setSeqNum(q);
//   err = s->commit(&r);               // applied, written and synced, then installed
//   version* v = s->version();  ...  v->release();
//   s->close(); s->release();
//
// Manifest rules (the invariants recovery and the janitor rely on):
//   1. A table is named in a manifest record only after its file is synced (`tWriter::finish`).
//   2. A record is applied to the in-memory state only after it is written and synced: a failed
//      commit changes neither the current version nor the numbers.
//   3. A new manifest is synced before "CURRENT" is switched to it; the previous manifest is
//      removed only after the switch is known to be durable. When the storage reports the
//      switch made but not durable, the previous manifest stays on disk.
//   4. A failed manifest switch leaves no new manifest file and no "CURRENT.N" behind, and gives
//      the manifest's number back.
//   5. After recovery (and before the first manifest of a new database) every number of a
//      database file on disk, in the directory or in "lost", is below the next file number;
//      files are created exclusively, so no new file ever replaces an existing one.
//
// Locks:
//   - `vmu_` (`versionMu()`) guards `stVersion_` and the `ref`/`next` fields of every version.
//     It is held only for short steps and never while doing I/O other than the table removals
//     of a release (which only hand work to the open-files cache).
//   - `commitMu_` serialises `commit`, so the manifest writer and the st* numbers have one
//     writer at a time. It is never held while waiting on a queue.
//   - `stNextFileNum_` is atomic; `reuseFileNum` and `markFileNum` are compare-and-swap.
//   - `stJournalNum_`, `stPrevJournalNum_`, `stSeqNum_` and `stCompPtrs_` are written only by
//     the committing thread (under `commitMu_`); other readers read them (through their
//     accessors) after recovery or on the committing thread, or take the commit lock
//     (`committedJournalNum`, `committedCompPtr`).
// All state is private; tests reach the rest through `sessionTestPeer`
// (version/session_testpeer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/opt/options.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/mutex.h"
#include "leveldb/util/releaser.h"
#include "leveldb/version/session_record.h"
#include "leveldb/version/table_ops_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

class session;

// "leveldb: closed": the error of operations on a closed database or cache.
const Error& ErrClosed();

// Reports the damage met while reading one journal or manifest file to the info log:
// "journal@drop <type>-<num> S·<size> <reason>" for journal damage, else
// "journal@drop <type>-<num> <error>". Counts the reports.
class dropper final : public journal::Dropper {
 public:
  dropper(session* s, storage::FileInfo fd) : s(s), fd(fd) {}
  void Drop(const Error& err) override;

  session* s;
  storage::FileInfo fd;
  int drops = 0;  // reports so far
};

// Sorts files by number, ascending.
void sortFiles(std::vector<storage::FilePtr>& files);

class session {
 public:
  // Locks stor (not owned; it must outlive the session) and prepares the options (o may be
  // null: all defaults). Fails with the storage's lock error.
  [[nodiscard]] static Result<std::unique_ptr<session>> newSession(storage::Storage* stor,
                                                                   const opt::Options* o);
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // The first manifest of a new database (MANIFEST-000000 when nothing was allocated yet).
  [[nodiscard]] Error create();

  // Rebuilds the state from "CURRENT" and the manifest it names. A directory with database
  // files but no manifest pointer is a corruption ("file missing: CURRENT"); an
  // empty one gives the storage's does-not-exist error (`storage::IsNotExist`). Non-strict
  // (the default), damaged records are skipped and logged; see `recoverLossy`.
  [[nodiscard]] Error recover();

  // What the manifest replay of `recover` dropped: damaged records anywhere and a damaged or
  // torn end. The open goes on after such a replay only where the recovered version agrees
  // with the directory (db/janitor.cc, checkTables).
  struct manifestLoss {
    storage::FileInfo manifest;  // the manifest replayed
    bool any = false;            // something was dropped, a torn end included
    uint64_t offset = 0;         // stream offset of the first damage
    int64_t bytes = 0;           // bytes dropped, a torn end included
    bool goodAfter = false;      // a valid record followed some of the damage
    uint64_t nextFileNum = 0;    // the next file number the records gave, before any raise
  };
  const manifestLoss& recoverLoss() const { return loss_; }

  // True after `recover` when something was lost in the manifest: a damaged record or dropped
  // chunk followed by at least one valid record. Damage with nothing valid after it is a torn
  // tail (a commit cut short by a crash, or damage at the end) and may hide only the last
  // commit, which the open's checks can judge.
  bool recoverLossy() const { return loss_.goodAfter; }

  // The open's corruption error for a recovered manifest that does not agree with the
  // directory (or a damaged one that lacks a number): it names the manifest, the offset and the
  // bytes dropped (when anything was), what disagrees, and the repair.
  Error lossError(const std::string& detail) const;

  // Applies r to the current version, writes it to the manifest (a new manifest with a full
  // snapshot on the first commit after recover/create or after a failed append; else one
  // synced record) and installs the new version. On failure the version stays; the error is
  // returned. r gets the next file number (and, on a new manifest, the whole state) filled in.
  [[nodiscard]] Error commit(sessionRecord* r);

  // Closes the table operations and the manifest; drops the current version.
  void close();
  // Unlocks the storage.
  void release();

  // The current version with one more reference; the caller releases it. nullptr once the
  // session is closed: a reader that checked for the close before it began may still get here.
  leveldb::version* version();
  // Installs v as current (under vmu). The old current version's session reference is dropped.
  void setVersion(leveldb::version* v);

  uint64_t nextFileNum() const { return stNextFileNum_.load(std::memory_order_acquire); }
  void setNextFileNum(uint64_t n) { stNextFileNum_.store(n, std::memory_order_release); }
  // Hands out the next file number.
  uint64_t allocFileNum() { return stNextFileNum_.fetch_add(1, std::memory_order_acq_rel); }
  // Gives n back if it is the last number handed out (next is n + 1); else does nothing.
  void reuseFileNum(uint64_t n);
  // Raises the next file number to n + 1 if it is lower.
  void markFileNum(uint64_t n);

  storage::FilePtr getJournalFile(uint64_t n) {
    return stor_->GetFile(n, storage::FileType::kJournal);
  }
  storage::FilePtr getTableFile(uint64_t n) { return stor_->GetFile(n, storage::FileType::kTable); }
  [[nodiscard]] Result<std::vector<storage::FilePtr>> getFiles(int mask) {
    return stor_->GetFiles(mask);
  }
  // A tFile for the record's table with a fresh seek budget.
  tFilePtr tableFileFromRecord(const atRecord& r) const;

  // Sets r's next file number; with snapshot also the journal and sequence numbers (when r
  // lacks them), every present compaction pointer and the comparer name.
  void fillRecord(sessionRecord* r, bool snapshot);
  // Takes r's journal, previous journal and sequence numbers and compaction pointers.
  void recordCommited(const sessionRecord& r);
  // Writes a new manifest holding the whole state of v (null: the current version) plus rec
  // (null: nothing more) and makes it current. See the file comment for the failure rules.
  [[nodiscard]] Error newManifest(sessionRecord* rec, leveldb::version* v);
  // Appends rec to the current manifest and syncs it. On failure the manifest writer is given
  // up (closed and dropped), so the next commit writes a new manifest.
  [[nodiscard]] Error flushManifest(sessionRecord* rec);

  // One line in the info log.
  // Nothing for a read-only open, whose storage may be writable (Open): it writes no info log.
  void log(std::string_view text) {
    if (!o_->GetReadOnly()) stor_->Log(text);
  }
  void logf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // ---- Views of the state (see the file comment for who may touch what) ----

  // The prepared options; o()->Comparer is icmp().
  const std::shared_ptr<cachedOptions>& o() const { return o_; }
  // Internal keys over the user comparer.
  const std::shared_ptr<const iComparer>& icmp() const { return icmp_; }
  // The table operations with their caches (null after a failed open of the session).
  const std::unique_ptr<tOps>& tops() const { return tops_; }
  // The storage the session locked (not owned).
  storage::Storage* stor() const { return stor_; }

  // The numbers of the last commit (or of recovery). Written only by the committing thread
  // under commitMu_; read after recovery, by the committing thread itself, or through
  // committedJournalNum from elsewhere.
  uint64_t journalNum() const { return stJournalNum_; }
  uint64_t prevJournalNum() const { return stPrevJournalNum_; }
  uint64_t seqNum() const { return stSeqNum_; }
  // The journal number of the last commit, read under the commit lock (any thread).
  uint64_t committedJournalNum() EXCLUDES(commitMu_) {
    util::MutexLock l(commitMu_);
    return stJournalNum_;
  }
  // The compaction pointer of a level (nil when none), after recovery or on the committing
  // thread.
  const iKey& compPtr(int level) const { return stCompPtrs_[static_cast<size_t>(level)]; }
  // A copy of the compaction pointer of a level, read under the commit lock (any thread):
  // table compactions of other levels commit theirs meanwhile.
  iKey committedCompPtr(int level) EXCLUDES(commitMu_) {
    util::MutexLock l(commitMu_);
    return stCompPtrs_[static_cast<size_t>(level)];
  }
  // The current manifest (also after recover); null before the first one.
  const storage::FilePtr& manifestFile() const { return manifestFile_; }

  // Guards the current version and the `ref`/`next` fields of every version.
  util::Mutex& versionMu() RETURN_CAPABILITY(vmu_) { return vmu_; }

 private:
  explicit session(storage::Storage* stor) : stor_(stor) {}
  // Prepares `o_`, `ucmp_` and `icmp_` from the caller's options.
  void setOptions(const opt::Options* opts);
  // recover without the missing-manifest classification.
  Error recoverManifest();
  // Raises the next file number above every database file in the directory and in "lost",
  // so that no new file can take the name of one that exists or was kept for the repair.
  Error markFilesOnDisk();

  friend struct sessionTestPeer;

  std::atomic<uint64_t> stNextFileNum_{0};
  uint64_t stJournalNum_ = 0;
  uint64_t stPrevJournalNum_ = 0;
  uint64_t stSeqNum_ = 0;

  storage::Storage* stor_;
  std::unique_ptr<util::Releaser> storLock_;
  std::shared_ptr<const comparer::Comparer> ucmp_;  // keeps the user comparer alive
  std::shared_ptr<const iComparer> icmp_;           // internal keys over ucmp_ (also o_->Comparer)
  std::shared_ptr<cachedOptions> o_;                // the prepared options; o_->Comparer is icmp_
  std::unique_ptr<tOps> tops_;

  storage::WriterPtr manifestWriter_;          // the open file under `manifest_`
  std::unique_ptr<journal::Writer> manifest_;  // absent until this session writes a manifest
  storage::FilePtr manifestFile_;              // the current manifest (also after recover)

  std::vector<iKey> stCompPtrs_;  // per level; nil when none

  util::Mutex vmu_;
  leveldb::version* stVersion_ GUARDED_BY(vmu_) = nullptr;

  util::Mutex commitMu_;

  manifestLoss loss_;
};

}  // namespace leveldb
