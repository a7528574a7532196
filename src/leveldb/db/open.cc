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

#include "leveldb/compaction/pick_internal.h"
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

// ---- memDB ----

void memDB::decref() {
  int32_t r = ref.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (r > 0) return;
  if (r < 0) util::Fatal("negative memdb ref");
  if (static_cast<int64_t>(mdb->Capacity()) == db->writeBuffer) {
    mdb->Reset();
    db->mpoolPut(std::move(mdb));
  }
  delete this;
}

// ---- The core ----

dbCore::dbCore(std::unique_ptr<session> sess) : s(std::move(sess)) {
  icmp = s->icmp.get();
  seq.store(s->stSeqNum);
  const cachedOptions& o = *s->o;
  for (int i = 0; i < o.GetNumLevel(); i++) compStats.emplace_back();
  writeBuffer = o.GetWriteBuffer();
  slowdownTrigger = o.GetWriteL0SlowdownTrigger();
  pauseTrigger = o.GetWriteL0PauseTrigger();
  strictReader = o.GetStrict(opt::StrictReader);
}

dbCore::~dbCore() {
  // Every task was joined by close (or never started). The memory tables go before the
  // session; iterators holding references are gone, since they hold the core.
  if (mem) mem->decref();
  if (frozenMem) frozenMem->decref();
  mem = frozenMem = nullptr;
  journal.reset();
  journalWriter.reset();
  while (memPool.TryRecv()) {
  }
  s.reset();
  closer.reset();
}

const cachedOptions& dbCore::opts() const { return *s->o; }

void dbCore::log(std::string_view text) { s->log(text); }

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
  s->log(out);
}

namespace {

std::string dur(std::chrono::nanoseconds d) { return util::FormatDuration(d); }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// A journal batch whose checksums held but whose sequence numbers run past kMaxSequence: no
// write of this engine makes one, and replaying it would hand out numbers that no key can
// carry. Such a batch fails the open instead of being skipped like a damaged one.
Error checkBatchSeq(std::string_view rec, const storage::FileInfo& fi, uint64_t offset) {
  if (rec.size() < 12) return Error();  // too short: the batch decoding reports it
  uint64_t first = 0;
  uint32_t count = 0;
  for (int i = 7; i >= 0; i--) first = first << 8 | static_cast<unsigned char>(rec[i]);
  for (int i = 11; i >= 8; i--) count = count << 8 | static_cast<unsigned char>(rec[i]);
  if (count > 0x7fffffff) return Error();  // a negative count: the batch decoding reports it
  if (first <= kMaxSequence && (count == 0 || count - 1 <= kMaxSequence - first)) return Error();
  return errors::NewErrCorrupted(
      fi, errors::New(util::Sprintf("leveldb: journal batch at offset %llu: sequence number %llu "
                                    "with %u records runs past the largest, %llu",
                                    ull(offset), ull(first), count, ull(kMaxSequence))));
}

}  // namespace

