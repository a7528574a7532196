// Checking and rebuilding a database directory from its files.
//
// `Verify` reads every file an open would use, directly and without opening the database, and
// lists what is wrong with each: the pointer "CURRENT", every manifest record, every table the
// recovered version lists (presence, size, footer, index, every block's checksum and decoding,
// key order, key bounds, non-overlapping sorted levels), every journal an open would replay
// (chunks and batches), and the table and journal files that no version names. It writes
// nothing and takes no lock, so it also runs on a database that fails to open or is in use.
//
// `Repair` rebuilds a database that fails to open or reads with errors so that it opens with
// every record that can still be read. It takes the database's lock, reads every table file of
// the directory (listed or not) and replays every journal, keeping what is readable and counting
// what is not; from the files kept in the folder "lost" it takes only entries newer by sequence
// number than everything else it read. The salvaged records become new tables under new numbers
// and a fresh manifest names them; the memory this takes stays within a budget (see
// RepairOptions) whatever the size of the database. Nothing is deleted: each file the repair
// replaces is kept in "lost" under its own name. The steps, in this order, keep the directory
// openable as either the old or the repaired database at every moment (a crash included):
//   R1  new tables, the new manifest and the (empty) journal it names are written and synced
//       under numbers above every number in the directory and in "lost", so no file is ever
//       created over another (also the temporary tables of sorted runs that the new tables
//       are merged from, which are removed before R2);
//   R2  every file to be replaced is hard-linked into "lost" (never over a name already
//       there) and "lost" is synced: from here on each has a name there;
//   R3  "CURRENT" is switched to the new manifest by the durable switch: before it the old
//       database is current, after it the repaired one;
//   R4  the replaced files' old names are removed and the directory is synced.
//
//   auto v = repair::Verify(*storage::SystemFs(), "/path/db");
//   for (const auto& p : v.problems) puts(p.Text().c_str());
//   auto [r, err] = repair::Repair(storage::SystemFs(), "/path/db");
//
// Both use one thread and share nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/storage/fs.h"

namespace leveldb::repair {

// The folder inside the database directory where damaged and replaced files are kept.
inline constexpr const char* kLostDir = "lost";

// One line of a report: the file concerned (a name in the directory, "lost/..." for a kept
// file, or the directory itself), the offset where it applies, and what was found.
struct Finding {
  std::string file;
  std::optional<uint64_t> offset;
  std::string what;

  // "<file>: offset <n>: <what>", or "<file>: <what>" without an offset.
  std::string Text() const;
};

struct VerifyResult {
  std::vector<Finding> problems;  // each a reason why the database is not sound
  std::vector<Finding> notes;     // harmless findings: leftovers, torn ends, kept files
  uint64_t tables = 0;            // tables checked
  uint64_t records = 0;           // table entries and journal records read
  uint64_t bytes = 0;             // bytes of the files read

  bool Ok() const { return problems.empty(); }
};

// Checks the database in `dir` (see the file comment). Never fails: a directory that cannot be
// read, or holds no database, is a problem of the result.
VerifyResult Verify(storage::Fs& fs, const std::string& dir);

struct RepairResult {
  std::vector<Finding> found;   // what was damaged or could not be saved, file by file
  uint64_t tablesRead = 0;      // table files read (the directory's and lost's)
  uint64_t journalsRead = 0;    // journals read
  uint64_t entries = 0;         // readable entries found, before newer versions won
  uint64_t badBlocks = 0;       // data blocks skipped as damaged
  uint64_t badTables = 0;       // tables of which nothing could be read
  uint64_t skippedBatches = 0;  // journal batches that did not decode
  uint64_t skippedBytes = 0;    // journal and manifest bytes dropped as damaged
  uint64_t lostEntries = 0;     // entries of lost's files taken as newer than the rest
  uint64_t records = 0;         // records written (the newest version of each key)
  uint64_t tablesWritten = 0;
  uint64_t runsSpilled = 0;  // temporary tables written because the budget was reached
  uint64_t runMerges = 0;    // merges of temporary tables into one, at the merge width
  uint64_t filesKept = 0;    // replaced files now kept in lost
  std::string manifest;      // the new manifest's name
};

struct RepairOptions {
  // The bytes of salvaged entries held in memory at once. Beyond it they are sorted and written
  // to a temporary table ("NNNNNN.tmp", under a new number), and the temporary tables are
  // merged into the new tables at the end; so the repair's memory stays near this budget (plus
  // the largest entry and the table being read) whatever the size of the database.
  size_t MemoryBudget = size_t{32} << 20;
  // The most temporary tables merged at once: when there are this many, they are merged into
  // one, since each holds a block and its index in memory while it is read.
  size_t MergeWidth = 64;
};

// Rebuilds the database in `dir` (see the file comment). Errors: the lock is held by another
// opener (nothing is changed), the directory holds no database file ("no database files in
// <dir>", nothing is created), or a read or write of the rebuild failed (the old database is
// then still current unless the failure came after R3). The temporary tables are removed when
// the repair ends, failed or not; a crash may leave them, and the next repair removes them
// without reading them (the open ignores them).
[[nodiscard]] Result<RepairResult> Repair(std::shared_ptr<storage::Fs> fs, const std::string& dir,
                                          const RepairOptions& o = {});

}  // namespace leveldb::repair
