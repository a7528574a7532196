// The create command's database, made so that a crash never leaves a half-made one at the path.
//
// The database is built in a new sibling directory named after the path ("NAME.creating-PID",
// with ".N" added when that name is taken), synced, and renamed to the path only if nothing is
// there by then; the parent directory is synced after the rename. So the path shows a complete
// database or nothing, whenever the tool stops. A sibling that a killed run left behind is
// never reused or removed (it may be someone's data as far as the tool knows); the next create
// uses a name of its own.
#pragma once

#include <string>

#include "leveldb/errors/error.h"

namespace leveldb::cli {

// Makes an empty database at `path`, which should not exist, and its missing parents. On
// failure nothing is at the path and the directory this call made for the build is gone.
[[nodiscard]] Error CreateDatabase(const std::string& path);

}  // namespace leveldb::cli
