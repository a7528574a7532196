// The repair: salvage every readable entry, write it anew, switch to it, keep the old files.
//
// Invariants (the steps R1-R4 are in repair.h):
//   1. No file is ever created over an existing one: new numbers lie above every number in the
//      directory, in "lost" and the manifest's next file number, found while the lock is held;
//      links into "lost" fail rather than replace.
//   2. Until "CURRENT" is switched (R3) the old database is untouched: the new tables and
//      manifest are files no version names, which its next open removes as leftovers.
//   3. Every file that the switch makes unused has a name in "lost" before the switch.
//   4. The salvaged entries form one sorted run with the newest version of each user key, so
//      no older version can surface from anywhere; deletions with nothing older left to hide
//      are not needed and are not written.
//   5. Memory does not grow with the database: the entries are gathered in a buffer of bounded
//      size, which is sorted and written to a temporary table ("NNNNNN.tmp", under a new
//      number) whenever the next entry would overflow it; the new tables are the merge of the
//      temporary tables (merged in tiers, at most a merge width at once) and the last buffer.
//      The temporary tables are removed before R2. One that a crash leaves repeats entries of
//      the files read, lost's newer ones included: read again as one of the directory's own
//      files, those would raise the sequence number that lost's entries must pass, and drop
//      some of them. So the repair never reads ".tmp" files as sources; the next repair
//      removes them under the lock, and an open ignores them.
#include "leveldb/repair/repair.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/iterator/iterators.h"
#include "leveldb/journal/journal.h"
#include "leveldb/opt/options.h"
#include "leveldb/repair/run_buffer_internal.h"
#include "leveldb/repair/scan.h"
#include "leveldb/storage/io.h"
#include "leveldb/storage/storage.h"
#include "leveldb/table/reader.h"
#include "leveldb/table/writer.h"
#include "leveldb/util/format.h"

namespace leveldb::repair {

namespace {

// The table size at which the repair starts a new table.
constexpr int64_t kTableBytes = opt::DefaultCompactionTableSize;
// The block size of the temporary runs: a run is only read from start to end, and larger
// blocks keep its index, which a reader holds whole, small.
constexpr int kRunBlockBytes = 64 << 10;

// A journal read through the file system in pieces rather than whole.
class fileStream final : public storage::ByteReader {
 public:
  explicit fileStream(storage::FsFile* f) : f_(f) {}
  Result<size_t> Read(char* dst, size_t n) override { return f_->Read(dst, n); }

 private:
  storage::FsFile* f_;
};

// A sorted run written to a temporary table; its level is the number of merges that made it.
struct spilledRun {
  storage::FilePtr file;
  int64_t size = 0;
  int level = 0;
};

struct repairer {
  std::shared_ptr<storage::Fs> fs;
  std::string dir;
  RepairResult& res;
  size_t budget;
  size_t mergeWidth;
  ProgressFn progress;
  iComparer icmp{comparer::DefaultComparer()};
  storage::StoragePtr st{};
  opt::Options o{};           // of the tables written: the internal-key comparer
  opt::Options runOptions{};  // of the temporary runs: larger blocks, for a small index

  runBuffer buffer{&icmp, budget};
  std::vector<spilledRun> runs{};         // the temporary tables, in the order written
  std::vector<storage::FilePtr> temps{};  // the temporary tables not yet removed
  Error spillErr{};                       // the first failure of a spill, which stops the reads
  uint64_t maxSeq = 0;  // over the directory's files, and the manifest's last sequence number
  uint64_t maxKeptSeq = 0;
  uint64_t nextNum = 1;      // above every number seen
  bool fromLost = false;     // the entries read now come from lost
  uint64_t filesDone = 0;    // bytes of the files read to their end
  uint64_t bytesShown = 0;   // the bytes last reported, which never go down
  uint64_t recordsRead = 0;  // entries and journal records read so far
  uint64_t written = 0;      // entries written to runs and tables, for the reports meanwhile

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Reports the files read and `at` bytes of the one being read.
  void report(uint64_t at) {
    if (!progress) return;
    bytesShown = std::max(bytesShown, filesDone + at);
    progress(bytesShown, recordsRead);
  }
  // A file of `size` bytes is read to its end.
  void fileDone(uint64_t size) {
    filesDone += size;
    report(0);
  }
  // One more entry written: now and then the same figures again, so that the elapsed time of a
  // progress line goes on while runs are merged and tables written.
  void wrote() {
    if (progress && ++written % 4096 == 0) progress(bytesShown, recordsRead);
  }

