// leveldb-dump db DIR: what an open of the database directory would start from, without
// opening anything for writing: the manifest that "CURRENT" names, the state its records
// replay to per level (file number, size, key bounds), the journals an open would replay, the
// tables the manifest lists that are missing, and the files that no version references (which
// an open's janitor would remove).
#include <cinttypes>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dump.h"
#include "dump_io.h"
#include "leveldb/db/journals.h"
#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_record.h"

namespace leveldb::dump {
namespace {

// Counts the drops without printing them, unlike PrintDrops, so damaged chunks show up here as a
// number in the summary line and in the exit status.
struct countDrops final : journal::Dropper {
  int count = 0;
  void Drop(const Error&) override { count++; }
};

// Reads in pieces of 64 KiB up to the end of the file. On failure the text is empty, even if
// earlier reads succeeded.
Result<std::string> readAll(storage::Fs& fs, const std::string& path) {
  auto [f, err] = fs.Open(path, storage::OpenMode::kRead);
  if (err) return {std::string(), err};
  std::string out;
  char buf[1 << 16];
  for (;;) {
    auto [n, rerr] = f->Read(buf, sizeof buf);
    // Appended before rerr is examined, so bytes delivered by the same call that reports the end
    // of the file are kept.
    out.append(buf, n);
    if (rerr == storage::ErrEOF()) break;
    if (rerr) {
      (void)f->Close();
      return {std::string(), rerr};
    }
    // A read that gives neither bytes nor an error also ends the loop, which could otherwise spin
    // forever.
    if (n == 0) break;
  }
  (void)f->Close();
  return {out, Error()};
}

// The size is the offset reached by seeking to the end. A file that cannot be opened or sought
// gives -1, which run prints unchanged as "-1 bytes".
int64_t fileSize(storage::Fs& fs, const std::string& path) {
  auto [f, err] = fs.Open(path, storage::OpenMode::kRead);
  if (err) return -1;
  auto [n, serr] = f->Seek(0, SEEK_END);
  (void)f->Close();
  return serr ? -1 : n;
}

// Quotes the readable form of an internal key, for example "key0000,v1", whereas the manifest
// subcommand quotes the raw bytes.
std::string keyText(const iKey& k) { return util::Quote(k.String()); }

// Lists the directory, follows CURRENT to the manifest, replays it, then compares the result with
// the listing. Failing to list the directory, read CURRENT or open the manifest returns 1 at once,
// as there is nothing to replay. Later problems just set status to 1, so the rest of the report
// still comes out.
int run(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: leveldb-dump db DIR\n");
    return 2;
  }
  const std::string& dir = args[0];
  std::shared_ptr<storage::Fs> fs = storage::SystemFs();
  auto [listing, lerr] = fs->List(dir);
  if (lerr) {
    std::fprintf(out, "error: %s\n", lerr.Text().c_str());
    return 1;
  }
  std::map<storage::FileType, std::map<uint64_t, std::string>> files;  // type -> num -> name
  for (const std::string& name : listing.names) {
    // Names that do not parse are left out, so they cannot appear among the unreferenced files
    // below. The inner map keeps the numbers in ascending order for the later loops.
    if (auto fi = storage::ParseFileName(name)) files[fi->type][fi->num] = name;
  }
  int status = 0;

  auto [current, cerr] = readAll(*fs, dir + "/CURRENT");
  if (cerr) {
    std::fprintf(out, "CURRENT: %s\n", cerr.Text().c_str());
    return 1;
  }
  // The final newline shows that the name was written completely: "MANIFEST-000004\n" passes and
  // loses its last byte below, while the same text without it is refused. The empty test has to
  // come first because back() needs at least one character.
  if (current.empty() || current.back() != '\n') {
    std::fprintf(out, "CURRENT: corrupted or incomplete (%s)\n", util::Quote(current).c_str());
    return 1;
  }
  current.pop_back();
  std::fprintf(out, "CURRENT: %s\n", current.c_str());
  auto mfi = storage::ParseFileName(current);
  if (!mfi || mfi->type != storage::FileType::kManifest) {
    std::fprintf(out, "error: CURRENT does not name a manifest\n");
    return 1;
  }

