// The tool's four commands: create, import, export and count.
//
// Each takes its own name (`cmd`) and its parameters: the database path for create, export and
// count, the database path and the data file path for import. Each first checks the number of
// parameters and that its paths exist (or, for create, that the path does not), printing the
// failure on standard error, and then works on the database.
//
// A command returns true on success and false when it failed; it has then printed its message,
// except when it was handed the wrong number of parameters, which only the program itself can
// do. The program ends with `kExitFailure` after a failed command.
//
// What each does once its checks pass:
//   create  builds the database beside the path and renames it into place (create.h):
//           "Create leveldb failed due to".
//   import  opens the database ("Open db error due to") and the data file ("Open data file
//           failed due to"), stores its records (datafile.h) in batches of up to 1 MiB, and
//           makes them durable before closing; any failure of a write, of reading the file, of
//           the final flush or of the close prints "Import data error due to" and the error.
//           What earlier batches stored stays stored. While it reads, a progress line is
//           shown when standard error is a terminal (progress.h); after a successful import a
//           summary (ImportSummary) is printed on standard error when it is a terminal or with
//           -verbose.
//   export  prints each record as key TAB value in key order; an error of the iterator or of
//           the output (a full disk behind a redirection) prints "Export data error due to".
//   count   prints the number of live records; after an iterator error it prints only
//           "Export data error due to" and the error, no number. An output failure is reported
//           the same way.
// Import, export and count also take their modifiers (modifiers.h): the format of the data file
// and of the output, and for export and count a key range, a limit, and for export the order
// and keys alone. A data path of "-" makes import read standard input.
// Export and count open the database read-only: they create, change and remove nothing, so they
// also work on read-only media, on a full disk and beside a writer (another process importing).
// On a directory that holds no database they print nothing, or 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/modifiers.h"
#include "leveldb/db.h"
#include "leveldb/errors/error.h"
#include "leveldb/storage/io.h"

