// Reads: point lookups and the database iterator.
//
// A read sees the database as of one sequence number s: records with a higher number are
// invisible. The raw iterator merges the effective memory table, the frozen one and the
// current version's tables in internal-key order (user key ascending, newest record first);
// `dbIter` turns that stream into the user's view: the newest visible value of each user key,
// deleted keys left out.
//
// dbIter positions (`dir`): dirStart before the first entry, dirEnd after the last, dirForward
// on an entry reached moving forward (the raw iterator stands on that entry's newest visible
// record), dirBackward on an entry reached moving backward (the raw iterator stands just
// before the entry's records, on the last record of a smaller key, or before the first).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "leveldb/db/core_internal.h"
#include "leveldb/errors/errors.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/opt/cached_options.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_internal.h"
#include "leveldb/version/version_internal.h"

namespace leveldb {

namespace {

using iterator::dirBackward;
using iterator::dirEnd;
using iterator::dirForward;
using iterator::dirReleased;
using iterator::dirStart;

// Drops one reference on a memory table, at most once.
class memdbReleaser final : public util::Releaser {
 public:
  explicit memdbReleaser(memDB* m) : m_(m) {}
  ~memdbReleaser() override { Release(); }
  void Release() override {
    if (m_) {
      memDB* m = m_;
      m_ = nullptr;
      m->decref();
    }
  }

 private:
  memDB* m_;
};

// The releaser of a raw iterator: releases its version, then its hold on the core, at most
// once. The merged iterator releases (and destroys) its inputs before its releaser runs, so
// nothing of the iterator touches the core once the hold is gone. The hold keeps the core (the
// comparer, the session with its versions and caches, the memory tables' pool) alive for a raw
// iterator that is used or released after Close and after the last handle, as a dbIter keeps
// it.
class rawIterReleaser final : public util::Releaser {
 public:
  rawIterReleaser(std::shared_ptr<dbCore> db, version* v)
      : db_(std::move(db)), version_(newVersionReleaser(v)) {}
  void Release() override {
    if (version_) {
      version_->Release();
      version_.reset();
    }
    db_.reset();
  }

 private:
  std::shared_ptr<dbCore> db_;
  std::unique_ptr<util::Releaser> version_;
};

// The current user key of a dbIter: owned bytes that keep their room from key to key, so that
// setting a key of a size seen before is one copy, without the general string machinery.
class keyBuffer {
 public:
  void assign(std::string_view k) {
    if (k.size() > cap_) {
      cap_ = std::max(k.size(), 2 * cap_);
      buf_ = std::make_unique<char[]>(cap_);
    }
    if (!k.empty()) std::memcpy(buf_.get(), k.data(), k.size());
    len_ = k.size();
  }
  void clear() {
    buf_.reset();
    cap_ = len_ = 0;
  }
  // Never a null view: the empty key is a key, not an absent one.
  std::string_view view() const { return std::string_view(buf_ ? buf_.get() : "", len_); }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
};

class dbIter final : public iterator::Iterator {
 public:
  dbIter(std::shared_ptr<dbCore> db, iterator::IteratorPtr raw, const iComparer* icmp, uint64_t seq,
         bool strict)
      : db_(std::move(db)),
        icmp_(icmp),
        bytewise_(icmp->ucmp == comparer::DefaultComparer()),
        iter_(std::move(raw)),
        seq_(seq),
        strict_(strict) {}
  ~dbIter() override { Release(); }

  bool First() override {
    if (!usable()) return false;
    if (iter_->First()) {
      dir_ = dirStart;
      return next();
    }
    dir_ = dirEnd;
    iterErr();
    return false;
  }

  bool Last() override {
    if (!usable()) return false;
    if (iter_->Last()) return prev();
    dir_ = dirStart;
    iterErr();
    return false;
  }

