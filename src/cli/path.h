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

// Raises the soft limit on open descriptors to the hard limit. A read-only open beside a
// writer keeps every table of the database open until it closes (a table the writer deletes
// stays readable through its open file), and a large database has more tables than the usual
// soft limit of 1024. Nothing happens where the limit cannot be read or raised: the open then
// fails with its own "too many open files" error, as before. Does nothing on Windows, whose
// handles have no such limit.
void RaiseOpenFileLimit();

// The directory that holds `path` (a path without trailing slashes): the part before its last
// slash, "/" for a name right under the root, "." for a name without a slash.
std::string ParentDir(const std::string& path);

// Creates the directory `dir` and its missing parents (0755), syncing the parent of each one
// made so that it lasts a power cut; an existing directory is fine.
[[nodiscard]] Error MakeDirs(const std::string& dir);

// Creates the directory `dir`, which must not exist (EEXIST otherwise: an existing directory is
// never taken over).
[[nodiscard]] Error MakeNewDir(const std::string& dir);

// Renames `from` to `to` only when nothing is at `to`: with renameat2(RENAME_NOREPLACE), or,
// where the file system lacks it (or `forceFallback` is set, for the tests), with a status
// check followed by rename(2). In the fallback the kernel still never lets a directory replace
// a file or a directory that holds anything, so the most that a racing program can lose in the
// moment between the check and the rename is an empty directory it made. EEXIST when `to`
// exists.
[[nodiscard]] Error RenameNoReplace(const std::string& from, const std::string& to,
                                    bool forceFallback = false);

// Makes the entries of directory `dir` durable.
[[nodiscard]] Error SyncDir(const std::string& dir);

// Removes the directory tree `dir`, ignoring failures (for cleaning up what this run made).
void RemoveTree(const std::string& dir);

}  // namespace leveldb::cli
