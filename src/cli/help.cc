#include "cli/help.h"

#include <array>

#include "cli/print.h"

namespace leveldb::cli {

namespace {

// The usage and example lines are written with the value joined to its option by "=", the
// form in which they work when typed: with blanks around the "=", the option's value would be
// the "=" itself.
constexpr std::array<HelpRow, 4> kHelpRows = {{
    {"create", "create an empty leveldb", "leveldb -create=<LevelDB Path>",
     "leveldb -create=/Users/vask/Data/test.ldb"},
    {"import", "import data into leveldb", "leveldb -import=<LevelDB Path> -data=<Data File Path>",
     "leveldb -import=/Users/vask/Data/test.ldb -data=/Users/vask/Data/test.txt"},
    {"export", "export data from leveldb", "leveldb -export=<LevelDB Path>",
     "leveldb -export=/Users/vask/Data/test.ldb >> test.dat"},
    {"count", "count the entry count in leveldb", "leveldb -count=<LevelDB Path>",
     "leveldb -count=/Users/vask/Data/test.ldb"},
}};

}  // namespace

std::span<const HelpRow> HelpRows() { return kHelpRows; }

void Help(std::span<const std::string> cmds) {
  if (!cmds.empty()) return;
  // The title carries its own CR LF, so the print's line feed leaves an empty line after it.
  Println("leveldb v1.0:\r\n");
  for (const HelpRow& row : kHelpRows) {
    Println(" ", row.name);
    Println("\tDesc:", row.desc);
    Println("\tUsage:", row.usage);
    Println("\tExample:", row.example);
    Println();
  }
}

}  // namespace leveldb::cli
