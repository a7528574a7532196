// The Windows file system: every system call of the storage on Windows (posix_fs.cc is its
// POSIX counterpart; the build compiles one of the two).
//
// Paths arrive as UTF-8 and go to the wide-character API (`WidePath`), so that any name the
// console can give works. Files are opened with FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE: the engine renames and deletes tables and journals that a reader may
// still hold open, which POSIX allows and Windows allows only with FILE_SHARE_DELETE. System
// error codes are translated to errno values, so that `ErrOS` messages and `IsNotExist` read
// the same on both platforms.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "leveldb/storage/fs.h"
#include "leveldb/storage/platform.h"
#include "leveldb/storage/windows_path.h"

namespace leveldb::storage {
namespace {

int errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_LOCK_VIOLATION:
      return EAGAIN;  // a lock held elsewhere: the same text as the POSIX lock's refusal
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    default:
      return EIO;
  }
}

Error osErr(const char* op, const std::string& path, DWORD code = ::GetLastError()) {
  return Error::Make<ErrOS>(op, path, errnoOf(code));
}

// One read or write call moves at most this much; the API counts in 32 bits.
constexpr size_t kMaxChunk = size_t{1} << 30;

OVERLAPPED at(uint64_t off) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(off);
  ov.OffsetHigh = static_cast<DWORD>(off >> 32);
  return ov;
}

// Every read and write names its offset (an OVERLAPPED on a synchronous handle), so a
// positional read never disturbs the stream position that Read, Write and Seek keep in pos_,
// as pread leaves the file offset alone on POSIX.
class windowsFile final : public FsFile {
 public:
  windowsFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~windowsFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  Result<size_t> Read(char* dst, size_t n) override {
    if (h_ == INVALID_HANDLE_VALUE) return {0, closedErr()};
    if (n == 0) return {0, {}};
    auto [k, err] = readAt(dst, std::min(n, kMaxChunk), pos_);
    pos_ += k;
    if (err) return {k, err};
    if (k == 0) return {0, ErrEOF()};
    return {k, {}};
  }

  Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
    if (h_ == INVALID_HANDLE_VALUE) return {0, closedErr()};
    size_t got = 0;
    while (got < n) {
      auto [k, err] = readAt(dst + got, std::min(n - got, kMaxChunk), off + got);
      got += k;
      if (err) return {got, err};
      if (k == 0) return {got, ErrEOF()};
    }
    return {got, {}};
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (h_ == INVALID_HANDLE_VALUE) return {0, closedErr()};
    int64_t base = 0;
    switch (whence) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        base = static_cast<int64_t>(pos_);
        break;
      case SEEK_END: {
        LARGE_INTEGER size;
        if (!::GetFileSizeEx(h_, &size)) return {0, osErr("seek", path_)};
        base = size.QuadPart;
        break;
      }
      default:
        return {0, Error::Make<ErrOS>("seek", path_, EINVAL)};
    }
    if (base + offset < 0) return {0, Error::Make<ErrOS>("seek", path_, EINVAL)};
    pos_ = static_cast<uint64_t>(base + offset);
    return {static_cast<int64_t>(pos_), {}};
  }

  Result<size_t> Write(std::string_view data) override {
    if (h_ == INVALID_HANDLE_VALUE) return {0, closedErr()};
    size_t done = 0;
    while (done < data.size()) {
      DWORD want = static_cast<DWORD>(std::min(data.size() - done, kMaxChunk));
      DWORD k = 0;
      OVERLAPPED ov = at(pos_);
      if (!::WriteFile(h_, data.data() + done, want, &k, &ov)) return {done, osErr("write", path_)};
      done += k;
      pos_ += k;
    }
    return {done, {}};
  }

  Error Sync() override {
    if (h_ == INVALID_HANDLE_VALUE) return closedErr();
    if (!::FlushFileBuffers(h_)) return osErr("sync", path_);
    return {};
  }

  Error Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return closedErr();
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return osErr("close", path_);
    return {};
  }

 private:
  // One read at off: the count, 0 at or past the end of the file.
  Result<size_t> readAt(char* dst, size_t n, uint64_t off) {
    DWORD k = 0;
    OVERLAPPED ov = at(off);
    if (!::ReadFile(h_, dst, static_cast<DWORD>(n), &k, &ov)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) return {0, {}};
      return {0, osErr("read", path_, code)};
    }
    return {k, {}};
  }

  Error closedErr() const { return Error::Make<ErrOS>("use", path_, EBADF); }
  HANDLE h_;
  std::string path_;
  uint64_t pos_ = 0;  // where Read and Write go on; Seek moves it
};

