// The commands that look after a database as a whole: verify, repair, stats and compact.
//
// Each takes its own name (`cmd`) and the database path as its one parameter, and begins with
// export's path check ("LevelDB  <path>  doesn't exist", status 1).
//   verify   reads the files directly (nothing is opened for writing, no lock is taken, so it
//            also runs where the open fails) and prints one line per problem on standard
//            output, naming the file, the offset and what is wrong, then the notes (harmless
//            leftovers), then "ok: T tables, R records, B bytes checked" or "N problems".
//            Fails when there is a problem, also for a directory that holds no database.
//   repair   rebuilds the database from every readable record (leveldb/repair/repair.h),
//            prints what it found and what it could not save, and checks that the database
//            opens afterwards: "Repair failed due to" and the error otherwise.
//   stats    opens the database ("Open db error due to") and prints the tables and bytes per
//            level, the journal and manifest sizes, the number of records (counted, or
//            estimated with -estimate) and the "leveldb.stats" text.
//   compact  opens the database, compacts all of it and prints the sizes before and after;
//            a failure prints "Compact data error due to" and the error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/modifiers.h"
#include "leveldb/db.h"
#include "leveldb/errors/error.h"

namespace leveldb::cli {

[[nodiscard]] bool Verify(std::string_view cmd, std::span<const std::string> params);
[[nodiscard]] bool Repair(std::string_view cmd, std::span<const std::string> params);
[[nodiscard]] bool Stats(std::string_view cmd, std::span<const std::string> params,
                         const Modifiers& mods);
[[nodiscard]] bool Compact(std::string_view cmd, std::span<const std::string> params);

// ---- Pieces of stats and compact (also used by the tests) ----

// The tables and their bytes at one level.
struct LevelSize {
  int level = 0;
  uint64_t tables = 0;
  uint64_t bytes = 0;
};

// The tables and bytes of every level of the open database, from its "leveldb.sstables" text.
Result<std::vector<LevelSize>> LevelSizes(DB& db);

// An estimate of the number of records: the records of a sample of the first keys, scaled by
// the share of the table bytes that the sample covers (an exact count when the database holds
// no more than the sample).
Result<uint64_t> EstimateRecords(DB& db);

}  // namespace leveldb::cli
