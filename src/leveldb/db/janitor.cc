// The janitor: the check of the files a recovered version needs before anything is written
// (open step 2), and the removal of the files that no version needs (open step 4). See the top
// of open.cc for the order of open.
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

}  // namespace

Error dbCore::checkTables() {
  // The recovered version must agree with the directory before anything is written: a table
  // it lists or the journal it names being gone, or (after damage that a valid record
  // followed) a table it does not list below its next file number, means that records of the
  // manifest are lost, and removing what they named would lose data for good.
  const session::manifestLoss& loss = s_->recoverLoss();
  version* v = s_->version();
  std::map<uint64_t, bool> listed;
  for (const tFiles& tf : v->tables) {
    for (const tFilePtr& t : tf) listed[t->num()] = false;
  }
  v->release();

  auto [files, err] = s_->getFiles(storage::kTypeAll);
  if (err) return err;
  std::vector<storage::FileInfo> unlisted;  // below the recovered next file number
  std::vector<storage::FileInfo> newer;     // unlisted and newer than the named journal
  bool journalFound = false;
  for (const storage::FilePtr& f : files) {
    if (f->Type() == storage::FileType::kJournal && f->Num() == s_->journalNum()) {
      journalFound = true;
    }
    if (f->Type() != storage::FileType::kTable) continue;
    auto it = listed.find(f->Num());
    if (it != listed.end()) {
      it->second = true;
      continue;
    }
    if (f->Num() < loss.nextFileNum) unlisted.push_back(f->Info());
    if (f->Num() > s_->journalNum()) newer.push_back(f->Info());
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
  if (besideWriter_) {
    // A writer removes tables and journals only after a record that no longer names them: a
    // missing one means the manifest read is no longer the current picture.
    if (!missing.empty()) return Error::Make<errVanished>(missing.front().String());
    if (s_->journalNum() != 0 && !journalFound) {
      return Error::Make<errVanished>(
          storage::FileInfo{storage::FileType::kJournal, s_->journalNum()}.String());
    }
  }
  if (!missing.empty()) {
    if (loss.any) return s_->lossError("tables it lists are missing: " + names(missing));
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
  if (s_->journalNum() != 0 && !journalFound && (loss.any || !newer.empty())) {
    storage::FileInfo j{storage::FileType::kJournal, s_->journalNum()};
    logf("db@janitor journal missing @%llu", ull(j.num));
    std::string detail = "the journal it names is missing: " + j.String();
    if (!loss.any) detail += "; tables it does not list are newer: " + names(newer);
    return s_->lossError(detail);
  }
  if (loss.goodAfter && !unlisted.empty()) {
    // A table here may hold data that only a lost record named. Keep everything as it is, so
    // that every later open sees the same.
    for (const storage::FileInfo& fi : unlisted) {
      logf("db@janitor table not in manifest @%llu", ull(fi.num));
    }
    return s_->lossError("tables it does not list: " + names(unlisted));
  }
  return Error();
}

Error dbCore::checkAndCleanFiles() {
  version* v = s_->version();
  std::map<uint64_t, bool> tmap;
  for (const tFiles& tf : v->tables) {
    for (const tFilePtr& t : tf) tmap[t->num()] = false;
  }
  v->release();

  auto [files, err] = s_->getFiles(storage::kTypeAll);
  if (err) return err;

  uint64_t manifestNum = s_->manifestFile() ? s_->manifestFile()->Num() : 0;
  const uint64_t journalNum = mems_.oldestJournalNum();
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
#ifndef NDEBUG
    // Every numbered file kept lies below the next file number, so no new file can take its
    // number (the session raised it above every number on disk and in lost/ at open).
    const bool numbered = f->Type() == storage::FileType::kManifest ||
                          f->Type() == storage::FileType::kJournal ||
                          f->Type() == storage::FileType::kTable;
    if (keep && numbered && f->Num() >= s_->nextFileNum()) {
      util::Fatalf("BUG: %s-%llu is not below the next file number %llu",
                   storage::FileTypeString(f->Type()).c_str(), ull(f->Num()),
                   ull(s_->nextFileNum()));
    }
#endif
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

}  // namespace leveldb
