// The commands on one record: get, put and delete.
//
// Each takes its own name (`cmd`), the database path as its one parameter, and the modifiers
// (modifiers.h) that name the key, for put the value, and the format they are written in. They
// begin like export: "LevelDB  <path>  doesn't exist", or "Open db error due to" and the error,
// status 1.
//   get     prints the value and a line feed in the chosen format; a missing key prints nothing
//           on standard output and "Key not found" and the key (in the format) on standard
//           error, and fails. A failed read prints "Get data error due to" and the error.
//   put     stores the record, synced before the command ends: "Put data error due to".
//   delete  deletes the key, synced; succeeds whether or not it was there: "Delete data error
//           due to".
// The main program has already checked the modifiers (a key for all three, a value for put).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/modifiers.h"

namespace leveldb::cli {

[[nodiscard]] bool Get(std::string_view cmd, std::span<const std::string> params,
                       const Modifiers& mods);
[[nodiscard]] bool Put(std::string_view cmd, std::span<const std::string> params,
                       const Modifiers& mods);
[[nodiscard]] bool Delete(std::string_view cmd, std::span<const std::string> params,
                          const Modifiers& mods);

}  // namespace leveldb::cli
