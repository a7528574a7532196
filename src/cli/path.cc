#include "cli/path.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "leveldb/storage/windows_path.h"
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"

namespace leveldb::cli {

#ifdef _WIN32
// The Windows versions: paths are UTF-8, as the storage takes them, and every query goes
// through the wide-character API so that names outside the console's code page work. A path
// may use "/" or "\\" between its parts.

namespace {

Error winErr(const char* op, const std::string& path, DWORD code = ::GetLastError()) {
  return Error::Make<storage::ErrOS>(op, path, storage::ErrnoFromSystem(code));
}

}  // namespace

bool CanExamine(const std::string& path) {
  auto [wpath, err] = storage::WidePath(path, "stat");
  if (err || wpath.empty()) return false;
  return ::GetFileAttributesW(wpath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The engine's files are system handles, never C runtime descriptors, so a closed standard
// stream cannot hand its number to a database file as on POSIX: nothing to fill.
bool FillClosedStandardStreams() { return true; }

void RaiseOpenFileLimit() {}

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);  // the root of a drive, "C:/"
  return path.substr(0, slash);
}

Error MakeDirs(const std::string& dir) {
  auto [wdir, werr] = storage::WidePath(dir, "mkdir");
  if (werr) return werr;
  const DWORD a = ::GetFileAttributesW(wdir.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error::Make<storage::ErrOS>("mkdir", dir, ENOTDIR);
  }
  const std::string parent = ParentDir(dir);
  if (parent != "." && parent != dir) {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (!::CreateDirectoryW(wdir.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ALREADY_EXISTS) return {};  // made meanwhile by someone else
    return winErr("mkdir", dir, code);
  }
  return SyncDir(parent);
}

Error MakeNewDir(const std::string& dir) {
  auto [wdir, werr] = storage::WidePath(dir, "mkdir");
  if (werr) return werr;
  if (!::CreateDirectoryW(wdir.c_str(), nullptr)) return winErr("mkdir", dir);
  return {};
}

// MoveFileExW without MOVEFILE_REPLACE_EXISTING refuses an existing target in one call, for
// files and directories alike: there is no fallback to force.
Error RenameNoReplace(const std::string& from, const std::string& to, bool /*forceFallback*/) {
  auto [wfrom, ferr] = storage::WidePath(from, "rename");
  if (ferr) return ferr;
  auto [wto, terr] = storage::WidePath(to, "rename");
  if (terr) return terr;
  if (!::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return winErr("rename", from + " " + to);
  }
  return {};
}

Error SyncDir(const std::string& dir) { return storage::SystemFs()->SyncDir(dir); }

void RemoveTree(const std::string& dir) {
  auto [wdir, werr] = storage::WidePath(dir, "remove");
  if (werr) return;
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(wdir), ec);
}

#else

bool CanExamine(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool FillClosedStandardStreams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open returns the lowest free descriptor, which is fd: every lower one is open by now.
    int got;
    do {
      got = ::open("/dev/null", O_RDONLY);
    } while (got < 0 && errno == EINTR);
    if (got != fd) {
      if (got >= 0) ::close(got);
      return false;
    }
  }
  return true;
}

void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

std::string ParentDir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error::Make<storage::ErrOS>("mkdir", dir, ENOTDIR);
  }
  const std::string parent = ParentDir(dir);
  if (parent != "." && parent != "/") {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};  // made meanwhile by someone else
    return Error::Make<storage::ErrOS>("mkdir", dir, errno);
  }
  return SyncDir(parent);
}

Error MakeNewDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) return Error::Make<storage::ErrOS>("mkdir", dir, errno);
  return {};
}

Error RenameNoReplace(const std::string& from, const std::string& to, bool forceFallback) {
  const auto fail = [&](int e) {
    return Error::Make<storage::ErrOS>("rename", from + " " + to, e);
  };
  if (!forceFallback) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      return {};
    }
    // EINVAL: the file system does not know the flag; ENOSYS: nor does the kernel.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  }
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return fail(EEXIST);
  if (errno != ENOENT) return fail(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // A directory in the way that is not empty: say that the target exists.
    return fail(errno == ENOTEMPTY ? EEXIST : errno);
  }
  return {};
}

Error SyncDir(const std::string& dir) { return storage::PosixFs()->SyncDir(dir); }

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
#endif

}  // namespace leveldb::cli
