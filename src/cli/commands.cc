#include "cli/commands.h"

#include "cli/help.h"
#include "cli/path.h"
#include "cli/print.h"

namespace leveldb::cli {

namespace {

// Checks that a command got `want` parameters. Otherwise it calls Help with the command's
// name, which prints nothing.
bool haveParams(std::string_view cmd, std::span<const std::string> params, size_t want) {
  if (params.size() == want) return true;
  const std::string name(cmd);
  Help(std::span<const std::string>(&name, 1));
  return false;
}

// Checks that the database at `dbPath` exists, for the commands that read one.
bool dbExists(const std::string& dbPath) {
  if (CanExamine(dbPath)) return true;
  Eprintln("LevelDB ", dbPath, " doesn't exist");
  return false;
}

}  // namespace

bool Create(std::string_view cmd, std::span<const std::string> params) {
  if (!haveParams(cmd, params, 1)) return false;
  const std::string& path = params[0];
  if (CanExamine(path)) {
    Eprintln("LevelDB ", path, " exists, plz delete it first!");
    return false;
  }
  // The database itself is made here once the engine's open is available.
  return true;
}

bool Import(std::string_view cmd, std::span<const std::string> params) {
  if (!haveParams(cmd, params, 2)) return false;
  const std::string& dbPath = params[0];
  const std::string& dataPath = params[1];
  if (!dbExists(dbPath)) return false;
  if (!CanExamine(dataPath)) {
    Eprintln("Data file ", dataPath, " doesn't exist");
    return false;
  }
  // The records are stored here once the engine's open and put are available.
  return true;
}

bool Export(std::string_view cmd, std::span<const std::string> params) {
  if (!haveParams(cmd, params, 1)) return false;
  const std::string& dbPath = params[0];
  if (!dbExists(dbPath)) return false;
  // The records are printed here once the engine's open and iterator are available.
  return true;
}

bool Count(std::string_view cmd, std::span<const std::string> params) {
  if (!haveParams(cmd, params, 1)) return false;
  const std::string& dbPath = params[0];
  if (!dbExists(dbPath)) return false;
  // The records are counted here once the engine's open and iterator are available.
  return true;
}

}  // namespace leveldb::cli
