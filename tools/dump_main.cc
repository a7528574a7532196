// leveldb-dump: inspects the files of a database directory. Each subcommand lives in its own
// dump_<name>.cc and registers itself (dump.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage(stderr);
    return 2;
  }
  std::string name = argv[1];
  if (name == "-h" || name == "-help" || name == "--help" || name == "help") {
    usage(stdout);
    return 0;
  }
  for (const auto& c : leveldb::dump::Commands()) {
    if (c.name == name) return c.run(std::vector<std::string>(argv + 2, argv + argc), stdout);
  }
  std::fprintf(stderr, "leveldb-dump: unknown command %s\n\n", name.c_str());
  usage(stderr);
  return 2;
}