Error dbCore::checkTables() {
  // The recovered version must agree with the directory before anything is written: a table
  // it lists or the journal it names being gone, or (after damage that a valid record
  // followed) a table it does not list below its next file number, means that records of the
  // manifest are lost, and removing what they named would lose data for good.
  const session::manifestLoss& loss = s->recoverLoss();
  version* v = s->version();
  std::map<uint64_t, bool> listed;
  for (const tFiles& tf : v->tables) {
    for (const tFilePtr& t : tf) listed[t->num()] = false;
  }
  v->release();

  auto [files, err] = s->getFiles(storage::kTypeAll);
  if (err) return err;
  std::vector<storage::FileInfo> unlisted;  // below the recovered next file number
  std::vector<storage::FileInfo> newer;     // unlisted and newer than the named journal
  bool journalFound = false;
  for (const storage::FilePtr& f : files) {
    if (f->Type() == storage::FileType::kJournal && f->Num() == s->stJournalNum) {
      journalFound = true;
    }
    if (f->Type() != storage::FileType::kTable) continue;
    auto it = listed.find(f->Num());
    if (it != listed.end()) {
      it->second = true;
      continue;
    }
    if (f->Num() < loss.nextFileNum) unlisted.push_back(f->Info());
    if (f->Num() > s->stJournalNum) newer.push_back(f->Info());
  }
  auto names = [](const std::vector<storage::FileInfo>& fis) {
    std::string out;
    for (const storage::FileInfo& fi : fis) {
      if (!out.empty()) out += ", ";
      out += fi.String();
    }
    return out;
  };

  std::vector<storage::FileInfo> missing;
  for (const auto& [num, seen] : listed) {
    if (seen) continue;
    logf("db@janitor table missing @%llu", ull(num));
    missing.push_back(storage::FileInfo{storage::FileType::kTable, num});
  }
  if (!missing.empty()) {
    if (loss.any) return s->lossError("tables it lists are missing: " + names(missing));
    return errors::NewErrCorrupted(std::nullopt,
                                   Error::Make<errors::ErrMissingFiles>(std::move(missing)));
  }
  // A journal is removed only after a later record names its successor (R1), so after a
  // replay that dropped anything a missing one means that such a record is lost, with the
  // tables it added. Journal 0 is the "none" of a new database's first manifest. Without
  // damage seen, a missing journal alone proves nothing (earlier versions, and other software,
  // removed an empty journal without a record), but together with a table the version lacks
  // that is newer than that journal it is a manifest cut at a record boundary: the lost
  // record named the table and the journal's successor.
  if (s->stJournalNum != 0 && !journalFound && (loss.any || !newer.empty())) {
    storage::FileInfo j{storage::FileType::kJournal, s->stJournalNum};
    logf("db@janitor journal missing @%llu", ull(j.num));
    std::string detail = "the journal it names is missing: " + j.String();
    if (!loss.any) detail += "; tables it does not list are newer: " + names(newer);
    return s->lossError(detail);
  }
  if (loss.goodAfter && !unlisted.empty()) {
    // A table here may hold data that only a lost record named. Keep everything as it is, so
    // that every later open sees the same.
    for (const storage::FileInfo& fi : unlisted) {
      logf("db@janitor table not in manifest @%llu", ull(fi.num));
    }
    return s->lossError("tables it does not list: " + names(unlisted));
  }
  return Error();
}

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

Error dbCore::recoverJournal() {
  auto [all, lerr] = s->getFiles(static_cast<int>(storage::FileType::kJournal));
  if (lerr) return lerr;
  sortFiles(all);

  std::vector<uint64_t> present;
  for (const storage::FilePtr& f : all) present.push_back(f->Num());
  std::vector<storage::FilePtr> files;
  for (uint64_t n : selectJournals(present, s->stJournalNum, s->stPrevJournalNum)) {
    for (const storage::FilePtr& f : all) {
      if (f->Num() == n) {
        files.push_back(f);
        break;
      }
    }
  }

  const cachedOptions& o = *s->o;
  bool strict = o.GetStrict(opt::StrictJournal);
  bool checksum = o.GetStrict(opt::StrictJournalChecksum);
  writeBuffer = o.GetWriteBuffer();

  cMem flusher(s.get());
  Batch batch;
  std::string buf;
  storage::FilePtr done;  // the last journal replayed completely
  // What the replay of `done` dropped: damage the reader skipped (not a torn end) and batches
  // that did not decode. The first offset and the bytes.
  uint64_t doneDropOffset = 0;
  int64_t doneDropBytes = 0;
  std::unique_ptr<memdb::DB> mdb;

  auto replay = [&](const storage::FilePtr& f) -> Error {
    logf("journal@recovery recovering @%llu", ull(f->Num()));
    auto [r, oerr] = f->Open();
    if (oerr) return oerr;
    struct closeReader {
      storage::Reader* r;
      ~closeReader() { (void)r->Close(); }
    } rc{r.get()};
    dropper drop(s.get(), f->Info());
    journal::Reader jr(r.get(), &drop, strict, checksum);

    if (done) {
      // The earlier journal is wholly in memory: put it in a table and commit a record that
      // names this journal, before the earlier one goes (R1).
      if (mdb->Len() > 0) {
        if (Error e = flusher.flush(mdb.get(), 0)) return e;
      }
      if (Error e = flusher.commit(f->Num(), getSeq())) return e;
      flusher.reset();
      if (Error e = retireJournal(done, doneDropOffset, doneDropBytes)) return e;
      done.reset();
    }
    mdb->Reset();
    // Batches that did not decode (their chunks held): the first offset and the bytes.
    bool badBatch = false;
    uint64_t badOffset = 0;
    int64_t badBytes = 0;

    for (;;) {
      auto [rec, nerr] = jr.Next();
      if (nerr == storage::ErrEOF()) break;
      if (nerr) return errors::SetFile(nerr, f->Info());
      buf.clear();
      if (Error e = rec.ReadAll(&buf)) {
        // A record whose remaining chunks were dropped as damaged: skip it.
        if (e == storage::ErrUnexpectedEOF()) continue;
        return errors::SetFile(e, f->Info());
      }
      if (Error e = checkBatchSeq(buf, f->Info(), jr.RecordOffset())) return e;
      // R2: no lower bound on the sequence number. R3: the whole batch is checked first.
      Error e = batch.decode(0, buf);
      if (!e)
        e = batch.decodeRec([](int, kType, std::string_view, std::string_view) { return Error(); });
      if (!e) e = batch.memReplay(mdb.get());
      if (e) {
        if (!strict && errors::IsCorrupted(e)) {
          logf("journal error: %s (skipped)", e.Text().c_str());
          if (!badBatch) badOffset = jr.RecordOffset();
          badBatch = true;
          badBytes += static_cast<int64_t>(buf.size());
          continue;
        }
        return errors::SetFile(e, f->Info());
      }
      // One past the batch's last number, except for a batch that ends at the largest number:
      // `seq` never goes above kMaxSequence, so reads and the write path's check hold.
      uint64_t end = std::min(batch.seq + static_cast<uint64_t>(batch.Len()), kMaxSequence);
      if (end > getSeq()) seq.store(end);
      if (static_cast<int64_t>(mdb->Size()) >= writeBuffer) {
        if (Error fe = flusher.flush(mdb.get(), 0)) return fe;
        mdb->Reset();
      }
    }
    done = f;
    const journal::Reader::Drops& jd = jr.Dropped();
    doneDropBytes = jd.bytes + badBytes;
    doneDropOffset = jd.dropped() ? jd.offset : badOffset;
    if (jd.dropped() && badBatch) doneDropOffset = std::min(jd.offset, badOffset);
    if (!jd.dropped() && !badBatch) doneDropBytes = -1;  // nothing dropped
    return Error();
  };

  if (!files.empty()) {
    logf("journal@recovery F·%d", static_cast<int>(files.size()));
    s->markFileNum(files.back()->Num());
    mdb = std::make_unique<memdb::DB>(icmp, static_cast<size_t>(writeBuffer));
    for (const storage::FilePtr& f : files) {
      if (Error e = replay(f)) return e;
    }
    if (mdb->Len() > 0) {
      if (Error e = flusher.flush(mdb.get(), 0)) return e;
    }
  }

  auto [m, merr] = newMem(0);
  if (merr) return merr;
  m->decref();

  if (Error e = flusher.commit(journalFile->Num(), getSeq())) {
    (void)journal->Close();
    (void)journalWriter->Close();
    return e;
  }
  if (done) return retireJournal(done, doneDropOffset, doneDropBytes);
  return Error();
}

