// Opening, recovering and closing a database, and the user's handle.
//
// Open:
//   1. The session locks the directory and recovers the manifest (or writes the first one).
//   2. checkTables: every table the version lists and the journal it names must exist; after a
//      manifest replay that lost records before a valid one, no table file below the recovered
//      next file number may exist that the version lacks (it may hold data that only the lost
//      record named). Any failure ends the open before anything is written.
//   3. recoverJournal replays the journals newer than the manifest's tables into level-0
//      tables, then starts a fresh journal and commits a record naming it.
//   4. checkAndCleanFiles (the janitor) removes files that no version needs.
//   5. The background tasks start.
//
// A read-only open (the ReadOnly option, or a read-only storage) runs steps 1 and 2 without
// writing, then replays the journals into one memory table that is never flushed, starts no
// journal, janitor or task, and refuses every write. Beside a writer (the storage found the
// lock held) it reads the files as the writer leaves them: a torn end of the manifest or a
// journal is its end, every table is opened at once and kept open (pinTables), and a file the
// manifest named that has vanished meanwhile makes OpenFile start the whole open again.
//
// Recovery invariants:
//   R1. A journal file is removed only after a committed manifest record names a later
//       journal and every table holding its data. So a crash at any point of recovery leaves a
//       directory that replays to the same records.
//   R2. Every batch of a kept journal is replayed, whatever its sequence number; `seq` becomes
//       the largest end seen, so no number is handed out twice.
//   R3. A damaged batch is checked whole before any of it reaches the memory table: nothing of
//       a skipped batch becomes visible.
//   R4. A journal from which the replay dropped damaged bytes is never deleted: where R1 would
//       remove it, it moves into "lost" (retireJournal), so the repair can still read them. A
//       record cut short by the end of a journal is its end, not damage.
//   R5. No new file takes the number of one on disk (session rule 5), so the flush of a journal
//       never writes over a table that only a lost manifest record named.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "leveldb/compaction/flush_internal.h"
#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/clock.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

// ErrClosed() lives with the session, which reports it for closed table caches too.

const Error& ErrSnapshotReleased() {
  static const Error e = errors::New("leveldb: snapshot released");
  return e;
}

const Error& ErrIterReleased() {
  static const Error e = errors::New("leveldb: iterator released");
  return e;
}

const Error& ErrSeqExhausted() {
  static const Error e = errors::New("leveldb: sequence numbers exhausted");
  return e;
}

const Error& ErrReadOnly() {
  static const Error e = errors::New("leveldb: database is open read-only");
  return e;
}

// ---- The core ----

dbCore::dbCore(std::unique_ptr<session> sess)
    : s_(std::move(sess)),
      icmp_(s_->icmp().get()),
      mems_(icmp_, s_->o()->GetWriteBuffer()),
      w_(*this, mems_, s_->seqNum(), s_->o()->GetWriteL0SlowdownTrigger(),
         s_->o()->GetWriteL0PauseTrigger()),
      comp_(*this, s_->o()->GetNumLevel()),
      readOnly_(s_->o()->GetReadOnly() || s_->stor()->ReadOnly()),
      besideWriter_(readOnly_ && s_->stor()->BesideWriter()) {}

dbCore::~dbCore() {
  // Every task was joined by close (or never started). The memory tables and the pinned tables
  // go before the session; iterators holding references are gone, since they hold the core.
  pinned_.clear();
  mems_.dropAll();
  w_.dropJournal();
  s_.reset();
  closer_.reset();
}

const cachedOptions& dbCore::opts() const { return *s_->o(); }

void dbCore::log(std::string_view text) { s_->log(text); }

void dbCore::logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  va_end(ap2);
  s_->log(out);
}

namespace {

std::string dur(std::chrono::nanoseconds d) { return util::FormatDuration(d); }

}  // namespace

void dbCore::startTasks() {
  tasks_.emplace_back([this] { comp_.compactionError(); });
  tasks_.emplace_back([this] { mems_.mpoolDrain(closeC_); });
  tasks_.emplace_back([this] { comp_.tCompaction(); });
  tasks_.emplace_back([this] { comp_.mCompaction(); });
  tasks_.emplace_back([this] { w_.jWriter(); });
}

Error dbCore::close() {
  if (!setClosed()) return ErrClosed();
  auto start = std::chrono::steady_clock::now();
  log("db@close closing");

  Error err;
  if (auto e = comp_.takeError()) err = *e;

  closeC_.Close();
  for (std::thread& t : tasks_) t.join();
  tasks_.clear();

  // Waits for a writer still inside its critical section and keeps the lock for good, then
  // syncs and closes the journal.
  if (Error e = w_.closeJournal(); e && !err) err = e;
  pinned_.clear();
  s_->close();
  logf("db@close done T·%s", dur(std::chrono::steady_clock::now() - start).c_str());
  s_->release();
  if (closer_) {
    Error e = closer_->Close();
    if (!err) err = e;
  }
  return err;
}