  void found(const std::string& file, const std::vector<finding>& fs) {
    for (const finding& f : fs) res.found.push_back({file, f.offset, f.what});
  }
  void found(const std::string& file, std::string what) {
    res.found.push_back({file, std::nullopt, std::move(what)});
  }

  // Takes one salvaged entry into the buffer, spilling the buffer first when it is full. From
  // lost only what is newer than everything else: an older entry there may be a version that a
  // later deletion, since compacted away, had hidden. The directory's own files are all read
  // before lost's, so maxSeq is final by then.
  void salvage(std::string_view ikey, std::string_view value) {
    if (spillErr) return;
    if (fromLost) {
      if (iKey::parseNumOf(ikey).first <= maxSeq) return;
      res.lostEntries++;
    }
    if (!buffer.fits(ikey.size() + value.size())) {
      spillErr = spill();
      if (spillErr) return;
    }
    buffer.add(ikey, value);
  }

  // Writes the buffer, sorted, to a new temporary run and empties it. Runs are merged in tiers:
  // mergeWidth runs of one level become one run of the next, so that no merge reads more than
  // mergeWidth runs and each entry is rewritten only about log(runs) / log(mergeWidth) times.
  Error spill() {
    buffer.sortNewest();
    iterator::IteratorPtr it = iterator::NewArrayIterator(&buffer);
    Error err = writeRun(it.get(), 0);
    it->Release();
    if (err) return err;
    res.runsSpilled++;
    buffer.clear();
    for (int level = 0;; level++) {
      std::vector<spilledRun> inputs, rest;
      for (spilledRun& r : runs) (r.level == level ? inputs : rest).push_back(std::move(r));
      runs = std::move(rest);
      if (inputs.size() < mergeWidth) {
        runs.insert(runs.end(), inputs.begin(), inputs.end());
        return Error();
      }
      if (Error e = mergeRuns(inputs, level + 1)) return e;
    }
  }

  // Writes the newest version of each user key of `it` (deletions included: they hide older
  // versions in other runs) to a new temporary table, a run. The table is not synced: it only
  // matters to this repair, and one that a crash leaves is never read (invariant 5).
  Error writeRun(iterator::Iterator* it, int level) {
    storage::FilePtr f = st->GetFile(nextNum++, storage::FileType::kTemp);
    auto [w, cerr] = f->Create();
    if (cerr) return cerr;
    temps.push_back(f);
    table::Writer tw(w.get(), &runOptions);
    Error err;
    std::string lastUkey;
    bool have = false;
    for (bool more = it->First(); more && !err; more = it->Next()) {
      const std::string_view ukey = iKey::ukeyOf(it->Key());
      if (have && icmp.uCompare(ukey, lastUkey) == 0) continue;
      have = true;
      lastUkey.assign(ukey);
      err = tw.Append(it->Key(), it->Value());
      wrote();
    }
    if (!err) err = it->GetError();
    if (!err) err = tw.Close();
    const Error closeErr = w->Close();
    if (!err) err = closeErr;
    if (err) return err;
    runs.push_back({f, tw.BytesLen(), level});
    return Error();
  }