  bool Seek(std::string_view key) override {
    if (!usable()) return false;
    ikey_.clear();
    appendIkey(&ikey_, key, seq_, kTypeSeek);
    if (iter_->Seek(ikey_)) {
      dir_ = dirStart;
      return next();
    }
    dir_ = dirEnd;
    iterErr();
    return false;
  }

  bool Next() override {
    if (dir_ == dirEnd || err_) return false;
    if (!usable()) return false;
    // From dirBackward the raw iterator stands before the current key's records: step onto
    // them, then once more so that next() starts past the newest one.
    if (!iter_->Next() || (dir_ == dirBackward && !iter_->Next())) {
      dir_ = dirEnd;
      iterErr();
      return false;
    }
    return next();
  }

  bool Prev() override {
    if (dir_ == dirStart || err_) return false;
    if (!usable()) return false;
    switch (dir_) {
      case dirEnd:
        return Last();
      case dirForward: {
        // Leave the current key's records: walk back to the first record of a smaller key.
        bool found = false;
        while (iter_->Prev()) {
          parsedIkey p = parseIkey(iter_->Key());
          if (!p.err) {
            if (uCompare(p.ukey, key_.view()) < 0) {
              found = true;
              break;
            }
          } else if (strict_) {
            setErr(p.err);
            return false;
          }
        }
        if (!found) {
          dir_ = dirStart;
          iterErr();
          return false;
        }
        break;
      }
      default:
        break;
    }
    return prev();
  }

  bool Valid() const override { return !err_ && (dir_ == dirBackward || dir_ == dirForward); }
  std::string_view Key() const override { return Valid() ? key_.view() : std::string_view(); }
  std::string_view Value() const override {
    if (!Valid()) return std::string_view();
    return dir_ == dirForward ? iter_->Value() : std::string_view(value_);
  }
  Error GetError() const override { return err_; }

  void Release() override {
    if (dir_ == dirReleased) return;
    if (releaser_) {
      releaser_->Release();
      releaser_.reset();
    }
    dir_ = dirReleased;
    key_.clear();
    value_.clear();
    if (iter_) {
      iter_->Release();  // drops the memory-table references and the version
      iter_.reset();
    }
    db_->reads().addIters(-1);
    db_.reset();
  }

  void SetReleaser(std::unique_ptr<util::Releaser> r) override {
    if (dir_ == dirReleased) util::Fatal(errors::ErrReleased().Text());
    if (releaser_ && r) util::Fatal(errors::ErrHasReleaser().Text());
    releaser_ = std::move(r);
  }

 private:
  // False (recording ErrIterReleased) on a released iterator, and false with a sticky error.
  bool usable() {
    if (dir_ == dirReleased) {
      err_ = ErrIterReleased();
      return false;
    }
    return !err_;
  }

  void setErr(const Error& e) {
    err_ = e;
    key_.clear();
    value_.clear();
  }

  void iterErr() {
    if (Error e = iter_->GetError()) setErr(e);
  }

  // The user comparer's order of a and b; inline for the bytewise order of the tool's
  // databases, so that the walk pays no call per record for it.
  int uCompare(std::string_view a, std::string_view b) const {
    return bytewise_ ? comparer::CompareBytewise(a, b) : icmp_->uCompare(a, b);
  }

  // Forward scan from the raw iterator's position to the next visible value of a key above the
  // current one (any key from dirStart). Per record: the split of the internal key, the
  // sequence check and, for a visible record, one comparison with the current key. The current
  // key is copied (into a buffer that keeps its room): the raw iterator's views last only until
  // its next move, and the records after it must be compared with it.
  bool next() {
    std::string_view ukey;
    uint64_t seq;
    kType kt;
    for (;;) {
      if (splitIkey(iter_->Key(), &ukey, &seq, &kt)) {
        if (seq <= seq_) {
          if (kt == kTypeDeletion) {
            // The key is deleted as of seq_: its older records are hidden.
            key_.assign(ukey);
            dir_ = dirForward;
          } else if (dir_ == dirStart || uCompare(ukey, key_.view()) > 0) {
            // The raw iterator stays on this record until the next move, so the value is
            // served from it (see Value) instead of being copied: a value may be huge.
            key_.assign(ukey);
            dir_ = dirForward;
            return true;
          }
        }
      } else if (strict_) {
        setErr(parseIkey(iter_->Key()).err);
        return false;
      }
      if (!iter_->Next()) {
        dir_ = dirEnd;
        iterErr();
        return false;
      }
    }
  }