Result<DBPtr> openDB(std::unique_ptr<session> s, std::unique_ptr<storage::Storage> closer) {
  auto start = std::chrono::steady_clock::now();
  s->log("db@open opening");
  auto db = std::make_shared<dbCore>(std::move(s));

  auto fail = [&](Error e) -> Result<DBPtr> {
    db->w_.abandonJournal();
    db->pinned_.clear();
    db->s_->close();
    db->s_->release();
    return {nullptr, std::move(e)};
  };

  if (Error e = db->checkTables()) return fail(e);
  // (Beside a writer, recoverJournal also opens and keeps every table: pinTables.)
  if (Error e = db->recoverJournal()) return fail(e);
  if (!db->readOnly_) {
    if (Error e = db->checkAndCleanFiles()) return fail(e);
  }

  db->closer_ = std::move(closer);
  // A read-only database has nothing to write, flush or compact: it runs no task, and every
  // operation that would wait for one is refused or answered at once.
  if (!db->readOnly_) db->startTasks();
  db->logf("db@open done T·%s", dur(std::chrono::steady_clock::now() - start).c_str());
  return {DBPtr(new DB(std::move(db))), Error()};
}

Result<DBPtr> openWith(storage::Storage* stor, std::unique_ptr<storage::Storage> owned,
                       const opt::Options* o) {
  // With one level, level 0 would compact into a level that does not exist.
  if (o && o->NumLevel == 1) {
    return {nullptr, errors::New("leveldb: the level count must be at least 2")};
  }
  auto made = session::newSession(stor, o);
  if (made.err) return {nullptr, made.err};
  // A plain variable, not a structured binding: the lambda below captures it.
  std::unique_ptr<session> s = std::move(made.value);

  auto fail = [&](Error e) -> Result<DBPtr> {
    s->close();
    s->release();
    return {nullptr, std::move(e)};
  };

  const bool readOnly = opt::Or(o).GetReadOnly() || stor->ReadOnly();
  if (Error e = s->recover()) {
    if (storage::IsNotExist(e) && !opt::Or(o).GetErrorIfMissing() && !readOnly) {
      if (Error ce = s->create()) return fail(ce);
    } else if (readOnly && stor->BesideWriter()) {
      // The manifest that CURRENT named is gone: the writer switched to a new one meanwhile.
      if (auto* os = errors::As<storage::ErrOS>(e); os && storage::IsNotExist(e)) {
        return fail(Error::Make<errVanished>(os->Path().substr(os->Path().rfind('/') + 1)));
      }
      if (auto* c = errors::As<errors::ErrCorrupted>(e)) {
        auto* m = errors::As<errors::ErrMissingFiles>(c->Err());
        if (m && !m->Names().empty()) return fail(Error::Make<errVanished>(m->Names().front()));
      }
      return fail(e);
    } else {
      return fail(e);
    }
  } else if (opt::Or(o).GetErrorIfExist()) {
    return fail(errors::New("file already exists"));
  }
  return openDB(std::move(s), std::move(owned));
}

Result<DBPtr> Open(storage::Storage* stor, const opt::Options* o) {
  if (!stor) return {nullptr, errors::New("invalid argument")};
  return openWith(stor, nullptr, o);
}

// How often a read-only open beside a writer starts again when a file vanished under it.
constexpr int kBesideWriterAttempts = 5;

Result<DBPtr> OpenFile(const std::string& path, const opt::Options* o) {
  storage::OpenOptions so;
  so.ReadOnly = opt::Or(o).GetReadOnly();
  std::string vanished;
  for (int attempt = 0; attempt < kBesideWriterAttempts; attempt++) {
    if (attempt > 0) {
      // Give the writer a moment to finish the change it is making (a compaction removes its
      // inputs right after committing); each wait is longer than the one before.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 << attempt));
    }
    // The storage is opened again each time: the writer may have gone meanwhile, and then the
    // shared lock is taken.
    auto [stor, err] = storage::OpenFile(path, so);
    if (err) return {nullptr, err};
    storage::Storage* raw = stor.get();
    const bool beside = raw->BesideWriter();
    auto r = openWith(raw, std::move(stor), o);
    auto* v = r.err ? errors::As<errVanished>(r.err) : nullptr;
    if (!beside || !v) return r;
    vanished = v->Name();
  }
  return {nullptr, errors::New(util::Sprintf("leveldb: the database kept changing while it was "
                                             "read (%d attempts): %s vanished before it could "
                                             "be opened",
                                             kBesideWriterAttempts, vanished.c_str()))};
}

// ---- The handle ----

DB::~DB() {
  if (core_ && !core_->isClosed()) (void)core_->close();
}

Error DB::Close() { return core_->close(); }

const std::vector<std::string>& DB::RecoveryWarnings() const { return core_->recoveryWarnings(); }

bool DB::OpenedBesideWriter() const { return core_->besideWriter(); }

}  // namespace leveldb
