// The database directory.
//
// A `Storage` owns one database directory: it holds the inter-process lock on "LOCK", names and
// parses the engine's files, hands out numbered `File` objects that open `Reader`s and
// `Writer`s, records the current manifest in "CURRENT" and finds it again, and keeps the info
// log "LOG". `OpenFile` makes the one implementation, over the POSIX file system; tests run the
// same storage over the in-memory, fault-injecting file system of tests/testutil/mem_fs.h
// (`OpenFs`).
//
//   auto [st, err] = storage::OpenFile("/path/db");
//   if (err) return err;
//   storage::FilePtr f = st->GetFile(5, storage::FileType::kJournal);   // 000005.log
//   auto [w, werr] = f->Create();
//   ... w->Write(bytes); w->Sync(); w->Close();
//   st->Log("db@open done");           // one line in LOG, prefixed with the local time
//   st->Close();
//
// Thread safety: every operation may be called from any thread. One mutex per storage
// serialises the operations that touch the directory, the open-handle count, the in-process
// lock and the info log. A `Reader` or `Writer` itself is used by one thread at a time.
//
// Lifetimes: `File` objects are shared (`FilePtr`) and may outlive the storage; once it is
// closed their operations return `ErrClosed()`. A reader or writer keeps what it needs alive.
// Destroying a storage that was not closed closes it as `Close` would.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/storage/file_info.h"
#include "leveldb/storage/io.h"
#include "leveldb/util/releaser.h"

namespace leveldb::storage {

// ---- Error values (each one object, compared by identity) ----

const Error& ErrClosed();       // "leveldb/storage: closed"
const Error& ErrLocked();       // "leveldb/storage: already locked"
const Error& ErrInvalidFile();  // "leveldb/storage: invalid file for argument"
const Error& ErrFileOpen();     // "leveldb/storage: file still open"
const Error& ErrReadOnly();  // "leveldb/storage: opened read-only": every write of such a storage

// What a writable open meets when another storage holds the directory's lock (a writer or a
// read-only one, in this process or another): message "database is in use by another process:
// <path>", the path as given to the open.
class ErrInUse : public ErrorBase {
 public:
  explicit ErrInUse(std::string path) : path_(std::move(path)) {}
  std::string Text() const override { return "database is in use by another process: " + path_; }

 private:
  std::string path_;
};

// True when err is an `ErrInUse`.
bool IsInUse(const Error& err);

// `SetManifest` switched "CURRENT" to the new manifest, but syncing the directory failed, so the
// switch may not survive a power cut. The new manifest is current; the caller must keep the
// previous manifest file on disk (a later open's janitor removes it) instead of deleting it.
// Message "leveldb/storage: switched, not yet durable: <cause>".
class ErrNotDurable : public ErrorBase {
 public:
  explicit ErrNotDurable(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override;
  const Error& Cause() const { return cause_; }

 private:
  Error cause_;
};

// True when err is an `ErrNotDurable`.
bool IsNotDurable(const Error& err);

// An error of the file system, carrying errno and the path concerned. Its text is
// "<op> <path>: <strerror>", for example "open /db/000005.log: No such file or directory".
class ErrOS : public ErrorBase {
 public:
  ErrOS(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string Text() const override;
  int Errno() const { return errnum_; }
  const std::string& Path() const { return path_; }
  const std::string& Op() const { return op_; }

 private:
  std::string op_, path_;
  int errnum_;
};

// True when err is a file-system error saying that the file does not exist (ENOENT).
bool IsNotExist(const Error& err);
// True when err is a file-system error saying that the file exists already (EEXIST).
bool IsExist(const Error& err);

// The folder inside the database directory where recovery keeps damaged files for the repair.
inline constexpr const char* kLostDir = "lost";

// ---- File names ----

// "manifest", "journal", "table", "temp", or "<unknown:%d>".
std::string FileTypeString(FileType t);

// The (type, number) of a database file name, or nothing for a foreign file. Only the exact
// canonical renderings are accepted: "MANIFEST-%06d", "%06d.log", "%06d.ldb", "%06d.tmp" and
// the older "%06d.sst" (a table), where %06d is the number with at least six ASCII digits and
// leading zeros only up to six; numbers are below 2^63. "5.log", "+000005.log",
// "000005.log.bak", "000005.LOG" and "MANIFEST-000002.bak" are all foreign.
std::optional<FileInfo> ParseFileName(std::string_view name);

// The older name of a table, "%06d.sst".
std::string OldTableName(uint64_t num);

// ---- Handles ----

// A read-only memory map of the first bytes of a file. The bytes stay mapped while a holder
// keeps the object, also after the file is closed. The file must not shrink meanwhile: table
// files never change once written.
class Mapping {
 public:
  virtual ~Mapping() = default;
  std::string_view Bytes() const { return bytes_; }

