#include "cli/create.h"

#include <unistd.h>

#include <cerrno>

#include "cli/path.h"
#include "leveldb/db.h"
#include "leveldb/storage/storage.h"

namespace leveldb::cli {

namespace {

// Makes a new directory beside `path` for the build and returns its name. An existing one
// (a crash's leftover, or a name reused with its process number) is passed over.
Result<std::string> makeBuildDir(const std::string& path) {
  const std::string base = path + ".creating-" + std::to_string(::getpid());
  for (int i = 0;; i++) {
    std::string dir = i == 0 ? base : base + "." + std::to_string(i);
    Error err = MakeNewDir(dir);
    if (!err) return {std::move(dir), {}};
    auto* os = errors::As<storage::ErrOS>(err);
    if (!os || os->Errno() != EEXIST || i >= 1000) return {"", err};
  }
}

}  // namespace

Error CreateDatabase(const std::string& target) {
  // The path without trailing slashes names the directory entry that the rename makes.
  std::string path = target;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string parent = ParentDir(path);
  if (Error err = MakeDirs(parent)) return err;

  auto [dir, derr] = makeBuildDir(path);
  if (derr) return derr;
  Error err;
  {
    auto [db, oerr] = OpenFile(dir, nullptr);
    err = oerr;
    // A database whose close failed may not have been made properly.
    if (!err) err = db->Close();
  }
  // The engine syncs what it needs to open the database; the sync of the directory also
  // covers its other entries (the info log) before the rename publishes it.
  if (!err) err = SyncDir(dir);
  if (!err) err = RenameNoReplace(dir, path);
  if (err) {
    RemoveTree(dir);  // made by this run, holding nothing but the empty database
    return err;
  }
  return SyncDir(parent);
}

}  // namespace leveldb::cli