  // Replay the manifest.
  auto [mf, merr] = fs->Open(dir + "/" + current, storage::OpenMode::kRead);
  if (merr) {
    std::fprintf(out, "manifest: %s\n", merr.Text().c_str());
    return 1;
  }
  FsSource src(mf.get());
  countDrops drops;
  // Non-strict reading drops a damaged chunk, reports it to drops and goes on with what follows.
  journal::Reader jr(&src, &drops, /*strict=*/false, /*checksum=*/true);
  sessionRecord acc(kDumpLevels);
  std::map<int, std::map<uint64_t, atRecord>> levels;
  std::map<int, iKey> compPtrs;
  int records = 0, damaged = 0;
  for (;;) {
    auto [sr, nerr] = jr.Next();
    if (nerr == storage::ErrEOF()) break;
    // Other reader errors end the replay, but the state gathered up to that point is still
    // printed.
    if (nerr) {
      std::fprintf(out, "manifest: %s\n", nerr.Text().c_str());
      status = 1;
      break;
    }
    sessionRecord r(kDumpLevels);
    // An error here means the record as a whole is skipped, so none of its edits reach levels or
    // compPtrs.
    if (r.decode(sr)) {
      damaged++;
      continue;
    }
    records++;
    for (const auto& c : r.compPtrs) compPtrs[c.level] = c.ikey;
    // Deletions are applied before additions, so a table that one record both deletes and adds at
    // the same level stays listed. A later record wins over an earlier one.
    for (const auto& d : r.deletedTables) levels[d.level].erase(d.num);
    for (const auto& a : r.addedTables) levels[a.level][a.num] = a;
    // Tables and compaction pointers already live in the maps above. Emptying the lists before the
    // merge leaves acc to gather just the single-valued fields, such as the journal numbers.
    r.resetCompPtrs();
    r.resetAddedTables();
    r.resetDeletedTables();
    acc.merge(r);
  }
  (void)mf->Close();
  std::fprintf(out, "manifest %s: %d records, %d damaged records, %d damaged chunks\n",
               current.c_str(), records, damaged, drops.count);
  if (damaged || drops.count) status = 1;
  std::fprintf(out,
               "comparer %s; journal %" PRIu64 "; previous journal %" PRIu64 "; next file %" PRIu64
               "; last sequence %" PRIu64 "\n",
               acc.has(tagComparer) ? util::Quote(acc.comparer).c_str() : "(missing)",
               acc.journalNum, acc.prevJournalNum, acc.nextFileNum, acc.seqNum);
  for (const auto& [level, k] : compPtrs) {
    std::fprintf(out, "compaction pointer L%d %s\n", level, keyText(k).c_str());
  }

  std::set<uint64_t> listed;
  std::vector<uint64_t> missing;
  for (const auto& [level, tables] : levels) {
    // Erasing a level's last table leaves an empty map behind, which is not worth a line.
    if (tables.empty()) continue;
    uint64_t size = 0;
    for (const auto& [num, a] : tables) size += a.size;
    std::fprintf(out, "level %d: %zu tables, %" PRIu64 " bytes\n", level, tables.size(), size);
    for (const auto& [num, a] : tables) {
      listed.insert(num);
      // Presence is judged by file number in the directory listing; the table itself is not
      // opened, and its size comes from the manifest.
      bool present = files[storage::FileType::kTable].count(num) > 0;
      if (!present) missing.push_back(num);
      std::fprintf(out, "  @%" PRIu64 " %" PRIu64 " bytes %s .. %s%s\n", num, a.size,
                   keyText(a.imin).c_str(), keyText(a.imax).c_str(), present ? "" : " (MISSING)");
    }
  }
  if (!missing.empty()) status = 1;

  std::vector<uint64_t> present;
  for (const auto& [num, name] : files[storage::FileType::kJournal]) present.push_back(num);
  std::vector<uint64_t> replay = selectJournals(present, acc.journalNum, acc.prevJournalNum);
  std::fprintf(out, "journals an open would replay:%s\n", replay.empty() ? " none" : "");
  // Kept as a set as well, for the lookup of each journal file in the reference check below.
  std::set<uint64_t> replayed(replay.begin(), replay.end());
  for (uint64_t n : replay) {
    const std::string& name = files[storage::FileType::kJournal][n];
    std::fprintf(out, "  %s %" PRId64 " bytes\n", name.c_str(), fileSize(*fs, dir + "/" + name));
  }

  std::vector<std::string> unreferenced;
  for (const auto& [type, byNum] : files) {
    for (const auto& [num, name] : byNum) {
      // Stays true for file types that the switch does not name, so those are not reported.
      // Unreferenced files also leave status alone, whereas missing tables set it to 1.
      bool ref = true;
      switch (type) {
        case storage::FileType::kManifest:
          // One manifest counts as referenced: the one whose number CURRENT gives.
          ref = num == mfi->num;
          break;
        case storage::FileType::kJournal:
          ref = replayed.count(num) > 0;
          break;
        case storage::FileType::kTable:
          ref = listed.count(num) > 0;
          break;
        default:
          break;
      }
      if (!ref) unreferenced.push_back(name);
    }
  }
  std::fprintf(out, "files no version references:%s\n", unreferenced.empty() ? " none" : "");
  for (const std::string& n : unreferenced) std::fprintf(out, "  %s\n", n.c_str());
  return status;
}

Register reg("db", "DIR",
             "print the state an open of the database would start from: CURRENT, the tables "
             "per level, the journals to replay, unreferenced files (opens nothing for writing)",
             run);

}  // namespace
}  // namespace leveldb::dump