// A directory opened for reading. POSIX opens it and fails its reads with EISDIR; Windows
// refuses the open. This keeps the POSIX behaviour, so that callers report the same error at
// the same step on both platforms.
class dirFile final : public FsFile {
 public:
  explicit dirFile(std::string path) : path_(std::move(path)) {}
  Result<size_t> Read(char*, size_t) override { return {0, err("read")}; }
  Result<size_t> ReadAt(char*, size_t, uint64_t) override { return {0, err("read")}; }
  Result<int64_t> Seek(int64_t, int) override { return {0, err("seek")}; }
  Result<size_t> Write(std::string_view) override { return {0, err("write")}; }
  Error Sync() override { return closed_ ? err("use", EBADF) : Error(); }
  Error Close() override {
    if (closed_) return err("use", EBADF);
    closed_ = true;
    return {};
  }

 private:
  Error err(const char* op, int e = EISDIR) const {
    return Error::Make<ErrOS>(op, path_, closed_ ? EBADF : e);
  }
  std::string path_;
  bool closed_ = false;
};

class windowsLock final : public FsLock {
 public:
  windowsLock(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~windowsLock() override { (void)Release(); }
  Error Release() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    // Closing the handle frees its lock too; unlocking first frees it at once rather than when
    // the system gets round to it. LOCK stays on disk.
    OVERLAPPED ov = {};
    (void)::UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &ov);
    if (!::CloseHandle(h)) return osErr("close", path_);
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

// How a lock file is locked. Writers hold it exclusively; a read-only open shares it with other
// read-only opens (LOCKFILE_EXCLUSIVE_LOCK left out), which the lock handle itself does not
// prevent: it is opened with full sharing, and only the byte-range lock excludes. A shared lock
// opens the file for reading only and never creates it.
enum class lockKind { kExclusive, kShared };

Result<std::unique_ptr<FsLock>> lockFile(const std::string& path, lockKind kind) {
  auto [wpath, werr] = WidePath(path, "open");
  if (werr) return {nullptr, werr};
  const bool shared = kind == lockKind::kShared;
  HANDLE h = ::CreateFileW(wpath.c_str(), shared ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           shared ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, osErr("open", path)};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
  if (kind == lockKind::kExclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
  OVERLAPPED ov = {};
  // The whole file and beyond: every byte offset there can be.
  if (!::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &ov)) {
    Error err = osErr("lock", path);
    ::CloseHandle(h);
    return {nullptr, err};
  }
  return {std::make_unique<windowsLock>(h, path), {}};
}

bool isDir(const std::wstring& wpath, DWORD* code) {
  DWORD a = ::GetFileAttributesW(wpath.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    *code = ::GetLastError();
    return false;
  }
  *code = (a & FILE_ATTRIBUTE_DIRECTORY) ? ERROR_SUCCESS : ERROR_DIRECTORY;
  return *code == ERROR_SUCCESS;
}

class windowsFs final : public Fs {
 public:
  Error MkdirAll(const std::string& path) override {
    auto [wpath, werr] = WidePath(path, "mkdir");
    if (werr) return werr;
    DWORD code;
    if (isDir(wpath, &code)) return {};
    if (code == ERROR_DIRECTORY) return Error::Make<ErrOS>("mkdir", path, ENOTDIR);
    size_t sep = path.find_last_of("/\\");
    // Stop at a drive ("C:") and at the root: those exist or cannot be made.
    if (sep != std::string::npos && sep > 0 && !(sep == 2 && path[1] == ':')) {
      if (Error err = MkdirAll(path.substr(0, sep))) return err;
    }
    if (!::CreateDirectoryW(wpath.c_str(), nullptr)) {
      code = ::GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return osErr("mkdir", path, code);
    }
    return {};
  }

