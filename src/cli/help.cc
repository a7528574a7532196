#include "cli/help.h"

#include <array>
#include <string>

#include "cli/print.h"
#include "cli/version.h"

namespace leveldb::cli {

namespace {

// The usage and example lines are written with the value joined to its option by "=", the
// form in which they work when typed: with blanks around the "=", the option's value would be
// the "=" itself.
constexpr std::array<HelpRow, 11> kHelpRows = {{
    {"create", "create an empty leveldb", "leveldb -create=<LevelDB Path>",
     "leveldb -create=/Users/vask/Data/test.ldb"},
    {"import", "import data into leveldb", "leveldb -import=<LevelDB Path> -data=<Data File Path>",
     "leveldb -import=/Users/vask/Data/test.ldb -data=/Users/vask/Data/test.txt"},
    {"export", "export data from leveldb", "leveldb -export=<LevelDB Path>",
     "leveldb -export=/Users/vask/Data/test.ldb >> test.dat"},
    {"count", "count the entry count in leveldb", "leveldb -count=<LevelDB Path>",
     "leveldb -count=/Users/vask/Data/test.ldb"},
    {"get", "print the value of one key", "leveldb -get=<LevelDB Path> -key=<Key>",
     "leveldb -get=/Users/vask/Data/test.ldb -key=apple"},
    {"put", "store one record", "leveldb -put=<LevelDB Path> -key=<Key> -value=<Value>",
     "leveldb -put=/Users/vask/Data/test.ldb -key=apple -value=red"},
    {"delete", "delete one record", "leveldb -delete=<LevelDB Path> -key=<Key>",
     "leveldb -delete=/Users/vask/Data/test.ldb -key=apple"},
    {"verify", "check every file of a leveldb without opening it", "leveldb -verify=<LevelDB Path>",
     "leveldb -verify=/Users/vask/Data/test.ldb"},
    {"repair", "rebuild a damaged leveldb from every record that can still be read",
     "leveldb -repair=<LevelDB Path>", "leveldb -repair=/Users/vask/Data/test.ldb"},
    {"stats", "print the tables, sizes and record count of a leveldb",
     "leveldb -stats=<LevelDB Path>", "leveldb -stats=/Users/vask/Data/test.ldb -estimate"},
    {"compact", "compact the whole of a leveldb", "leveldb -compact=<LevelDB Path>",
     "leveldb -compact=/Users/vask/Data/test.ldb"},
}};

// The block of the modifiers after the commands' blocks: the name line, one line for each
// modifier, an empty line.
constexpr std::array<std::string_view, 12> kModifierLines = {{
    "-data=<Data File Path>: the data file of import; - reads standard input",
    "-format=text|escaped|hex: how keys, values and data lines are written (default text); "
    "import, export, count, get, put, delete",
    "-key=<Key>: the key of get, put and delete (-key= is the empty key)",
    "-value=<Value>: the value of put (-value= is the empty value)",
    "-prefix=<Key>: export and count only keys beginning with it",
    "-start=<Key>: export and count from this key on (inclusive)",
    "-end=<Key>: export and count up to this key (exclusive)",
    "-limit=<N>: export and count at most N records",
    "-reverse: export in descending key order (a switch: no value)",
    "-keys: export each key alone (a switch: no value)",
    "-estimate: stats estimates the number of records instead of counting them (a switch: no "
    "value)",
    "-verbose: import prints a summary on standard error also when it is not a terminal (a "
    "switch: no value)",
}};

// The block of the options that run no command.
constexpr std::array<std::string_view, 2> kOtherLines = {{
    "-h, -help, --help: print this help on standard output",
    "-version, --version: print the version, the Snappy version and the build type",
}};

}  // namespace

std::span<const HelpRow> HelpRows() { return kHelpRows; }

void Help(std::span<const std::string> cmds, std::FILE* to) {
  if (!cmds.empty()) return;
  // The title carries its own CR LF, so the print's line feed leaves an empty line after it.
  WriteLine(to, {"leveldb v" + std::string(ToolVersion()) + ":\r\n"});
  for (const HelpRow& row : kHelpRows) {
    WriteLine(to, {" ", row.name});
    WriteLine(to, {"\tDesc:", row.desc});
    WriteLine(to, {"\tUsage:", row.usage});
    WriteLine(to, {"\tExample:", row.example});
    WriteLine(to, {});
  }
  WriteLine(to, {" ", "modifiers"});
  for (std::string_view line : kModifierLines) WriteLine(to, {"\t" + std::string(line)});
  WriteLine(to, {});
  WriteLine(to, {" ", "other options"});
  for (std::string_view line : kOtherLines) WriteLine(to, {"\t" + std::string(line)});
  WriteLine(to, {});
}

}  // namespace leveldb::cli
