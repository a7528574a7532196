// leveldb-dump manifest FILE: every record of a manifest decoded (comparer, journal and
// previous-journal numbers, next file number, last sequence, compaction pointers, deleted and
// added tables), each damaged chunk or record with its offset, and then the state that the
// good records replay to. Reading goes on past damage. Also registers the manifest record
// printer used by `leveldb-dump journal`.
#include <cinttypes>
#include <map>
#include <set>

#include "dump.h"
#include "dump_io.h"
#include "leveldb/errors/errors.h"
#include "leveldb/journal/journal.h"
#include "leveldb/storage/fs.h"
#include "leveldb/util/format.h"
#include "leveldb/version/session_record.h"

namespace leveldb::dump {
namespace {

// Quotes the encoded key, trailer included. User key "a\x01" with sequence 3 and a value type
// starts as "a\x01\x01\x03": the type byte comes first, then the sequence from its lowest byte.
std::string Key(const iKey& k) { return util::Quote(k.bytes()); }

// Prints just the fields the record carries, so a field set to 0 can be told from an absent one.
// It serves single records, the journal subcommand's printer and the replayed state, whose lists
// are empty because replay keeps them elsewhere.
void printRecord(const sessionRecord& r, std::FILE* out) {
  if (r.has(tagComparer)) std::fprintf(out, "  comparer %s\n", util::Quote(r.comparer).c_str());
  if (r.has(tagJournalNum)) std::fprintf(out, "  journal-num %" PRIu64 "\n", r.journalNum);
  if (r.has(tagPrevJournalNum))
    std::fprintf(out, "  prev-journal-num %" PRIu64 "\n", r.prevJournalNum);
  if (r.has(tagNextFileNum)) std::fprintf(out, "  next-file-num %" PRIu64 "\n", r.nextFileNum);
  if (r.has(tagSeqNum)) std::fprintf(out, "  seq-num %" PRIu64 "\n", r.seqNum);
  for (const auto& c : r.compPtrs)
    std::fprintf(out, "  comp-ptr L%d %s\n", c.level, Key(c.ikey).c_str());
  for (const auto& d : r.deletedTables)
    std::fprintf(out, "  del-table L%d @%" PRIu64 "\n", d.level, d.num);
  for (const auto& a : r.addedTables)
    std::fprintf(out, "  add-table L%d @%" PRIu64 " size %" PRIu64 " %s .. %s\n", a.level, a.num,
                 a.size, Key(a.imin).c_str(), Key(a.imax).c_str());
}

// The state that a sequence of records replays to.
struct replay {
  // Holds the single-valued fields; the two maps below hold what has to be replaced or erased by
  // key.
  sessionRecord acc{kDumpLevels};
  std::map<int, iKey> compPtrs;
  std::map<int, std::map<uint64_t, atRecord>> levels;

  // Adds one record's edits to the state, so records must be applied in file order. Deletions come
  // before additions: a record that deletes table 5 from level 1 and adds it to level 2 leaves
  // levels[1] empty and levels[2] holding 5.
  void apply(const sessionRecord& r) {
    for (const auto& c : r.compPtrs) compPtrs[c.level] = c.ikey;
    for (const auto& d : r.deletedTables) levels[d.level].erase(d.num);
    for (const auto& a : r.addedTables) levels[a.level][a.num] = a;
    // r is const, so its lists are stripped from a copy. Merging them into acc would make
    // printRecord list every past edit as part of the state.
    sessionRecord single(kDumpLevels);
    single.merge(r);
    single.resetCompPtrs();
    single.resetAddedTables();
    single.resetDeletedTables();
    acc.merge(single);
  }

  // Shows the fields from acc first, then the latest pointer of each level, then the tables by
  // level and number.
  void print(std::FILE* out) const {
    std::fprintf(out, "state:\n");
    printRecord(acc, out);
    for (const auto& [level, k] : compPtrs)
      std::fprintf(out, "  comp-ptr L%d %s\n", level, Key(k).c_str());
    for (const auto& [level, tables] : levels) {
      // A level whose tables were all deleted keeps an empty map, and it is skipped here.
      if (tables.empty()) continue;
      uint64_t size = 0;
      for (const auto& [num, a] : tables) size += a.size;
      std::fprintf(out, "  level %d: %zu tables, %" PRIu64 " bytes\n", level, tables.size(), size);
      for (const auto& [num, a] : tables)
        std::fprintf(out, "    @%" PRIu64 " size %" PRIu64 " %s .. %s\n", num, a.size,
                     Key(a.imin).c_str(), Key(a.imax).c_str());
    }
  }
};

// Prints and applies each good record in one pass, then prints the state reached. Damage and
// reader errors change the exit status but do not suppress that state.
int run(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: leveldb-dump manifest FILE\n");
    return 2;
  }
  const std::string& path = args[0];
  auto [f, err] = storage::SystemFs()->Open(path, storage::OpenMode::kRead);
  if (err) {
    std::fprintf(out, "error: %s\n", err.Text().c_str());
    return 1;
  }
  FsSource src(f.get());
  PrintDrops drops;
  drops.out = out;
  journal::Reader jr(&src, &drops, /*strict=*/false, /*checksum=*/true);
  // Drop uses both out and r, so they are set before the first Next can report a damaged chunk.
  drops.r = &jr;
  std::fprintf(out, "manifest %s\n", path.c_str());
  replay st;
  int records = 0, damaged = 0, status = 0;
  for (;;) {
    auto [sr, nerr] = jr.Next();
    if (nerr == storage::ErrEOF()) break;
    if (nerr) {
      std::fprintf(out, "error: %s\n", nerr.Text().c_str());
      status = 1;
      break;
    }
    uint64_t off = jr.RecordOffset();
    sessionRecord r(kDumpLevels);
    Error derr = r.decode(sr);
    // Nothing from a record that fails to decode is applied, and it takes no number. The later
    // records are still replayed, on top of the state without it.
    if (derr) {
      damaged++;
      std::fprintf(out, "damaged record at offset %" PRIu64 ": %s\n", off, derr.Text().c_str());
      continue;
    }
    std::fprintf(out, "record %d at offset %" PRIu64 ":\n", records, off);
    printRecord(r, out);
    st.apply(r);
    records++;
  }
  (void)f->Close();
  st.print(out);
  std::fprintf(out, "%d records, %d damaged records, %d damaged chunks\n", records, damaged,
               drops.count);
  // A damaged record and a dropped chunk are counted separately: the first was read from the
  // journal but did not decode, the second was rejected by the journal reader.
  if (damaged || drops.count) status = 1;
  return status;
}

Register reg("manifest", "FILE",
             "print every record of a manifest, damaged records with their offsets, and the "
             "state the records replay to",
             run);

// Decodes fully before printing, so a false return leaves no partial output and DumpJournal can
// add its own message.
SetManifestRecordPrinter printer([](std::string_view rec, std::FILE* out) -> bool {
  sessionRecord r(kDumpLevels);
  if (r.decode(rec)) return false;
  printRecord(r, out);
  return true;
});

}  // namespace
}  // namespace leveldb::dump
