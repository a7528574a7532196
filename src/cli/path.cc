#include "cli/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "leveldb/storage/fs.h"
#include "leveldb/storage/storage.h"

namespace leveldb::cli {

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

}  // namespace leveldb::cli
