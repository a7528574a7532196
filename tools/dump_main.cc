// leveldb-dump: inspects the files of a database directory. Each subcommand lives in its own
// dump_<name>.cc and registers itself (dump.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/console.h"
#include "dump.h"

namespace {

void usage(std::FILE* out) {
  std::fprintf(out, "usage: leveldb-dump COMMAND ARGS...\n\ncommands:\n");
  auto cmds = leveldb::dump::Commands();
  std::sort(cmds.begin(), cmds.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& c : cmds) {
    std::string head = c.name + " " + c.usage;
    std::fprintf(out, "  %-24s %s\n", head.c_str(), c.help.c_str());
  }
}

// Runs the subcommand named by the first argument after the program name (UTF-8).
int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage(stderr);
    return 2;
  }
  const std::string& name = args[0];
  if (name == "-h" || name == "-help" || name == "--help" || name == "help") {
    usage(stdout);
    return 0;
  }
  for (const auto& c : leveldb::dump::Commands()) {
    if (c.name == name)
      return c.run(std::vector<std::string>(args.begin() + 1, args.end()), stdout);
  }
  std::fprintf(stderr, "leveldb-dump: unknown command %s\n\n", name.c_str());
  usage(stderr);
  return 2;
}

}  // namespace

#ifdef _WIN32
// Windows gives the arguments as UTF-16; the subcommands take them as UTF-8.
int wmain(int argc, wchar_t** argv) {
  leveldb::cli::PrepareStdio();
  return run(leveldb::cli::Utf8Args(argc, argv));
}
#else
int main(int argc, char** argv) {
  leveldb::cli::PrepareStdio();
  return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
#endif
