// The file-system layer under the file storage.
//
// Every system call of the storage goes through an `Fs`: the platform's own (`SystemFs()`: the
// POSIX one, `PosixFs()`, or on Windows `WindowsFs()`) for real directories, or a test's own
// (tests/testutil/mem_fs.h: in memory, with injected faults, power cuts and snapshots).
// `OpenFile(path)` is `OpenFs(path, SystemFs())`; the storage algorithms (names, lock, CURRENT,
// info log) are the same over any of them.
//
// Paths are plain strings (UTF-8 on Windows); the storage joins a directory and a name with "/",
// which Windows takes as a separator too. Errors of the platform layers are `ErrOS` values
// (storage.h) carrying errno; the Windows layer translates its system error codes to errno.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/storage/storage.h"

namespace leveldb::storage {

enum class OpenMode {
  kRead,          // read-only; the file must exist
  kWriteTrunc,    // write-only, created (0644) or truncated
  kWriteNoTrunc,  // write-only, created (0644) if missing, kept if present; writes start at 0
  kWriteExcl,     // write-only, created (0644); fails with EEXIST when the file exists
};

// An open file of an `Fs`. Operations after `Close` fail; destroying an open file closes it.
class FsFile {
 public:
  virtual ~FsFile() = default;
  [[nodiscard]] virtual Result<size_t> Read(char* dst, size_t n) = 0;
  [[nodiscard]] virtual Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) = 0;
  // The first size bytes mapped into memory; null when the file system cannot map them (the
  // default, and what every failure answers: reads by position still work).
  virtual MappingPtr Map(uint64_t size) {
    (void)size;
    return nullptr;
  }
  [[nodiscard]] virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  [[nodiscard]] virtual Result<size_t> Write(std::string_view data) = 0;
  [[nodiscard]] virtual Error Sync() = 0;
  [[nodiscard]] virtual Error Close() = 0;
};

// A held lock on a file (exclusive, or shared with other shared holders). Destroying it releases
// it too.
class FsLock {
 public:
  virtual ~FsLock() = default;
  [[nodiscard]] virtual Error Release() = 0;
};

// The names in a directory, in the order the file system gives them, and the error of closing
// the listing (which the storage only logs).
struct Listing {
  std::vector<std::string> names;
  Error close_err;
};

class Fs {
 public:
  virtual ~Fs() = default;
  // Creates the directory and any missing parents (0755); an existing directory is fine.
  [[nodiscard]] virtual Error MkdirAll(const std::string& path) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<FsFile>> Open(const std::string& path,
                                                             OpenMode mode) = 0;
  // Renames from over to, atomically replacing an existing to.
  [[nodiscard]] virtual Error Rename(const std::string& from, const std::string& to) = 0;
  // Renames from to to, failing with EEXIST (and changing nothing) when to exists. The default
  // checks and then renames, which is enough for test wrappers run by one process; real file
  // systems override it with an atomic rename.
  [[nodiscard]] virtual Error RenameNoReplace(const std::string& from, const std::string& to);
  [[nodiscard]] virtual Error Remove(const std::string& path) = 0;
  // Gives the file `from` the second name `to` (a hard link), failing with EEXIST when `to`
  // exists: it never replaces a file. Used by the repair to keep every file it replaces. A file
  // system without links answers ENOTSUP (the default).
  [[nodiscard]] virtual Error Link(const std::string& from, const std::string& to);
  [[nodiscard]] virtual Result<Listing> List(const std::string& dir) = 0;
  // Makes the directory's entries (creations, renames, removals) durable.
  [[nodiscard]] virtual Error SyncDir(const std::string& dir) = 0;
  // Creates path if needed and takes an exclusive lock on it, failing at once when another
  // holder (this process or another) has it. On POSIX an open-file-description lock.
  [[nodiscard]] virtual Result<std::unique_ptr<FsLock>> Lock(const std::string& path) = 0;
  // Opens path for reading (never creating it) and takes a shared lock on it, failing at once
  // when an exclusive holder has it: the "lock" error of `Lock`'s refusal. Shared holders
  // exclude `Lock` but not each other. A file that cannot be opened gives the "open" error.
  // The default answers ENOTSUP from "open": a file system without shared locks.
  [[nodiscard]] virtual Result<std::unique_ptr<FsLock>> LockShared(const std::string& path);
};

#ifndef _WIN32
// The process-wide POSIX file system.
std::shared_ptr<Fs> PosixFs();
#else
// The process-wide Windows file system: paths are UTF-8, passed to the wide-character API.
std::shared_ptr<Fs> WindowsFs();
#endif

// The file system of the platform the program was built for: `PosixFs()` or `WindowsFs()`.
std::shared_ptr<Fs> SystemFs();

// A file storage over the directory `path` of `fs`.
[[nodiscard]] Result<StoragePtr> OpenFs(const std::string& path, std::shared_ptr<Fs> fs,
                                        const OpenOptions& o = {});

}  // namespace leveldb::storage