  Result<std::unique_ptr<FsFile>> Open(const std::string& path, OpenMode mode) override {
    auto [wpath, werr] = WidePath(path, "open");
    if (werr) return {nullptr, werr};
    DWORD access = GENERIC_WRITE, disposition = OPEN_ALWAYS;
    switch (mode) {
      case OpenMode::kRead:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        break;
      case OpenMode::kWriteTrunc:
        disposition = CREATE_ALWAYS;
        break;
      case OpenMode::kWriteNoTrunc:
        disposition = OPEN_ALWAYS;
        break;
      case OpenMode::kWriteExcl:
        disposition = CREATE_NEW;  // ERROR_FILE_EXISTS, EEXIST, when the file is there
        break;
    }
    HANDLE h =
        ::CreateFileW(wpath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      DWORD dcode;
      if (code == ERROR_ACCESS_DENIED && isDir(wpath, &dcode)) {
        if (mode == OpenMode::kRead) return {std::make_unique<dirFile>(path), {}};
        return {nullptr, Error::Make<ErrOS>("open", path, EISDIR)};
      }
      return {nullptr, osErr("open", path, code)};
    }
    return {std::make_unique<windowsFile>(h, path), {}};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    auto [wfrom, ferr] = WidePath(from, "rename");
    if (ferr) return ferr;
    auto [wto, terr] = WidePath(to, "rename");
    if (terr) return terr;
    // Replaces an existing target, and returns only once the rename is on disk: Windows has no
    // directory sync to make it durable afterwards.
    if (!::MoveFileExW(wfrom.c_str(), wto.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return osErr("rename", from + " " + to);
    }
    return {};
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    auto [wfrom, ferr] = WidePath(from, "rename");
    if (ferr) return ferr;
    auto [wto, terr] = WidePath(to, "rename");
    if (terr) return terr;
    // Without MOVEFILE_REPLACE_EXISTING the move fails (ERROR_ALREADY_EXISTS, EEXIST) when to
    // exists, in one atomic step.
    if (!::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return osErr("rename", from + " " + to);
    }
    return {};
  }

  Error Link(const std::string& from, const std::string& to) override {
    auto [wfrom, ferr] = WidePath(from, "link");
    if (ferr) return ferr;
    auto [wto, terr] = WidePath(to, "link");
    if (terr) return terr;
    // Fails (ERROR_ALREADY_EXISTS, EEXIST) when to exists, as link(2) does.
    if (!::CreateHardLinkW(wto.c_str(), wfrom.c_str(), nullptr))
      return osErr("link", from + " " + to);
    return {};
  }

  Error Remove(const std::string& path) override {
    auto [wpath, werr] = WidePath(path, "remove");
    if (werr) return werr;
    if (!::DeleteFileW(wpath.c_str())) return osErr("remove", path);
    return {};
  }

  Result<Listing> List(const std::string& dir) override {
    auto [wdir, werr] = WidePath(dir, "open");
    if (werr) return {{}, werr};
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW((wdir + L"\\*").c_str(), &fd);
    Listing l;
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FILE_NOT_FOUND) return {std::move(l), {}};  // nothing, not even "."
      // A plain file where the directory should be answers "path not found" (or the like),
      // which would read as a missing database; as on POSIX, it is "not a directory".
      if (DWORD dcode;
          errnoOf(code) == ENOENT && !isDir(wdir, &dcode) && dcode == ERROR_DIRECTORY) {
        code = ERROR_DIRECTORY;
      }
      return {{}, osErr("open", dir, code)};
    }
    for (;;) {
      std::wstring_view n = fd.cFileName;
      if (n != L"." && n != L"..") l.names.push_back(Utf8(n));
      if (!::FindNextFileW(h, &fd)) {
        DWORD code = ::GetLastError();
        if (code != ERROR_NO_MORE_FILES) {
          Error err = osErr("readdirent", dir, code);
          ::FindClose(h);
          return {{}, err};
        }
        break;
      }
    }
    if (!::FindClose(h)) l.close_err = osErr("close", dir);
    return {std::move(l), {}};
  }

  // Windows cannot flush a directory (a directory handle refuses FlushFileBuffers without
  // backup rights); the entries that matter are durable by other means: renames are written
  // through (MOVEFILE_WRITE_THROUGH), and NTFS journals the creation and removal of files. What
  // is left to check is that the directory is still there.
  Error SyncDir(const std::string& dir) override {
    auto [wdir, werr] = WidePath(dir, "open");
    if (werr) return werr;
    DWORD code;
    if (!isDir(wdir, &code)) return osErr("open", dir, code);
    return {};
  }

  Result<std::unique_ptr<FsLock>> Lock(const std::string& path) override {
    return lockFile(path, lockKind::kExclusive);
  }

  Result<std::unique_ptr<FsLock>> LockShared(const std::string& path) override {
    return lockFile(path, lockKind::kShared);
  }
};

}  // namespace

Result<std::wstring> WidePath(const std::string& path, const char* op) {
  std::wstring w;
  if (path.empty()) return {w, {}};
  if (path.size() > static_cast<size_t>(INT_MAX))
    return {w, Error::Make<ErrOS>(op, path, ENAMETOOLONG)};
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return {w, Error::Make<ErrOS>(op, path, EILSEQ)};
  w.resize(static_cast<size_t>(n));
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        w.data(), n);
  return {std::move(w), {}};
}

std::string Utf8(std::wstring_view text) {
  std::string s;
  if (text.empty()) return s;
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return s;
  s.resize(static_cast<size_t>(n));
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), s.data(), n,
                        nullptr, nullptr);
  return s;
}

int ErrnoFromSystem(unsigned long code) { return errnoOf(code); }

std::shared_ptr<Fs> WindowsFs() {
  static const std::shared_ptr<Fs> fs = std::make_shared<windowsFs>();
  return fs;
}

std::shared_ptr<Fs> SystemFs() { return WindowsFs(); }

namespace platform {

std::string ErrnoText(int e) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, e) != 0) return "error " + std::to_string(e);
  return buf;
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

std::string ZoneName(const std::tm& t) {
  // The C runtime's names of the standard and the daylight-saving zone, read from the TZ
  // variable or the system's settings once.
  static std::once_flag once;
  std::call_once(once, [] { _tzset(); });
  const char* name = _tzname[t.tm_isdst > 0 ? 1 : 0];
  return name ? name : "";
}

}  // namespace platform

}  // namespace leveldb::storage