 protected:
  std::string_view bytes_;
};
using MappingPtr = std::shared_ptr<const Mapping>;

// A file opened for reading. Close it once; a second `Close` returns `ErrClosed()`. Destroying
// an unclosed reader closes it.
class Reader : public ByteReader {
 public:
  // Sequential read (see io.h for the end-of-input convention).
  Result<size_t> Read(char* dst, size_t n) override = 0;
  // Positional read of up to n bytes at off. Fewer than n bytes come back only with an error:
  // `ErrEOF()` when the file ends first (the count says how many were read).
  [[nodiscard]] virtual Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) = 0;
  // Moves the sequential position (whence: SEEK_SET, SEEK_CUR or SEEK_END) and returns the
  // new offset; Seek(0, SEEK_END) gives the file size.
  [[nodiscard]] virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  [[nodiscard]] virtual Error Close() = 0;
  // The first size bytes of the file mapped into memory, or null where the file cannot be
  // mapped (the caller then reads by position). Readers of tables use it.
  virtual MappingPtr Map(uint64_t size) {
    (void)size;
    return nullptr;
  }
};

// A file opened for writing (created or truncated). Close it once; a second `Close` returns
// `ErrClosed()`. Destroying an unclosed writer closes it (without a sync).
class Writer : public ByteWriter {
 public:
  // Writes all bytes (short writes and EINTR are retried).
  Result<size_t> Write(std::string_view data) override = 0;
  // Flushes the file to stable storage; for a manifest also the directory.
  [[nodiscard]] virtual Error Sync() = 0;
  [[nodiscard]] virtual Error Close() = 0;
};

using ReaderPtr = std::unique_ptr<Reader>;
using WriterPtr = std::unique_ptr<Writer>;

// A numbered file of the database. Getting one touches nothing on disk. Each object has its
// own open flag: a second `Open`/`Create` on the same object while a handle from it is open
// gives `ErrFileOpen()`, while two objects for the same number may both be opened.
class File {
 public:
  virtual ~File() = default;

  // Creates the file and opens it for writing (mode 0644). A database file is never created
  // over another: when the file exists this fails with EEXIST (`IsExist`) and leaves it as it
  // is.
  [[nodiscard]] virtual Result<WriterPtr> Create() = 0;
  virtual uint64_t Num() const = 0;
  // Opens read-only. A table missing under "%06d.ldb" is tried under "%06d.sst".
  [[nodiscard]] virtual Result<ReaderPtr> Open() = 0;
  // Deletes the file (a table also under its older name). Errors are logged too.
  [[nodiscard]] virtual Error Remove() = 0;
  // Renames `other` over this file, atomically replacing it. `other` must come from the same
  // storage (else `ErrInvalidFile()`); neither may be open.
  [[nodiscard]] virtual Error Replace(const File& other) = 0;
  virtual FileType Type() const = 0;

  // The plain (type, number) of this file, for error messages.
  FileInfo Info() const { return FileInfo{Type(), Num()}; }
};

using FilePtr = std::shared_ptr<File>;

// ---- The storage ----

class Storage {
 public:
  virtual ~Storage() = default;

