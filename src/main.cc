// The program entry of the leveldb tool: reads the options and runs one command.
//
// Exit status: 0 after success, after asked-for help or version, and when the arguments chose no
// command; 1 after a command that failed (its message is on standard error); 2 after an option
// mistake (its line and the help are on standard error) and when there are no arguments at all
// (the help on standard error).
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/flags.h"
#include "cli/help.h"
#include "cli/maintenance.h"
#include "cli/modifiers.h"
#include "cli/oom.h"
#include "cli/path.h"
#include "cli/record_commands.h"
#include "cli/version.h"

namespace cli = leveldb::cli;

namespace {

// Runs the tool on the arguments after the program name (UTF-8) and gives the exit status.
int run(const std::vector<std::string>& args) {
  std::string lcreate, limport, limportData, lexport, lcount, lget, lput, ldelete, lverify, lrepair,
      lstats, lcompact;

  cli::FlagSet flags;
  flags.String(&lcreate, "create", "leveldb path");
  flags.String(&limport, "import", "leveldb path");
  flags.String(&limportData, "data", "data to import");
  flags.String(&lexport, "export", "leveldb path");
  flags.String(&lcount, "count", "leveldb path");
  flags.String(&lget, "get", "leveldb path");
  flags.String(&lput, "put", "leveldb path");
  flags.String(&ldelete, "delete", "leveldb path");
  flags.String(&lverify, "verify", "leveldb path");
  flags.String(&lrepair, "repair", "leveldb path");
  flags.String(&lstats, "stats", "leveldb path");
  flags.String(&lcompact, "compact", "leveldb path");
  cli::ModifierFlags modifierFlags;
  modifierFlags.Define(flags);
  flags.SetUsage([](std::FILE* to) { cli::Help({}, to); });
  flags.SetVersion([] { cli::PrintVersion(); });

  // Run bare, the tool says how it is used instead of silently doing nothing.
  if (args.empty()) {
    cli::Help({}, stderr);
    return cli::kExitUsage;
  }
  switch (flags.Parse(args)) {
    case cli::FlagSet::ParseResult::kOk:
      break;
    case cli::FlagSet::ParseResult::kHelp:
    case cli::FlagSet::ParseResult::kVersion:
      return 0;
    case cli::FlagSet::ParseResult::kError:
      return cli::kExitUsage;
  }

  // One command runs: the first of create, import, export, count, get, put, delete, verify,
  // repair, stats, compact whose option has a value. The data option and the modifiers alone select
  // nothing, and without a command nothing is checked. Each command's failure message also ends it
  // when memory runs out.
  struct Command {
    const char* name;
    const std::string* value;
    const char* failure;
  };
  const Command commands[] = {
      {"create", &lcreate, "Create leveldb failed due to"},
      {"import", &limport, "Import data error due to"},
      {"export", &lexport, "Export data error due to"},
      {"count", &lcount, "Export data error due to"},
      {"get", &lget, "Get data error due to"},
      {"put", &lput, "Put data error due to"},
      {"delete", &ldelete, "Delete data error due to"},
      {"verify", &lverify, "Verify error due to"},
      {"repair", &lrepair, "Repair failed due to"},
      {"stats", &lstats, "Stats error due to"},
      {"compact", &lcompact, "Compact data error due to"},
  };
  const Command* chosen = nullptr;
  for (const Command& c : commands) {
    if (!c.value->empty()) {
      chosen = &c;
      break;
    }
  }
  if (!chosen) return 0;
  const std::string_view cmd = chosen->name;
  // The modifiers are checked before anything is opened.
  cli::Modifiers mods;
  if (!modifierFlags.Read(cmd, flags, &mods)) return cli::kExitUsage;

  // A failed allocation ends the command with its own failure message and status 1.
  cli::HandleOutOfMemory(chosen->failure);
  bool ok = true;
  if (cmd == "create") {
    ok = cli::Create("create", std::vector<std::string>{lcreate});
  } else if (cmd == "import") {
    ok = cli::Import("import", std::vector<std::string>{limport, limportData}, mods);
  } else if (cmd == "export") {
    ok = cli::Export("export", std::vector<std::string>{lexport}, mods);
  } else if (cmd == "count") {
    ok = cli::Count("count", std::vector<std::string>{lcount}, mods);
  } else if (cmd == "get") {
    ok = cli::Get("get", std::vector<std::string>{lget}, mods);
  } else if (cmd == "put") {
    ok = cli::Put("put", std::vector<std::string>{lput}, mods);
  } else if (cmd == "delete") {
    ok = cli::Delete("delete", std::vector<std::string>{ldelete}, mods);
  } else if (cmd == "verify") {
    ok = cli::Verify("verify", std::vector<std::string>{lverify});
  } else if (cmd == "repair") {
    ok = cli::Repair("repair", std::vector<std::string>{lrepair});
  } else if (cmd == "stats") {
    ok = cli::Stats("stats", std::vector<std::string>{lstats}, mods);
  } else if (cmd == "compact") {
    ok = cli::Compact("compact", std::vector<std::string>{lcompact});
  }
  return ok ? 0 : cli::kExitFailure;
}

}  // namespace

#ifdef _WIN32
// The wide entry point: Windows gives the arguments as UTF-16, which the tool takes as UTF-8
// (the narrow argv would be in the console's code page, losing other characters).
int wmain(int argc, wchar_t** argv) {
  cli::PrepareStdio();
  return run(cli::Utf8Args(argc, argv));
}
#else
int main(int argc, char** argv) {
  // Before any file is opened, so that no database file can become a standard stream.
  if (!cli::FillClosedStandardStreams()) return cli::kExitFailure;
  cli::RaiseOpenFileLimit();
  return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
#endif