  // Backward scan from the raw iterator's position: ends on the newest visible value of the
  // largest key below the records passed, leaving the raw iterator just before that key.
  bool prev() {
    dir_ = dirBackward;
    bool deleted = true;
    if (iter_->Valid()) {
      for (;;) {
        parsedIkey p = parseIkey(iter_->Key());
        if (!p.err) {
          if (p.seq <= seq_) {
            if (!deleted && uCompare(p.ukey, key_.view()) < 0) return true;
            deleted = p.kt == kTypeDeletion;
            if (!deleted) {
              key_.assign(p.ukey);
              value_.assign(iter_->Value());
            }
          }
        } else if (strict_) {
          setErr(p.err);
          return false;
        }
        if (!iter_->Prev()) break;
      }
    }
    // The raw iterator ran out. If it stopped on an error, the value in hand may be an older
    // record of a key whose newer records were never seen: report the error, not the value.
    if (Error e = iter_->GetError()) {
      dir_ = dirStart;
      setErr(e);
      return false;
    }
    if (deleted) {
      dir_ = dirStart;
      return false;
    }
    return true;
  }

  std::shared_ptr<dbCore> db_;  // absent once released
  const iComparer* icmp_;
  const bool bytewise_;  // the user comparer is the default bytewise one
  iterator::IteratorPtr iter_;
  uint64_t seq_;
  bool strict_;
  int dir_ = dirStart;
  keyBuffer key_;
  std::string value_;  // the value when moving backward; forward, the raw iterator's is used
  std::string ikey_;   // scratch for Seek
  Error err_;
  std::unique_ptr<util::Releaser> releaser_;
};

}  // namespace

iterator::IteratorPtr newDBIter(std::shared_ptr<dbCore> db, iterator::IteratorPtr raw,
                                const iComparer* icmp, uint64_t seq, bool strict) {
  db->reads().addIters(1);
  return std::make_unique<dbIter>(std::move(db), std::move(raw), icmp, seq, strict);
}

// The fewest table sources (level-0 tables and non-empty deeper levels) of a merge whose table
// scans make their next blocks ahead on other threads.
constexpr size_t kScanAheadSources = 3;

iterator::IteratorPtr reader::newRawIterator(const util::Range* islice,
                                             const opt::ReadOptions* ro) {
  auto [em, fm] = db_.mems().getMems();
  version* v = db_.sess()->version();
  if (v == nullptr) {
    // Closed since the caller checked.
    em->decref();
    if (fm) fm->decref();
    return iterator::NewEmptyIterator(ErrClosed());
  }
  std::vector<iterator::IteratorPtr> its;
  std::optional<util::Range> slice;
  if (islice) slice = *islice;
  its.push_back(em->mdb->NewIterator(slice));
  its.back()->SetReleaser(std::make_unique<memdbReleaser>(em));
  if (fm) {
    its.push_back(fm->mdb->NewIterator(slice));
    its.back()->SetReleaser(std::make_unique<memdbReleaser>(fm));
  }
  // The tables' scans have their next blocks made on other threads only when the merge has
  // several table sources: over one or two (a compacted database) a scan does little per block
  // besides making it, and blocks made on another core then cost it more than they save
  // (leveldb-bench readseq of 1M records after a full compaction: 7.6 M entries/s reading
  // alone, 6.9 with workers; over five sources 5.3 alone, 6.0 with workers).
  size_t sources = v->tables.empty() ? 0 : v->tables[0].size();
  for (size_t level = 1; level < v->tables.size(); level++) sources += !v->tables[level].empty();
  opt::ReadOptions alone;
  if (sources < kScanAheadSources && !opt::Or(ro).GetDontScanAhead()) {
    alone = opt::Or(ro);
    alone.DontScanAhead = true;
    ro = &alone;
  }
  for (auto& it : v->getIterators(islice, ro)) its.push_back(std::move(it));
  bool strict = opt::GetStrict(db_.sess()->o().get(), ro, opt::StrictReader);
  auto mi = iterator::NewMergedIterator(std::move(its), db_.icmp(), strict);
  mi->SetReleaser(std::make_unique<rawIterReleaser>(db_.shared_from_this(), v));
  return mi;
}

iterator::IteratorPtr reader::newIterator(uint64_t seq, const util::Range* slice,
                                          const opt::ReadOptions* ro) {
  // Bounds become internal keys that cover every record of the start key and none of the
  // limit key.
  util::Range islice;
  const util::Range* ip = nullptr;
  if (slice) {
    if (slice->Start)
      islice.Start = std::string(newIkey(*slice->Start, kMaxSequence, kTypeSeek).bytes());
    if (slice->Limit)
      islice.Limit = std::string(newIkey(*slice->Limit, kMaxSequence, kTypeSeek).bytes());
    ip = &islice;
  }
  auto raw = newRawIterator(ip, ro);
  bool strict = opt::GetStrict(db_.sess()->o().get(), ro, opt::StrictReader);
  return newDBIter(db_.shared_from_this(), std::move(raw), db_.icmp(), seq, strict);
}

namespace {

// The outcome of looking a key up in the memory tables.
enum class memFound { kNo, kValue, kDeleted };

memFound memGet(const iComparer& icmp, memDB* m, std::string_view ikey, std::string_view ukey,
                std::string* value) {
  memdb::FindResult r = m->mdb->Find(ikey);
  if (r.err) return memFound::kNo;
  parsedIkey p = parseIkey(r.key);
  if (p.err) util::Fatalf("leveldb: memdb: %s", p.err.Text().c_str());
  if (icmp.uCompare(p.ukey, ukey) != 0) return memFound::kNo;
  if (p.kt == kTypeDeletion) return memFound::kDeleted;
  if (value) value->assign(r.value);
  return memFound::kValue;
}

}  // namespace

// Looks key up as of seq: the memory tables first (effective, then frozen), then the version.
// value is null for `has`.
static Result<std::string> lookup(dbCore& db, std::string_view key, uint64_t seq,
                                  const opt::ReadOptions* ro, bool noValue) {
  iKey ikey = newIkey(key, seq, kTypeSeek);
  auto [em, fm] = db.mems().getMems();
  Result<std::string> res;
  memFound f = memGet(*db.icmp(), em, ikey.bytes(), key, noValue ? nullptr : &res.value);
  if (f == memFound::kNo && fm) {
    f = memGet(*db.icmp(), fm, ikey.bytes(), key, noValue ? nullptr : &res.value);
  }
  em->decref();
  if (fm) fm->decref();
  if (f == memFound::kValue) return res;
  if (f == memFound::kDeleted) return {std::string(), errors::ErrNotFound()};

  version* v = db.sess()->version();
  if (v == nullptr) return {std::string(), ErrClosed()};  // closed since the caller checked
  version::getResult g = v->get(ikey.bytes(), ro, noValue);
  v->release();
  if (g.tcomp) db.compactions().kickTable();
  return {std::move(g.value), g.err};
}

Result<std::string> reader::get(std::string_view key, uint64_t seq, const opt::ReadOptions* ro) {
  return lookup(db_, key, seq, ro, false);
}

Result<bool> reader::has(std::string_view key, uint64_t seq, const opt::ReadOptions* ro) {
  Result<std::string> r = lookup(db_, key, seq, ro, true);
  if (!r.err) return {true, {}};
  if (r.err == errors::ErrNotFound()) return {false, {}};
  return {false, r.err};
}

}  // namespace leveldb