  // Releases "LOCK" and closes "LOG". Refused with "leveldb/storage: cannot close, %d files
  // still open" while readers or writers are open (the storage stays usable); `ErrClosed()`
  // when already closed.
  [[nodiscard]] virtual Error Close() = 0;

  // A new object for the file of that number and type. Never fails; no disk access.
  virtual FilePtr GetFile(uint64_t num, FileType t) = 0;

  // The database files whose type has a bit in `mask` (a sum of FileType values, kTypeAll for
  // all), in directory order. Foreign names are never listed; a table present as both ".ldb"
  // and ".sst" is listed once.
  [[nodiscard]] virtual Result<std::vector<FilePtr>> GetFiles(int mask) = 0;

  // The manifest that "CURRENT" names, after completing or discarding any pending
  // "CURRENT.N" left by an interrupted `SetManifest`. When there is no valid pointer at all:
  // the corruption "leveldb/storage: corrupted or incomplete CURRENT file" if one was found
  // damaged, else a does-not-exist error (`IsNotExist`), meaning no database yet.
  [[nodiscard]] virtual Result<FilePtr> GetManifest() = 0;

  // The in-process guard that lets one database object use this storage at a time:
  // `ErrLocked()` while another guard is out. Releasing (or destroying) the guard frees it;
  // releasing a stale guard does nothing.
  [[nodiscard]] virtual Result<std::unique_ptr<util::Releaser>> Lock() = 0;

  // Writes one line to the info log "LOG": "HH:MM:SS.uuuuuu <text>\n" in local time, preceded
  // by a date header line when the day changes. Does nothing once the storage is closed.
  // Engine events use short tags ("db@open opening", "table@compaction L0·1 -> L1·2").
  virtual void Log(std::string_view text) = 0;

  // Makes `f` (a manifest of this storage, else `ErrInvalidFile()`) the current manifest:
  // writes and syncs "CURRENT.<num>", renames it over "CURRENT", then syncs the directory.
  // Results:
  //   none              - switched and durable.
  //   ErrNotDurable     - switched (the new manifest is current) but the directory sync failed;
  //                       keep the previous manifest file.
  //   any other error   - not switched; "CURRENT" still names the previous manifest and no
  //                       "CURRENT.<num>" is left behind.
  [[nodiscard]] virtual Error SetManifest(const File& f) = 0;

  // Moves `f` (a file of this storage, not open) into the folder "lost" of the directory,
  // creating the folder when missing, under the same name and never over an existing file
  // (EEXIST then, and nothing moves); then syncs both directories. Returns the name it is kept
  // under, relative to the database directory ("lost/000012.log").
  [[nodiscard]] virtual Result<std::string> KeepLost(const File& f) = 0;

  // The database files kept in "lost" (none when the folder is missing), in directory order.
  [[nodiscard]] virtual Result<std::vector<FileInfo>> GetLostFiles() = 0;

  // Whether the storage was opened read-only (every write above gives `ErrReadOnly()`).
  virtual bool ReadOnly() const { return false; }
  // Whether a read-only storage found the lock held by a writer and went on without it: the
  // files may change while they are read.
  virtual bool BesideWriter() const { return false; }
};

// How `OpenFile` opens a directory.
struct OpenOptions {
  // Create, change and remove nothing: the directory must exist, no "LOG" is written, every
  // writing operation gives `ErrReadOnly()`, and "LOCK" is locked shared (opened for reading).
  // When a writer holds it the storage goes on without a lock (`BesideWriter`); when it cannot
  // be opened for reading (missing on a read-only copy, or unreadable), also without one.
  bool ReadOnly = false;
};

using StoragePtr = std::unique_ptr<Storage>;

// Opens (creating with parents, mode 0755) the database directory at path and locks it. A
// second `OpenFile` of the same directory, in this process or another, fails at once with
// `ErrInUse` while the first storage is open (a read-only one included). The previous "LOG"
// becomes "LOG.old". With `o.ReadOnly`, see `OpenOptions`.
[[nodiscard]] Result<StoragePtr> OpenFile(const std::string& path, const OpenOptions& o = {});

}  // namespace leveldb::storage