Error dbCore::retireJournal(const storage::FilePtr& f, uint64_t dropOffset, int64_t dropBytes) {
  if (dropBytes < 0) {
    (void)f->Remove();  // a removal error is harmless: the next open's janitor retries
    return Error();
  }
  // The replay skipped damaged bytes: they are gone from the database, so the journal is kept
  // for the repair rather than removed. Its records are in tables named by the manifest, so a
  // failure here leaves a consistent database, but the open fails rather than lose the bytes
  // without a word.
  auto [kept, err] = s->stor->KeepLost(*f);
  std::string name = f->Info().String();
  if (err) {
    logf("journal@recovery keeping damaged %s failed: %s", name.c_str(),
         util::Quote(err.Text()).c_str());
    return err;
  }
  std::string what = util::Sprintf("%lld bytes at offset %llu damaged and skipped",
                                   static_cast<long long>(dropBytes), ull(dropOffset));
  logf("journal@recovery damaged @%llu: %s, kept as %s", ull(f->Num()), what.c_str(), kept.c_str());
  recoveryWarnings.push_back("journal " + name + ": " + what + "; kept as " + kept);
  return Error();
}

Error dbCore::checkAndCleanFiles() {
  version* v = s->version();
  std::map<uint64_t, bool> tmap;
  for (const tFiles& tf : v->tables) {
    for (const tFilePtr& t : tf) tmap[t->num()] = false;
  }
  v->release();

  auto [files, err] = s->getFiles(storage::kTypeAll);
  if (err) return err;

  uint64_t manifestNum = s->manifestFile ? s->manifestFile->Num() : 0;
  uint64_t journalNum;
  {
    std::shared_lock l(memMu);
    journalNum = frozenJournalFile ? frozenJournalFile->Num() : journalFile->Num();
  }
  size_t nt = 0;
  std::vector<storage::FilePtr> rem;
  for (const storage::FilePtr& f : files) {
    bool keep = true;
    switch (f->Type()) {
      case storage::FileType::kManifest:
        keep = f->Num() >= manifestNum;
        break;
      case storage::FileType::kJournal:
        keep = f->Num() >= journalNum;
        break;
      case storage::FileType::kTable: {
        auto it = tmap.find(f->Num());
        keep = it != tmap.end();
        if (keep && !it->second) {
          it->second = true;
          nt++;
        }
        break;
      }
      default:
        break;
    }
    if (!keep) rem.push_back(f);
  }

  if (nt != tmap.size()) {
    std::vector<storage::FileInfo> missing;
    for (const auto& [num, seen] : tmap) {
      if (seen) continue;
      logf("db@janitor table missing @%llu", ull(num));
      missing.push_back(storage::FileInfo{storage::FileType::kTable, num});
    }
    return errors::NewErrCorrupted(std::nullopt,
                                   Error::Make<errors::ErrMissingFiles>(std::move(missing)));
  }

  logf("db@janitor F·%d G·%d", static_cast<int>(files.size()), static_cast<int>(rem.size()));
  Error first;
  for (const storage::FilePtr& f : rem) {
    logf("db@janitor removing %s-%llu", storage::FileTypeString(f->Type()).c_str(), ull(f->Num()));
    Error e = f->Remove();
    if (e && !first) first = e;
  }
  return first;
}

