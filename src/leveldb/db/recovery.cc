// Recovery of the journals newer than the manifest's tables, and the move of a damaged journal
// into "lost". The steps of open and the recovery invariants R1-R5 are described at the top of
// open.cc.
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

namespace {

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

Error dbCore::recoverJournal() {
  auto [all, lerr] = s_->getFiles(static_cast<int>(storage::FileType::kJournal));
  if (lerr) return lerr;
  sortFiles(all);

  std::vector<uint64_t> present;
  for (const storage::FilePtr& f : all) present.push_back(f->Num());
  std::vector<storage::FilePtr> files;
  for (uint64_t n : selectJournals(present, s_->journalNum(), s_->prevJournalNum())) {
    for (const storage::FilePtr& f : all) {
      if (f->Num() == n) {
        files.push_back(f);
        break;
      }
    }
  }

  if (besideWriter_ && s_->journalNum() != 0) {
    // The writer removes the journal the manifest names only after committing a record that
    // names a later one: gone now, this manifest is no longer the current picture.
    bool named = false;
    for (const storage::FilePtr& f : files) named = named || f->Num() == s_->journalNum();
    if (!named) {
      return Error::Make<errVanished>(
          storage::FileInfo{storage::FileType::kJournal, s_->journalNum()}.String());
    }
  }

  const cachedOptions& o = *s_->o();
  bool strict = o.GetStrict(opt::StrictJournal);
  bool checksum = o.GetStrict(opt::StrictJournalChecksum);
  const int64_t writeBuffer = mems_.writeBuffer();

  cMem flusher(s_.get());
  Batch batch;
  std::string buf;
  storage::FilePtr done;  // the last journal replayed completely
  // What the replay of `done` dropped: damage the reader skipped (not a torn end) and batches
  // that did not decode. The first offset and the bytes.
  uint64_t doneDropOffset = 0;
  int64_t doneDropBytes = 0;
  std::unique_ptr<memdb::DB> mdb;

  // A read-only open opens every journal it replays, and beside a writer every table, before
  // it reads any: the writer removes a journal once its records are in a table, and a table
  // once a compaction replaced it, and an open file stays readable after that.
  std::vector<storage::ReaderPtr> opened;
  if (readOnly_) {
    for (const storage::FilePtr& f : files) {
      auto [r, oerr] = f->Open();
      if (oerr) return vanishedOr(oerr, f->Info());
      opened.push_back(std::move(r));
    }
    if (besideWriter_) {
      if (Error e = pinTables()) return e;
    }
  }

  auto replay = [&](const storage::FilePtr& f, storage::ReaderPtr r) -> Error {
    logf("journal@recovery recovering @%llu", ull(f->Num()));
    if (!r) {
      auto [nr, oerr] = f->Open();
      if (oerr) return oerr;
      r = std::move(nr);
    }
    struct closeReader {
      storage::Reader* r;
      ~closeReader() { (void)r->Close(); }
    } rc{r.get()};
    dropper drop(s_.get(), f->Info());
    journal::Reader jr(r.get(), &drop, strict, checksum);

    if (done && !readOnly_) {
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
    // A read-only open gathers every journal in one memory table, which grows as needed.
    if (!readOnly_) mdb->Reset();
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
      w_.raiseSeq(end);
      if (!readOnly_ && static_cast<int64_t>(mdb->Size()) >= writeBuffer) {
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
    if (readOnly_ && doneDropBytes >= 0) {
      // Nothing moves: the journal stays where it is for the next writable open, which keeps
      // it in "lost". The warning names it in place.
      std::string name = f->Info().String();
      recoveryWarnings_.push_back(util::Sprintf(
          "journal %s: %lld bytes at offset %llu damaged and skipped; kept in place as %s",
          name.c_str(), static_cast<long long>(doneDropBytes), ull(doneDropOffset), name.c_str()));
    }
    return Error();
  };

  if (!files.empty()) {
    logf("journal@recovery F·%d", static_cast<int>(files.size()));
    s_->markFileNum(files.back()->Num());
    mdb = std::make_unique<memdb::DB>(icmp_, static_cast<size_t>(writeBuffer));
    for (size_t i = 0; i < files.size(); i++) {
      if (Error e = replay(files[i], i < opened.size() ? std::move(opened[i]) : nullptr)) return e;
    }
    if (!readOnly_ && mdb->Len() > 0) {
      if (Error e = flusher.flush(mdb.get(), 0)) return e;
    }
  }

  if (readOnly_) {
    // The replayed records stay in memory: the effective table, with no journal behind it.
    if (!mdb) mdb = std::make_unique<memdb::DB>(icmp_, 0);
    mems_.install(std::move(mdb), nullptr, getSeq(), false)->decref();
    return Error();
  }
  if (Error e = w_.startJournal()) return e;
  if (Error e = flusher.commit(mems_.journalNum(), getSeq())) {
    w_.abandonJournal();
    return e;
  }
  if (done) return retireJournal(done, doneDropOffset, doneDropBytes);
  return Error();
}

Error dbCore::vanishedOr(Error err, const storage::FileInfo& fi) const {
  if (besideWriter_ && storage::IsNotExist(err)) return Error::Make<errVanished>(fi.String());
  return err;
}

Error dbCore::pinTables() {
  version* v = s_->version();
  Error err;
  for (const tFiles& tf : v->tables) {
    for (const tFilePtr& t : tf) {
      auto [h, oerr] = s_->tops()->open(*t);
      if (oerr) {
        err = vanishedOr(oerr, t->fd);
        break;
      }
      pinned_.push_back(std::move(h));
    }
    if (err) break;
  }
  v->release();
  return err;
}

Error dbCore::retireJournal(const storage::FilePtr& f, uint64_t dropOffset, int64_t dropBytes) {
#ifndef NDEBUG
  // R1: both callers committed a record naming a later journal first.
  if (f->Num() >= s_->journalNum()) {
    util::Fatalf("BUG: retiring journal @%llu, but the manifest names journal @%llu", ull(f->Num()),
                 ull(s_->journalNum()));
  }
#endif
  if (dropBytes < 0) {
    (void)f->Remove();  // a removal error is harmless: the next open's janitor retries
    return Error();
  }
  // The replay skipped damaged bytes: they are gone from the database, so the journal is kept
  // for the repair rather than removed. Its records are in tables named by the manifest, so a
  // failure here leaves a consistent database, but the open fails rather than lose the bytes
  // without a word.
  auto [kept, err] = s_->stor()->KeepLost(*f);
  std::string name = f->Info().String();
  if (err) {
    logf("journal@recovery keeping damaged %s failed: %s", name.c_str(),
         util::Quote(err.Text()).c_str());
    return err;
  }
  std::string what = util::Sprintf("%lld bytes at offset %llu damaged and skipped",
                                   static_cast<long long>(dropBytes), ull(dropOffset));
  logf("journal@recovery damaged @%llu: %s, kept as %s", ull(f->Num()), what.c_str(), kept.c_str());
  recoveryWarnings_.push_back("journal " + name + ": " + what + "; kept as " + kept);
  return Error();
}

}  // namespace leveldb
