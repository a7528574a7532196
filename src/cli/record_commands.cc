#include "cli/record_commands.h"

#include <cstdio>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/print.h"
#include "leveldb/db.h"
#include "leveldb/errors/errors.h"
#include "leveldb/opt/options.h"

namespace leveldb::cli {

namespace {

// Checks the parameters as the other commands do: one database path, and the modifiers the
// command needs (only the program itself can pass fewer).
bool ready(std::string_view cmd, std::span<const std::string> params, bool needValue,
           const Modifiers& mods) {
  if (params.size() == 1 && mods.key && (!needValue || mods.value)) return true;
  const std::string name(cmd);
  Help(std::span<const std::string>(&name, 1));
  return false;
}

// Writes one record change synced, so that it survives once the command has reported success.
bool writeSynced(std::string_view what, const std::string& dbPath, const Modifiers& mods,
                 bool isPut) {
  DBPtr db = OpenExisting(dbPath, Access::kWrite);
  if (!db) return false;
  opt::WriteOptions sync;
  sync.Sync = true;
  Error err = isPut ? db->Put(*mods.key, *mods.value, &sync) : db->Delete(*mods.key, &sync);
  if (err) Eprintln(what, err);
  // The close ends the background work; its failure means the write may not have reached the
  // database as it should.
  if (Error cerr = db->Close()) {
    if (!err) Eprintln(what, cerr);
    return false;
  }
  return !err;
}

}  // namespace

bool Get(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!ready(cmd, params, false, mods)) return false;
  bool empty = false;
  DBPtr db = OpenExisting(params[0], Access::kRead, &empty);
  if (!db && !empty) return false;
  // A directory without a database holds no key.
  auto [value, err] =
      empty ? Result<std::string>{"", errors::ErrNotFound()} : db->Get(*mods.key, nullptr);
  bool ok = false;
  if (err == errors::ErrNotFound()) {
    Eprintln("Key not found", Encode(mods.format, *mods.key));
  } else if (err) {
    Eprintln("Get data error due to", err);
  } else {
    Output out(stdout);
    out.Line(Encode(mods.format, value));
    if (Error outErr = out.Flush()) {
      Eprintln("Get data error due to", outErr);
    } else {
      ok = true;
    }
  }
  // Get only read; the answer is out, whatever the close says.
  if (db) (void)db->Close();
  return ok;
}

bool Put(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!ready(cmd, params, true, mods)) return false;
  return writeSynced("Put data error due to", params[0], mods, true);
}

bool Delete(std::string_view cmd, std::span<const std::string> params, const Modifiers& mods) {
  if (!ready(cmd, params, false, mods)) return false;
  return writeSynced("Delete data error due to", params[0], mods, false);
}

}  // namespace leveldb::cli
