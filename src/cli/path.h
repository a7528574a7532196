// The file-system calls of the tool itself: the commands' path checks, the standard streams,
// and the pieces of the atomic create. The tool's only system calls outside the storage engine
// live here.
#pragma once

#include <string>

#include "leveldb/errors/error.h"

namespace leveldb::cli {

// True when a status query on `path` succeeds: it names an existing file or directory (a
// symbolic link counts by its target). Any failure, including an empty path, is false. The
// kind of file is not looked at.
bool CanExamine(const std::string& path);

// Opens /dev/null read-only on each of the descriptors 0, 1 and 2 that is closed. Run first
// thing at start: otherwise the first files the engine opens (the lock, the journal) would take
// those numbers, and the dump or a message meant for a closed stream would be written into the
// database. With /dev/null read-only in their place, a write to a closed standard output fails
// with EBADF and is reported like any other failed write; reading a closed standard input sees
// its end. False when a closed descriptor could not be filled (the caller then stops).
bool FillClosedStandardStreams();

}  // namespace leveldb::cli
