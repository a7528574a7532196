#include "cli/maintenance.h"

#include <cinttypes>

#include "cli/help.h"
#include "cli/output.h"
#include "cli/path.h"
#include "cli/print.h"
#include "leveldb/repair/repair.h"
#include "leveldb/storage/fs.h"
#include "leveldb/util/format.h"

namespace leveldb::cli {

namespace {

// The parameter and path checks that every command here begins with, as export's.
bool ready(std::string_view cmd, std::span<const std::string> params) {
  if (params.size() != 1) {
    const std::string name(cmd);
    Help(std::span<const std::string>(&name, 1));
    return false;
  }
  if (CanExamine(params[0])) return true;
  Eprintln("LevelDB ", params[0], " doesn't exist");
  return false;
}

}  // namespace

bool Verify(std::string_view cmd, std::span<const std::string> params) {
  if (!ready(cmd, params)) return false;
  const repair::VerifyResult r = repair::Verify(*storage::PosixFs(), params[0]);
  Output out(stdout);
  for (const repair::Finding& p : r.problems) out.Line(p.Text());
  for (const repair::Finding& n : r.notes) out.Line("note: " + n.Text());
  if (r.Ok()) {
    out.Line(util::Sprintf("ok: %" PRIu64 " tables, %" PRIu64 " records, %" PRIu64 " bytes checked",
                           r.tables, r.records, r.bytes));
  } else {
    out.Line(util::Sprintf("%zu %s", r.problems.size(),
                           r.problems.size() == 1 ? "problem" : "problems"));
  }
  if (Error err = out.Flush()) {
    Eprintln("Verify error due to", err);
    return false;
  }
  return r.Ok();
}

}  // namespace leveldb::cli
