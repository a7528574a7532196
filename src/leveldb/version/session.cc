// The session: recovery from the manifest, commits and manifest switches.
//
// Manifest switch (newManifest), step by step, and what a crash or a failure at each step
// leaves:
//   1. allocate N, create MANIFEST-N          fail: nothing on disk; N stays used
//   2. write the snapshot record, flush       fail: MANIFEST-N removed, N given back
//   3. sync MANIFEST-N (and the directory)    fail: as 2
//   4. SetManifest: write and sync CURRENT.N, rename it over CURRENT, sync the directory
//        fail before the rename: the storage removes CURRENT.N; we remove MANIFEST-N, give
//        N back; CURRENT still names the previous manifest.
//        directory sync fails after the rename: the switch is made but may not survive a
//        power cut, so the previous manifest is kept on disk (the next open's janitor
//        removes it once CURRENT durably names the new one).
//   5. close and remove the previous manifest.
// A failed append to the current manifest (write or sync) gives that manifest's writer up, so
// the next commit makes a switch as above instead of appending to a file in an unknown state.
// At every point a reopen finds CURRENT naming a complete, synced manifest: the old one or the
// new one.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "leveldb/errors/errors.h"
#include "leveldb/keys/ifilter.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"

namespace leveldb {

const Error& ErrClosed() {
  static const Error e = errors::New("leveldb: closed");
  return e;
}

void sortFiles(std::vector<storage::FilePtr>& files) {
  std::sort(files.begin(), files.end(), [](const storage::FilePtr& a, const storage::FilePtr& b) {
    return a->Num() < b->Num();
  });
}

void dropper::Drop(const Error& err) {
  drops++;
  std::string type = storage::FileTypeString(fd.type);
  const journal::ErrCorrupted* je = errors::As<journal::ErrCorrupted>(err);
  if (je == nullptr) {
    if (auto* c = errors::As<errors::ErrCorrupted>(err))
      je = errors::As<journal::ErrCorrupted>(c->Err());
  }
  if (je != nullptr) {
    s->logf("journal@drop %s-%llu S·%s %s", type.c_str(), static_cast<unsigned long long>(fd.num),
            shortenb(je->size).c_str(), util::Quote(je->reason).c_str());
  } else {
    s->logf("journal@drop %s-%llu %s", type.c_str(), static_cast<unsigned long long>(fd.num),
            util::Quote(err.Text()).c_str());
  }
}

// ---- Creation and options ----

Result<std::unique_ptr<session>> session::newSession(storage::Storage* stor,
                                                     const opt::Options* o) {
  if (stor == nullptr) return {nullptr, errors::New("invalid argument")};
  auto [lock, err] = stor->Lock();
  if (err) return {nullptr, err};
  std::unique_ptr<session> s(new session(stor));
  s->storLock_ = std::move(lock);
  s->setOptions(o);
  s->stCompPtrs_.resize(static_cast<size_t>(s->o_->GetNumLevel()));
  s->tops_ = std::make_unique<tOps>(s.get());
  s->setVersion(new leveldb::version(s.get()));
  s->log(
      "log@legend F·NumFile S·FileSize N·Entry C·BadEntry B·BadBlock Ke·KeyError D·DroppedEntry "
      "L·Level Q·SeqNum T·TimeElapsed");
  return {std::move(s), Error()};
}

void session::setOptions(const opt::Options* opts) {
  opt::Options c = opts ? *opts : opt::Options{};
  if (c.Strict == 0) c.Strict = opt::DefaultStrict;
  // Tables hold internal keys; filters must only ever see user keys.
  if (opts && !opts->AltFilters.empty()) {
    c.AltFilters.clear();
    for (const auto& f : opts->AltFilters) c.AltFilters.push_back(std::make_shared<iFilter>(f));
  }
  if (opts && opts->Comparer) {
    ucmp_ = opts->Comparer;
  } else {
    // The default comparer is a process-wide object: share it without owning it.
    ucmp_ = std::shared_ptr<const comparer::Comparer>(comparer::DefaultComparer(),
                                                      [](const comparer::Comparer*) {});
  }
  icmp_ = std::make_shared<iComparer>(ucmp_.get());
  c.Comparer = icmp_;
  if (opts && opts->Filter) c.Filter = std::make_shared<iFilter>(opts->Filter);
  o_ = std::make_shared<cachedOptions>(std::move(c));
}

session::~session() {
  close();
  release();
}

void session::close() {
  if (tops_) tops_->close();
  if (manifest_) (void)manifest_->Close();
  if (manifestWriter_) (void)manifestWriter_->Close();
  manifest_.reset();
  manifestWriter_.reset();
  manifestFile_.reset();
  leveldb::version* v = nullptr;
  {
    util::MutexLock l(vmu_);
    v = stVersion_;
    stVersion_ = nullptr;
    // A version without a successor removes no table: they are all still current.
    if (v) v->releaseNB();
  }
}

void session::release() {
  if (storLock_) {
    storLock_->Release();
    storLock_.reset();
  }
}

void session::logf(const char* fmt, ...) {
  if (o_->GetReadOnly()) return;  // as log
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    stor_->Log(std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(static_cast<size_t>(n));
  stor_->Log(big);
}

// ---- Versions and numbers ----

leveldb::version* session::version() {
  util::MutexLock l(vmu_);
  if (stVersion_ == nullptr) return nullptr;  // closed
  stVersion_->ref_++;
  return stVersion_;
}

void session::setVersion(leveldb::version* v) {
  util::MutexLock l(vmu_);
  v->ref_ = 1;  // the session's reference
  if (stVersion_ != nullptr) {
    v->ref_ = 2;  // plus the old version's link
    stVersion_->next_ = v;
    stVersion_->releaseNB();
  }
  stVersion_ = v;
}

void session::reuseFileNum(uint64_t n) {
  uint64_t expected = n + 1;
  stNextFileNum_.compare_exchange_strong(expected, n, std::memory_order_acq_rel);
}

void session::markFileNum(uint64_t n) {
  uint64_t cur = stNextFileNum_.load(std::memory_order_acquire);
  while (cur < n + 1 &&
         !stNextFileNum_.compare_exchange_weak(cur, n + 1, std::memory_order_acq_rel)) {
  }
}

tFilePtr session::tableFileFromRecord(const atRecord& r) const {
  return newTableFile(r.num, r.size, r.imin, r.imax);
}

// ---- Records ----

void session::fillRecord(sessionRecord* r, bool snapshot) {
  r->setNextFileNum(nextFileNum());
  if (!snapshot) return;
  if (!r->has(tagJournalNum)) r->setJournalNum(stJournalNum_);
  if (!r->has(tagSeqNum)) r->setSeqNum(stSeqNum_);
  // A pointer the record already carries is newer than the session's: adding the session's
  // after it would make the old one win on replay.
  std::vector<bool> carried(stCompPtrs_.size(), false);
  for (const auto& c : r->compPtrs) {
    if (c.level >= 0 && static_cast<size_t>(c.level) < carried.size()) carried[c.level] = true;
  }
  for (size_t level = 0; level < stCompPtrs_.size(); level++) {
    if (!stCompPtrs_[level].nil() && !carried[level]) {
      r->addCompPtr(static_cast<int>(level), stCompPtrs_[level]);
    }
  }
  r->setComparer(icmp_->uName());
}

void session::recordCommited(const sessionRecord& r) {
  if (r.has(tagJournalNum)) stJournalNum_ = r.journalNum;
  if (r.has(tagPrevJournalNum)) stPrevJournalNum_ = r.prevJournalNum;
  if (r.has(tagSeqNum)) stSeqNum_ = r.seqNum;
  for (const auto& c : r.compPtrs) stCompPtrs_[static_cast<size_t>(c.level)] = c.ikey;
}

Error session::create() {
  util::MutexLock l(commitMu_);
  if (Error err = markFilesOnDisk()) return err;
  return newManifest(nullptr, nullptr);
}

Error session::markFilesOnDisk() {
  auto [files, err] = getFiles(storage::kTypeAll);
  if (err) return err;
  for (const storage::FilePtr& f : files) markFileNum(f->Num());
  auto [lost, lerr] = stor_->GetLostFiles();
  if (lerr) return lerr;
  for (const storage::FileInfo& fi : lost) markFileNum(fi.num);
  return Error();
}

Error session::lossError(const std::string& detail) const {
  std::string text = "leveldb: manifest damaged";
  if (loss_.any) {
    text +=
        util::Sprintf(": %lld bytes at offset %llu dropped", static_cast<long long>(loss_.bytes),
                      static_cast<unsigned long long>(loss_.offset));
  }
  text += "; " + detail + "; leveldb -repair can rebuild the database";
  return errors::NewErrCorrupted(loss_.manifest, errors::New(text));
}

Error session::commit(sessionRecord* r) {
  util::MutexLock l(commitMu_);
  leveldb::version* v = version();
  leveldb::version* nv = v->spawn(*r);
  Error err = manifest_ ? flushManifest(r) : newManifest(r, nv);
  if (err) {
    // Never installed, never referenced: its tables are the current version's or new ones
    // that no version lists.
    delete nv;
  } else {
    setVersion(nv);
  }
  v->release();
  return err;
}

Error session::newManifest(sessionRecord* rec, leveldb::version* v) {
  uint64_t num = allocFileNum();
  storage::FilePtr file = stor_->GetFile(num, storage::FileType::kManifest);
  auto [w, cerr] = file->Create();
  if (cerr) return cerr;
  auto jw = std::make_unique<journal::Writer>(w.get());

  leveldb::version* held = nullptr;
  if (v == nullptr) v = held = version();
  sessionRecord empty(o_->GetNumLevel());
  if (rec == nullptr) rec = &empty;
  fillRecord(rec, true);
  v->fillRecord(rec);

  Error err;
  {
    auto [sw, nerr] = jw->Next();
    err = nerr;
    if (!err) err = rec->encode(sw);
  }
  if (!err) err = jw->Flush();
  // The manifest must be on disk before CURRENT may name it.
  if (!err) err = w->Sync();
  bool durable = true;
  if (!err) {
    err = stor_->SetManifest(*file);
    if (err && storage::IsNotDurable(err)) {
      logf("manifest@switch not durable, keeping the previous manifest: %s",
           util::Quote(err.Text()).c_str());
      durable = false;
      err = Error();
    }
  }

  if (!err) {
    recordCommited(*rec);
    if (manifest_) (void)manifest_->Close();
    if (manifestWriter_) (void)manifestWriter_->Close();
    if (manifestFile_ && durable) (void)manifestFile_->Remove();
    manifestFile_ = std::move(file);
    manifestWriter_ = std::move(w);
    manifest_ = std::move(jw);
  } else {
    jw.reset();
    (void)w->Close();
    (void)file->Remove();
    reuseFileNum(num);
  }
  if (held) held->release();
  return err;
}

Error session::flushManifest(sessionRecord* rec) {
  fillRecord(rec, false);
  auto [sw, err] = manifest_->Next();
  if (!err) err = rec->encode(sw);
  if (!err) err = manifest_->Flush();
  if (!err) err = manifestWriter_->Sync();
  if (err) {
    // The manifest may now end in part of this record, and its writer keeps the error for
    // good. Give it up: the next commit writes a fresh manifest (the whole state under a new
    // number, then the durable switch of CURRENT), so commits work again once the fault is
    // gone. The file stays current until that switch, which removes it.
    (void)manifest_->Close();
    (void)manifestWriter_->Close();
    manifest_.reset();
    manifestWriter_.reset();
    return err;
  }
  recordCommited(*rec);
  return Error();
}

// ---- Recovery ----

namespace {

// Recovery's own view of the manifest reading: the file reader closed on every exit.
struct readerCloser {
  storage::ReaderPtr& r;
  ~readerCloser() {
    if (r) (void)r->Close();
  }
};

}  // namespace

Error session::recover() {
  Error err = recoverManifest();
  if (err && storage::IsNotExist(err)) {
    // Database files without a usable manifest pointer: corrupted, never an empty database.
    auto [files, ferr] = getFiles(storage::kTypeAll);
    if (!ferr && !files.empty()) {
      // The file that is not there: CURRENT itself, or the manifest it names.
      std::string name = "CURRENT";
      if (auto* os = errors::As<storage::ErrOS>(err))
        name = os->Path().substr(os->Path().rfind('/') + 1);
      err = errors::NewErrCorrupted(
          std::nullopt, Error::Make<errors::ErrMissingFiles>(std::vector<std::string>{name}));
    }
  }
  return err;
}

Error session::recoverManifest() {
  auto [m, merr] = stor_->GetManifest();
  if (merr) return merr;
  if (m->Type() != storage::FileType::kManifest) {
    return errors::NewErrCorrupted(m->Info(),
                                   errors::New("leveldb: CURRENT does not name a manifest"));
  }
  auto [r, oerr] = m->Open();
  if (oerr) return oerr;
  readerCloser closer{r};

  const storage::FileInfo mfi = m->Info();
  bool strict = o_->GetStrict(opt::StrictManifest);
  dropper d(this, mfi);
  journal::Reader jr(r.get(), &d, strict, /*checksum=*/true);

  const int numLevel = o_->GetNumLevel();
  leveldb::version* base = version();
  versionStaging staging = base->newStaging();
  // The single values accumulate over all records: the last record carrying one wins.
  sessionRecord acc(numLevel);
  // Damage seen since the last good record; damage followed by a good record is a loss.
  bool damage = false;
  bool lossy = false;
  uint64_t seqOffset = 0;  // where the record that carries the last sequence number begins
  // Records that held together but did not decode: the first one's offset, their bytes.
  int badRecords = 0;
  uint64_t badOffset = 0;
  int64_t badBytes = 0;
  std::string buf;

  Error err;
  for (;;) {
    int drops = d.drops;
    auto [sr, nerr] = jr.Next();
    if (nerr == storage::ErrEOF()) break;
    if (nerr) {
      err = errors::SetFile(nerr, mfi);
      break;
    }
    buf.clear();
    Error rerr = sr.ReadAll(&buf);
    if (d.drops != drops) damage = true;
    if (rerr == storage::ErrUnexpectedEOF()) {
      // Cut short by damage that the reader dropped (and counts): nothing of it applies.
      logf("manifest error: record at offset %llu cut short (skipped)",
           static_cast<unsigned long long>(jr.RecordOffset()));
      damage = true;
      continue;
    }
    if (rerr) {
      err = errors::SetFile(rerr, mfi);
      break;
    }
    // Decoded on its own: a record that fails contributes nothing, not even the numbers read
    // before the damage.
    sessionRecord one(numLevel);
    Error derr = one.decode(std::string_view(buf));
    if (!derr) {
      if (one.has(tagSeqNum)) seqOffset = jr.RecordOffset();
      if (damage) lossy = true;
      damage = false;
      for (const auto& c : one.compPtrs) stCompPtrs_[static_cast<size_t>(c.level)] = c.ikey;
      staging.commit(one);
      one.resetCompPtrs();
      one.resetAddedTables();
      one.resetDeletedTables();
      acc.merge(one);
      continue;
    }
    derr = errors::SetFile(derr, mfi);
    if (strict || !errors::IsCorrupted(derr)) {
      err = derr;
      break;
    }
    logf("manifest error: %s (skipped)", derr.Text().c_str());
    if (badRecords++ == 0) badOffset = jr.RecordOffset();
    badBytes += static_cast<int64_t>(buf.size() + journal::kHeaderSize);
    damage = true;
  }

  const journal::Reader::Drops& jd = jr.Dropped();
  loss_ = manifestLoss{};
  loss_.manifest = mfi;
  loss_.nextFileNum = acc.nextFileNum;
  loss_.goodAfter = lossy;
  loss_.any = jd.dropped() || jd.torn || badRecords > 0;
  loss_.bytes = jd.bytes + jd.tornBytes + badBytes;
  loss_.offset = UINT64_MAX;
  if (jd.dropped()) loss_.offset = std::min(loss_.offset, jd.offset);
  if (jd.torn) loss_.offset = std::min(loss_.offset, jd.tornOffset);
  if (badRecords > 0) loss_.offset = std::min(loss_.offset, badOffset);
  if (!loss_.any) loss_.offset = 0;

  if (!err) {
    if (!acc.has(tagComparer)) {
      err = newErrManifestCorrupted(mfi, "comparer", "missing");
    } else if (acc.comparer != icmp_->uName()) {
      err = newErrManifestCorrupted(mfi, "comparer",
                                    util::Sprintf("mismatch: want '%s', got '%s'",
                                                  icmp_->uName().c_str(), acc.comparer.c_str()));
    } else if (!acc.has(tagNextFileNum)) {
      err = newErrManifestCorrupted(mfi, "next-file-num", "missing");
    } else if (!acc.has(tagJournalNum)) {
      err = newErrManifestCorrupted(mfi, "journal-file-num", "missing");
    } else if (!acc.has(tagSeqNum)) {
      err = newErrManifestCorrupted(mfi, "seq-num", "missing");
    } else if (acc.seqNum > kMaxSequence) {
      // Every read and write would start from a number that no key can carry.
      err = newErrManifestCorrupted(
          mfi, "seq-num",
          util::Sprintf("%llu in the record at offset %llu is above the largest, %llu",
                        static_cast<unsigned long long>(acc.seqNum),
                        static_cast<unsigned long long>(seqOffset),
                        static_cast<unsigned long long>(kMaxSequence)));
    }
  }
  if (err && loss_.any) {
    // A number missing after damage: the damage took it.
    auto* c = errors::As<errors::ErrCorrupted>(err);
    if (c && errors::As<ErrManifestCorrupted>(c->Err())) err = lossError(c->Err().Text());
  }
  if (err) {
    base->release();
    return err;
  }

  leveldb::version* nv = staging.finish();
  manifestFile_ = m;
  setVersion(nv);
  base->release();
  setNextFileNum(acc.nextFileNum);
  recordCommited(acc);
  // No new file may take a number that is on disk: the manifest's own, or any table's (a
  // damaged or hand-edited manifest may carry a next file number below them).
  markFileNum(m->Num());
  for (const auto& level : nv->tables) {
    for (const auto& t : level) markFileNum(t->num());
  }
  loss_.nextFileNum = acc.nextFileNum;
  return markFilesOnDisk();
}

}  // namespace leveldb
