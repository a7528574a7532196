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
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace leveldb::cli {

// The exit status after a command that failed.
inline constexpr int kExitFailure = 1;

// Creates an empty database at params[0], which must not exist yet.
[[nodiscard]] bool Create(std::string_view cmd, std::span<const std::string> params);

// Stores the key TAB value lines of the data file params[1] into the database params[0].
[[nodiscard]] bool Import(std::string_view cmd, std::span<const std::string> params);

// Prints every record of the database params[0] as a key TAB value line, in key order.
[[nodiscard]] bool Export(std::string_view cmd, std::span<const std::string> params);

// Prints the number of records of the database params[0].
[[nodiscard]] bool Count(std::string_view cmd, std::span<const std::string> params);

}  // namespace leveldb::cli
