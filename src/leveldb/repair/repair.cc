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
#include "leveldb/repair/repair.h"

#include <algorithm>
#include <cinttypes>
#include <set>

#include "leveldb/comparer/comparer.h"
#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/opt/options.h"
#include "leveldb/repair/scan.h"
#include "leveldb/storage/io.h"
#include "leveldb/storage/storage.h"
#include "leveldb/table/writer.h"
#include "leveldb/util/format.h"

namespace leveldb::repair {

namespace {

// One salvaged entry: its internal key and value.
struct entry {
  std::string ikey;
  std::string value;
};

// The table size at which the repair starts a new table.
constexpr int64_t kTableBytes = opt::DefaultCompactionTableSize;

struct repairer {
  std::shared_ptr<storage::Fs> fs;
  std::string dir;
  RepairResult& res;
  iComparer icmp{comparer::DefaultComparer()};
  storage::StoragePtr st;

  std::vector<entry> main;  // from the directory's own files
  std::vector<entry> kept;  // from the files in lost
  uint64_t maxSeq = 0;      // over main, and the manifest's last sequence number
  uint64_t maxKeptSeq = 0;
  uint64_t nextNum = 1;  // above every number seen

  std::string path(const std::string& name) const { return dir + "/" + name; }

  void found(const std::string& file, const std::vector<finding>& fs) {
    for (const finding& f : fs) res.found.push_back({file, f.offset, f.what});
  }
  void found(const std::string& file, std::string what) {
    res.found.push_back({file, std::nullopt, std::move(what)});
  }

  // Reads one table into `into`; `name` is how reports name it.
  void readTable(const std::string& p, const std::string& name, std::vector<entry>& into,
                 uint64_t& seq) {
    auto [data, err] = readFile(*fs, p);
    if (err) {
      found(name, "unreadable: " + err.Text());
      res.badTables++;
      return;
    }
    res.tablesRead++;
    tableScan ts = scanTable(data, icmp, [&](std::string_view k, std::string_view v) {
      into.push_back({std::string(k), std::string(v)});
    });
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

  void readJournal(const std::string& p, const std::string& name, std::vector<entry>& into,
                   uint64_t& seq) {
    auto [data, err] = readFile(*fs, p);
    if (err) {
      found(name, "unreadable: " + err.Text());
      return;
    }
    res.journalsRead++;
    storage::StringReader src(data);
    journalScan js = scanJournal(src, data.size(),
                                 [&](uint64_t s, kType kt, std::string_view k, std::string_view v) {
                                   std::string ik;
                                   appendIkey(&ik, k, s, kt);
                                   into.push_back({std::move(ik), std::string(v)});
                                 });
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

// The sorted run of the newest version of every user key (see invariant 4).
std::vector<entry> newest(std::vector<entry> all, const iComparer& icmp) {
  std::sort(all.begin(), all.end(),
            [&](const entry& a, const entry& b) { return icmp.Compare(a.ikey, b.ikey) < 0; });
  std::vector<entry> out;
  std::string lastUkey;
  bool have = false;
  for (entry& e : all) {
    // Internal-key order puts the newest version of a user key first.
    const std::string_view ukey = iKey::ukeyOf(e.ikey);
    if (have && icmp.uCompare(ukey, lastUkey) == 0) continue;
    have = true;
    lastUkey.assign(ukey);
    if (iKey::parseNumOf(e.ikey).second == kTypeDeletion) continue;
    out.push_back(std::move(e));
  }
  return out;
}

Error repairer::writeTables(std::vector<atRecord>* added) {
  std::vector<entry> run = newest(std::move(main), icmp);
  res.records = run.size();
  opt::Options o;
  o.Comparer = std::shared_ptr<const comparer::Comparer>(&icmp, [](const comparer::Comparer*) {});
  const int level = opt::DefaultNumLevel - 1;
  size_t i = 0;
  while (i < run.size()) {
    const uint64_t num = nextNum++;
    storage::FilePtr f = st->GetFile(num, storage::FileType::kTable);
    auto [w, cerr] = f->Create();
    if (cerr) return cerr;
    table::Writer tw(w.get(), &o);
    const size_t first = i;
    Error err;
    for (; i < run.size() && !err; i++) {
      err = tw.Append(run[i].ikey, run[i].value);
      if (tw.BytesLen() >= kTableBytes) {
        i++;
        break;
      }
    }
    if (!err) err = tw.Close();
    if (!err) err = w->Sync();
    const Error closeErr = w->Close();
    if (!err) err = closeErr;
    if (err) return err;
    added->push_back(atRecord{level, num, static_cast<uint64_t>(tw.BytesLen()),
                              iKey(run[first].ikey), iKey(run[i - 1].ikey)});
    res.tablesWritten++;
  }
  return Error();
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
    if (!fi || fi->type != FileType::kManifest) {
      found("CURRENT", cerr ? "unreadable: " + cerr.Text() : "does not name a manifest");
    } else if (auto [data, merr] = readFile(*fs, path(fi->String())); merr) {
      found(fi->String(), "unreadable: " + merr.Text());
    } else {
      storage::StringReader src(data);
      manifestState ms = replayManifest(src, data.size(), 64);
      found(fi->String(), ms.problems);
      res.skippedBytes += ms.droppedBytes;
      if (ms.acc.has(tagSeqNum) && ms.acc.seqNum <= kMaxSequence) maxSeq = ms.acc.seqNum;
      if (ms.acc.has(tagNextFileNum)) nextNum = std::max(nextNum, ms.acc.nextFileNum);
    }
  } else {
    found("CURRENT", "missing");
  }

  for (const auto& [num, name] : d.byType[FileType::kTable])
    readTable(path(name), name, main, maxSeq);
  for (const auto& [num, name] : d.byType[FileType::kJournal]) {
    readJournal(path(name), name, main, maxSeq);
  }
  // From lost only what is newer than everything else: an older entry there may be a version
  // that a later deletion, since compacted away, had hidden.
  const std::string lostPrefix = std::string(kLostDir) + "/";
  for (const auto& [num, name] : lost.byType[FileType::kTable]) {
    readTable(path(lostPrefix + name), lostPrefix + name, kept, maxKeptSeq);
  }
  for (const auto& [num, name] : lost.byType[FileType::kJournal]) {
    readJournal(path(lostPrefix + name), lostPrefix + name, kept, maxKeptSeq);
  }
  for (entry& e : kept) {
    if (iKey::parseNumOf(e.ikey).first > maxSeq) {
      res.lostEntries++;
      main.push_back(std::move(e));
    }
  }
  const uint64_t lastSeq = std::max(maxSeq, maxKeptSeq);

  // R1: the new tables and manifest, synced, under new numbers.
  std::vector<atRecord> added;
  if (Error e = writeTables(&added)) return e;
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

Result<RepairResult> Repair(std::shared_ptr<storage::Fs> fs, const std::string& dir) {
  RepairResult res;
  repairer r{std::move(fs), dir, res};
  Error err = r.run();
  if (r.st) {
    const Error cerr = r.st->Close();
    if (!err) err = cerr;
  }
  return {std::move(res), err};
}

}  // namespace leveldb::repair