  // The merge of the runs `rs` and, with `withBuffer`, of the sorted buffer; the readers it
  // opens go into *readers, to be released after the iterator (also on an error).
  Result<std::unique_ptr<iterator::MergedIterator>> openRuns(
      const std::vector<spilledRun>& rs, bool withBuffer,
      std::vector<std::shared_ptr<table::Reader>>* readers) {
    std::vector<iterator::IteratorPtr> inputs;
    for (const spilledRun& run : rs) {
      auto [r, oerr] = run.file->Open();
      if (oerr) return {nullptr, oerr};
      auto [tr, rerr] = table::NewReader(table::NewStorageReaderAt(std::move(r)), run.size,
                                         run.file->Info(), std::nullopt, nullptr, &runOptions);
      if (rerr) return {nullptr, rerr};
      inputs.push_back(tr->NewIterator(nullptr, nullptr));
      readers->push_back(std::move(tr));
    }
    if (withBuffer) inputs.push_back(iterator::NewArrayIterator(&buffer));
    return {iterator::NewMergedIterator(std::move(inputs), &icmp, /*strict=*/true), Error()};
  }
  static void release(std::vector<std::shared_ptr<table::Reader>>& readers) {
    for (const auto& r : readers) r->Release();
  }

  // Merges the runs `inputs` (taken out of runs) into one run of the given level. Each run that
  // a merge reads holds a data block and its index in memory, so that a merge never reads more
  // than mergeWidth of them at once, whatever the number of runs a large database gives.
  Error mergeRuns(const std::vector<spilledRun>& inputs, int level) {
    std::vector<std::shared_ptr<table::Reader>> readers;
    auto [it, err] = openRuns(inputs, /*withBuffer=*/false, &readers);
    if (!err) err = writeRun(it.get(), level);
    if (it) it->Release();
    release(readers);
    if (err) return err;
    res.runMerges++;
    for (const spilledRun& run : inputs) {
      if (Error e = run.file->Remove()) return e;
      std::erase(temps, run.file);
    }
    return Error();
  }

  // Removes the temporary tables (after the merge, or after a failure).
  void removeTemps() {
    for (const storage::FilePtr& f : temps) (void)f->Remove();
    temps.clear();
  }

  // Reads one table; `name` is how reports name it.
  void readTable(const std::string& p, const std::string& name, uint64_t& seq) {
    auto [data, err] = readFile(*fs, p);
    if (err) {
      found(name, "unreadable: " + err.Text());
      res.badTables++;
      return;
    }
    res.tablesRead++;
    tableScan ts = scanTable(
        data, icmp,
        [&](std::string_view k, std::string_view v) {
          recordsRead++;
          salvage(k, v);
        },
        [&](uint64_t at) { report(at); });
    fileDone(data.size());
    found(name, ts.problems);
    res.entries += ts.entries;
    res.badBlocks += ts.badBlocks;
    if (ts.unreadable) {
      res.badTables++;
      found(name, "nothing could be read");
    } else if (ts.badBlocks > 0) {
      found(name,
            util::Sprintf("%d of %d data blocks skipped as damaged", ts.badBlocks, ts.blocks));
    }
    seq = std::max(seq, ts.maxSeq);
  }

  void readJournal(const std::string& p, const std::string& name, uint64_t& seq) {
    auto [f, err] = fs->Open(p, storage::OpenMode::kRead);
    auto [size, serr] = err ? Result<int64_t>{0, err} : f->Seek(0, SEEK_END);
    if (!serr) serr = f->Seek(0, SEEK_SET).err;
    if (serr) {
      found(name, "unreadable: " + serr.Text());
      return;
    }
    res.journalsRead++;
    fileStream src(f.get());
    std::string ik;
    journalScan js = scanJournal(
        src, static_cast<uint64_t>(size),
        [&](uint64_t s, kType kt, std::string_view k, std::string_view v) {
          recordsRead++;
          ik.clear();
          appendIkey(&ik, k, s, kt);
          salvage(ik, v);
        },
        [&](uint64_t at) { report(at); });
    (void)f->Close();
    fileDone(static_cast<uint64_t>(size));
    found(name, js.problems);
    res.entries += js.records;
    res.skippedBatches += js.skippedBatches;
    res.skippedBytes += js.skippedBytes;
    seq = std::max(seq, js.maxSeq);
  }