namespace leveldb::cli {

class Output;
class Progress;

// What an import read and stored, for its summary.
struct ImportStats {
  uint64_t records = 0;                // records stored (a key given twice counts twice)
  uint64_t lines = 0;                  // lines read
  uint64_t skipped = 0;                // lines that are not records (text format only)
  std::vector<uint64_t> firstSkipped;  // the numbers of the first few of them, from 1
  uint64_t chunks = 0;                 // sorted chunks handed to the database (bulk import)
};

// The summary line of an import: "import: 3 records stored, 5 lines read, 2 lines skipped
// (lines 2, 4)"; the numbers of the skipped lines end with "..." when there are more.
std::string ImportSummary(const ImportStats& s);

// The exit status after a command that failed.
inline constexpr int kExitFailure = 1;

// Creates an empty database at params[0], which must not exist yet.
[[nodiscard]] bool Create(std::string_view cmd, std::span<const std::string> params);

// Stores the key TAB value lines of the data file params[1] ("-" for standard input) into the
// database params[0].
[[nodiscard]] bool Import(std::string_view cmd, std::span<const std::string> params,
                          const Modifiers& mods = {});

// Prints every record of the database params[0] (within the modifiers' range) as a key TAB
// value line, in key order.
[[nodiscard]] bool Export(std::string_view cmd, std::span<const std::string> params,
                          const Modifiers& mods = {});

// Prints the number of records of the database params[0] (within the modifiers' range).
[[nodiscard]] bool Count(std::string_view cmd, std::span<const std::string> params,
                         const Modifiers& mods = {});

// Whether a command only reads the database (export, count, get, stats: the open is read-only
// and writes nothing) or writes it (import, put, delete, compact).
enum class Access { kRead, kWrite };

// The path check and the open of the commands that work on an existing database: prints
// "LevelDB  <path>  doesn't exist" or "Open db error due to" and the error and gives null, or
// gives the open database (after any recovery warnings, and for a read-only open beside a
// writer the warning that the records are those of the moment of the open). With empty, a
// read-only open of a directory that holds no database prints nothing, sets *empty and gives
// null.
DBPtr OpenExisting(const std::string& dbPath, Access access, bool* empty = nullptr);

// ---- The work of the commands on an open database (also used by the tests) ----

// The encoded size up to which import gathers consecutive records into one batch (a single
// larger record makes a batch of its own).
inline constexpr size_t kImportBatchBytes = 1 << 20;

// Stores every record of the data stream into db, in batches of up to batchBytes, and makes
// them durable: after the last batch it syncs the journal and waits until no frozen memory
// table is left (WaitDurable), then writes the memory table into a table and waits until a
// synced manifest names it (FlushMemTable), so that the next open has no journal records to
// replay. Returns the first error (of a write, of reading, of those waits); the caller still
// closes the database. On success every record is
// stored exactly as one write per record would store it. The data is read in format f; a malformed
// line of escaped or hex is reported like a read error ("line N: ..."), after storing the records
// before it.
//
// With `stats`, fills it in (also after an error: what was read and handed to the database so
// far); with `progress`, reports the bytes read and the records stored to it as it goes.
[[nodiscard]] Error ImportRecords(DB& db, storage::ByteReader& data,
                                  size_t batchBytes = kImportBatchBytes, Format f = Format::kText,
                                  ImportStats* stats = nullptr, Progress* progress = nullptr);

// The bytes a chunk of the bulk import gathers (records' keys and values and an index entry
// for each) before it goes into tables; a single larger record makes a chunk of its own.
inline constexpr size_t kImportChunkBytes = 8 << 20;
// What a record takes of a chunk besides its key and value: its index entry and its sort key.
inline constexpr size_t kImportChunkRecordBytes = sizeof(SortedRecord) + 16;

// Stores every record of the data stream into db as ImportRecords does, with the same results,
// errors and statistics, but past the journal and the memory table: the records are gathered
// in chunks of up to chunkBytes, each sorted by key (the last record of a key in the file
// winning) and written straight into tables by DB::AddSorted, each chunk durable once it is
// in. A worker thread writes one chunk while the next is gathered, so at most two are in
// memory. A failure ends the import: the chunks committed before it stay, the rest is not
// stored; records read before a read error or a malformed line are stored. The journal is left
// with nothing to replay.
[[nodiscard]] Error BulkImportRecords(DB& db, storage::ByteReader& data,
                                      size_t chunkBytes = kImportChunkBytes,
                                      Format f = Format::kText, ImportStats* stats = nullptr,
                                      Progress* progress = nullptr);

// How export and count walk their range (scan.cc): in one piece, or divided at table
// boundaries into parts that several threads walk over one snapshot. The results, errors
// included, are the same either way.
struct ScanOptions {
  // The threads that walk parts: 0 leaves the choice to the walk (one per core, up to 8); 1
  // walks the range in one piece on the calling thread.
  unsigned threads = 0;
  // The bytes of table files (estimated) that a part covers at least: a range with fewer than
  // twice as many is walked in one piece.
  uint64_t minPartBytes = uint64_t{2} << 20;
};

// Writes every record of db within the modifiers' range as an export line to out, in key order
// (descending with reverse, keys alone with keys, at most limit of them), in their format.
// Returns the iterator's error or the first output error (it stops at it); out is flushed.
// After an iterator error out holds the lines of the records before the damage. A walk in
// parts (forward and without a limit only) needs db's key order to be the bytewise one, as the
// tool's databases have it.
[[nodiscard]] Error ExportRecords(DB& db, Output& out, const Modifiers& mods = {},
                                  const ScanOptions& so = {});

// The number of live records of db within the modifiers' range (at most their limit), and the
// iterator's error. In parts (without a limit only) under the same condition as export.
Result<uint64_t> CountRecords(DB& db, const Modifiers& mods = {}, const ScanOptions& so = {});

}  // namespace leveldb::cli