void dbCore::startTasks() {
  tasks.emplace_back([this] { compactionError(*this); });
  tasks.emplace_back([this] { mpoolDrain(); });
  tasks.emplace_back([this] { tCompaction(*this); });
  tasks.emplace_back([this] { mCompaction(*this); });
  tasks.emplace_back([this] { jWriter(); });
}

Error dbCore::close() {
  if (!setClosed()) return ErrClosed();
  auto start = std::chrono::steady_clock::now();
  log("db@close closing");

  Error err;
  if (auto e = compErrC.TryRecv()) err = *e;

  closeC.Close();
  for (std::thread& t : tasks) t.join();
  tasks.clear();

  // Wait for a writer still inside its critical section, and keep the lock for good.
  writeLockC.Send(util::Token{});

  {
    std::unique_lock l(memMu);
    if (journal) {
      (void)journal->Close();
      // What the memory table holds stays only in this journal: make it durable.
      if (journalDirty) {
        Error e = journalWriter->Sync();
        if (e && !err) err = e;
      }
      (void)journalWriter->Close();
    }
  }
  if (writeDelayN > 0) {
    logf("db@write was delayed N·%d T·%s", writeDelayN, dur(writeDelay).c_str());
  }
  s->close();
  logf("db@close done T·%s", dur(std::chrono::steady_clock::now() - start).c_str());
  s->release();
  if (closer) {
    Error e = closer->Close();
    if (!err) err = e;
  }
  return err;
}

Result<DBPtr> openDB(std::unique_ptr<session> s, std::unique_ptr<storage::Storage> closer) {
  auto start = std::chrono::steady_clock::now();
  s->log("db@open opening");
  auto db = std::make_shared<dbCore>(std::move(s));

  auto fail = [&](Error e) -> Result<DBPtr> {
    {
      std::unique_lock l(db->memMu);
      if (db->journal) {
        (void)db->journal->Close();
        (void)db->journalWriter->Close();
      }
    }
    db->s->close();
    db->s->release();
    return {nullptr, std::move(e)};
  };

  if (Error e = db->checkTables()) return fail(e);
  if (Error e = db->recoverJournal()) return fail(e);
  if (Error e = db->checkAndCleanFiles()) return fail(e);

  db->closer = std::move(closer);
  db->startTasks();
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

  if (Error e = s->recover()) {
    if (storage::IsNotExist(e) && !opt::Or(o).GetErrorIfMissing()) {
      if (Error ce = s->create()) return fail(ce);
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

Result<DBPtr> OpenFile(const std::string& path, const opt::Options* o) {
  auto [stor, err] = storage::OpenFile(path);
  if (err) return {nullptr, err};
  storage::Storage* raw = stor.get();
  auto r = openWith(raw, std::move(stor), o);
  return r;
}

// ---- The handle ----

DB::~DB() {
  if (core_ && !core_->isClosed()) (void)core_->close();
}

Error DB::Close() { return core_->close(); }

const std::vector<std::string>& DB::RecoveryWarnings() const { return core_->recoveryWarnings; }

}  // namespace leveldb
