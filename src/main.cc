// The program entry of the leveldb tool: reads the options and runs one command.
//
// Exit status: 0 after success or when no command was asked for, 1 after a command that
// failed (its message is on standard error), 2 after an option mistake or a request for help.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/oom.h"
#include "cli/path.h"

namespace cli = leveldb::cli;

int main(int argc, char** argv) {
  // Before any file is opened, so that no database file can become a standard stream.
  if (!cli::FillClosedStandardStreams()) return cli::kExitFailure;

  std::string lcreate, limport, limportData, lexport, lcount;

  cli::FlagSet flags;
  flags.String(&lcreate, "create", "leveldb path");
  flags.String(&limport, "import", "leveldb path");
  flags.String(&limportData, "data", "data to import");
  flags.String(&lexport, "export", "leveldb path");
  flags.String(&lcount, "count", "leveldb path");
  flags.SetUsage([] { cli::Help({}); });

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (flags.Parse(args) != cli::FlagSet::ParseResult::kOk) return cli::kExitUsage;

  // One command runs: the first of create, import, export, count whose option has a value.
  // The data option alone selects nothing.
  // A failed allocation ends the command with its own failure message and status 1.
  bool ok = true;
  if (!lcreate.empty()) {
    cli::HandleOutOfMemory("Create leveldb failed due to");
    ok = cli::Create("create", std::vector<std::string>{lcreate});
  } else if (!limport.empty()) {
    cli::HandleOutOfMemory("Import data error due to");
    ok = cli::Import("import", std::vector<std::string>{limport, limportData});
  } else if (!lexport.empty()) {
    cli::HandleOutOfMemory("Export data error due to");
    ok = cli::Export("export", std::vector<std::string>{lexport});
  } else if (!lcount.empty()) {
    cli::HandleOutOfMemory("Export data error due to");
    ok = cli::Count("count", std::vector<std::string>{lcount});
  }
  return ok ? 0 : cli::kExitFailure;
}
