// The help text of the tool.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace leveldb::cli {

// One command's block of the help.
struct HelpRow {
  std::string_view name;     // "create", "import", "export", "count", "get", "put", ...
  std::string_view desc;     // what the command does
  std::string_view usage;    // how it is typed
  std::string_view example;  // a typed example
};

// The commands' blocks in the order the help prints them: create, import, export, count, get,
// put, delete, verify, repair, stats, compact.
std::span<const HelpRow> HelpRows();

// With no names, prints the whole help on `to` (standard output when it was asked for,
// standard error after a mistake): the title line "leveldb vX.Y:" with its own CR LF, then for
// each command its name, Desc, Usage and Example lines and an empty line, then the block of
// the modifiers and the block of the other options (each a name line, a line for each, an
// empty line). With one or more names it prints nothing: a command calls it so when it is
// handed the wrong number of parameters.
void Help(std::span<const std::string> cmds, std::FILE* to = stdout);

}  // namespace leveldb::cli