  Error run();
  Error writeTables(std::vector<atRecord>* added);
  Error keepReplaced(const dirFiles& d, const dirFiles& lost);
};

// The new tables: the merge of the temporary tables and the buffer, keeping the newest version
// of every user key (see invariant 4), cut at the usual table size.
Error repairer::writeTables(std::vector<atRecord>* added) {
  // The last merge reads the buffer and at most mergeWidth - 1 runs: the smallest runs are
  // merged first until no more are left.
  while (runs.size() + 1 > mergeWidth) {
    std::sort(runs.begin(), runs.end(),
              [](const spilledRun& a, const spilledRun& b) { return a.size < b.size; });
    const size_t k = std::min(mergeWidth, runs.size() + 2 - mergeWidth);
    std::vector<spilledRun> inputs(runs.begin(), runs.begin() + static_cast<ptrdiff_t>(k));
    runs.erase(runs.begin(), runs.begin() + static_cast<ptrdiff_t>(k));
    int level = 0;
    for (const spilledRun& r : inputs) level = std::max(level, r.level + 1);
    if (Error e = mergeRuns(inputs, level)) return e;
  }
  buffer.sortNewest();
  std::vector<std::shared_ptr<table::Reader>> readers;
  auto [it, oerr] = openRuns(runs, /*withBuffer=*/true, &readers);
  if (oerr) {
    release(readers);
    return oerr;
  }

  const int level = opt::DefaultNumLevel - 1;
  // The table being written.
  storage::WriterPtr w;
  std::optional<table::Writer> tw;
  uint64_t num = 0;
  std::string first, last;
  auto finish = [&]() -> Error {
    Error err = tw->Close();
    if (!err) err = w->Sync();
    const Error closeErr = w->Close();
    if (!err) err = closeErr;
    if (err) return err;
    added->push_back(
        atRecord{level, num, static_cast<uint64_t>(tw->BytesLen()), iKey(first), iKey(last)});
    res.tablesWritten++;
    tw.reset();
    w.reset();
    return Error();
  };

  Error err;
  std::string lastUkey;
  bool have = false;
  for (bool more = it->First(); more && !err; more = it->Next()) {
    // Internal-key order puts the newest version of a user key first.
    const std::string_view ikey = it->Key();
    const std::string_view ukey = iKey::ukeyOf(ikey);
    if (have && icmp.uCompare(ukey, lastUkey) == 0) continue;
    have = true;
    lastUkey.assign(ukey);
    if (iKey::parseNumOf(ikey).second == kTypeDeletion) continue;
    if (!tw) {
      num = nextNum++;
      auto [nw, cerr] = st->GetFile(num, storage::FileType::kTable)->Create();
      if (cerr) {
        err = cerr;
        break;
      }
      w = std::move(nw);
      tw.emplace(w.get(), &o);
      first.assign(ikey);
    }
    err = tw->Append(ikey, it->Value());
    last.assign(ikey);
    res.records++;
    wrote();
    if (!err && tw->BytesLen() >= kTableBytes) err = finish();
  }
  if (!err) err = it->GetError();
  if (!err && tw) err = finish();
  it->Release();
  release(readers);
  return err;
}

// R2: a second name in lost for every file that the switch replaces.
Error repairer::keepReplaced(const dirFiles& d, const dirFiles& lost) {
  const std::string lostDir = path(kLostDir);
  if (Error e = fs->MkdirAll(lostDir)) return e;
  std::set<std::string> taken(lost.names.begin(), lost.names.end());
  std::vector<std::string> replaced;
  if (d.hasCurrent) replaced.push_back("CURRENT");
  for (const auto& [type, byNum] : d.byType) {
    if (type == storage::FileType::kTemp) continue;
    for (const auto& [num, name] : byNum) replaced.push_back(name);
  }
  for (const std::string& name : replaced) {
    std::string to = name;
    for (int k = 1; taken.count(to); k++) to = name + "." + std::to_string(k);
    if (Error e = fs->Link(path(name), lostDir + "/" + to)) return e;
    taken.insert(to);
    res.filesKept++;
  }
  if (Error e = fs->SyncDir(lostDir)) return e;
  return fs->SyncDir(dir);
}

Error repairer::run() {
  auto [before, lerr] = listDir(*fs, dir);
  if (lerr) return lerr;
  auto [lostBefore, llerr] = listDir(*fs, path(kLostDir));
  auto has = [](const dirFiles& d, storage::FileType t) {
    auto it = d.byType.find(t);
    return it != d.byType.end() && !it->second.empty();
  };
  using storage::FileType;
  const bool any =
      before.hasCurrent || has(before, FileType::kManifest) || has(before, FileType::kTable) ||
      has(before, FileType::kJournal) ||
      (!llerr && (has(lostBefore, FileType::kTable) || has(lostBefore, FileType::kJournal)));
  if (!any) return errors::New("no database files in " + dir);

  // The lock first: from here on no other opener changes the directory.
  auto [s, serr] = storage::OpenFs(dir, fs);
  if (serr) return serr;
  st = std::move(s);
  st->Log("repair@start");

  auto [d, derr] = listDir(*fs, dir);
  if (derr) return derr;
  auto [lost, lostErr] = listDir(*fs, path(kLostDir));
  if (lostErr && !storage::IsNotExist(lostErr)) return lostErr;
  for (const dirFiles* x : {&d, &lost}) {
    for (const auto& [type, byNum] : x->byType) {
      if (!byNum.empty()) nextNum = std::max(nextNum, byNum.rbegin()->first + 1);
    }
  }

  // The manifest, for its numbers only: the tables are found by reading them all.
  if (d.hasCurrent) {
    auto [cur, cerr] = readFile(*fs, path("CURRENT"));
    auto fi = !cerr && !cur.empty() && cur.back() == '\n'
                  ? storage::ParseFileName(std::string_view(cur).substr(0, cur.size() - 1))
                  : std::nullopt;
    if (!cerr) fileDone(cur.size());
    if (!fi || fi->type != FileType::kManifest) {
      found("CURRENT", cerr ? "unreadable: " + cerr.Text() : "does not name a manifest");
    } else if (auto [data, merr] = readFile(*fs, path(fi->String())); merr) {
      found(fi->String(), "unreadable: " + merr.Text());
    } else {
      storage::StringReader src(data);
      manifestState ms = replayManifest(src, data.size(), 64);
      fileDone(data.size());
      found(fi->String(), ms.problems);
      res.skippedBytes += ms.droppedBytes;
      if (ms.acc.has(tagSeqNum) && ms.acc.seqNum <= kMaxSequence) maxSeq = ms.acc.seqNum;
      if (ms.acc.has(tagNextFileNum)) nextNum = std::max(nextNum, ms.acc.nextFileNum);
    }
  } else {
    found("CURRENT", "missing");
  }

  // The temporary tables of an earlier repair cut short (invariant 5): never read, only
  // removed. Their numbers stay below nextNum all the same.
  for (const auto& [num, name] : d.byType[FileType::kTemp]) {
    if (Error e = fs->Remove(path(name))) return e;
    st->Log("repair@remove " + name);
  }

  // A failed spill ends the reading at the file where it happened.
  for (const auto& [num, name] : d.byType[FileType::kTable]) {
    readTable(path(name), name, maxSeq);
    if (spillErr) return spillErr;
  }
  for (const auto& [num, name] : d.byType[FileType::kJournal]) {
    readJournal(path(name), name, maxSeq);
    if (spillErr) return spillErr;
  }
  // From lost only what is newer than everything else (see salvage).
  fromLost = true;
  const std::string lostPrefix = std::string(kLostDir) + "/";
  for (const auto& [num, name] : lost.byType[FileType::kTable]) {
    readTable(path(lostPrefix + name), lostPrefix + name, maxKeptSeq);
    if (spillErr) return spillErr;
  }
  for (const auto& [num, name] : lost.byType[FileType::kJournal]) {
    readJournal(path(lostPrefix + name), lostPrefix + name, maxKeptSeq);
    if (spillErr) return spillErr;
  }
  const uint64_t lastSeq = std::max(maxSeq, maxKeptSeq);

  // R1: the new tables and manifest, synced, under new numbers; the temporary tables are not
  // needed after the merge.
  std::vector<atRecord> added;
  if (Error e = writeTables(&added)) return e;
  removeTemps();
  const uint64_t manifestNum = nextNum++;
  const uint64_t journalNum = nextNum++;
  sessionRecord rec(opt::DefaultNumLevel);
  rec.setComparer(icmp.uName());
  rec.setJournalNum(journalNum);
  rec.setNextFileNum(nextNum);
  rec.setSeqNum(lastSeq);
  for (const atRecord& a : added) rec.addTable(a.level, a.num, a.size, a.imin, a.imax);
  storage::FilePtr mf = st->GetFile(manifestNum, FileType::kManifest);
  {
    auto [w, cerr] = mf->Create();
    if (cerr) return cerr;
    journal::Writer jw(w.get());
    std::string enc;
    rec.encodeTo(&enc);
    Error err = jw.WriteRecord(enc);
    if (!err) err = jw.Close();
    if (!err) err = w->Sync();
    const Error closeErr = w->Close();
    if (!err) err = closeErr;
    if (err) return err;
  }
  res.manifest = mf->Info().String();
  {
    // The journal the manifest names exists, empty, as after any open: the database then looks
    // as the engine leaves it, and a verify finds the journal it expects.
    auto [w, cerr] = st->GetFile(journalNum, FileType::kJournal)->Create();
    if (cerr) return cerr;
    Error err = w->Sync();
    const Error closeErr = w->Close();
    if (!err) err = closeErr;
    if (err) return err;
  }

  // R2, R3, R4.
  if (Error e = keepReplaced(d, lost)) return e;
  if (Error e = st->SetManifest(*mf); e && !storage::IsNotDurable(e)) return e;
  for (const auto& [type, byNum] : d.byType) {
    if (type == FileType::kTemp) continue;
    for (const auto& [num, name] : byNum) {
      if (Error e = fs->Remove(path(name))) return e;
    }
  }
  if (Error e = fs->SyncDir(dir)) return e;
  st->Log(util::Sprintf("repair@done tables T·%" PRIu64 " records N·%" PRIu64 " kept K·%" PRIu64,
                        res.tablesWritten, res.records, res.filesKept));
  return Error();
}

}  // namespace

Result<RepairResult> Repair(std::shared_ptr<storage::Fs> fs, const std::string& dir,
                            const RepairOptions& o) {
  RepairResult res;
  repairer r{std::move(fs),
             dir,
             res,
             std::max<size_t>(o.MemoryBudget, 1),
             std::max<size_t>(o.MergeWidth, 2),
             o.Progress};
  r.o.Comparer =
      std::shared_ptr<const comparer::Comparer>(&r.icmp, [](const comparer::Comparer*) {});
  r.runOptions = r.o;
  r.runOptions.BlockSize = kRunBlockBytes;
  Error err = r.run();
  r.removeTemps();
  if (r.st) {
    const Error cerr = r.st->Close();
    if (!err) err = cerr;
  }
  return {std::move(res), err};
}

}  // namespace leveldb::repair
