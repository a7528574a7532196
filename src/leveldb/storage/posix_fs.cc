// The POSIX file system: every system call of the storage on Linux (windows_fs.cc is its
// Windows counterpart; the build compiles one of the two).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "leveldb/storage/fs.h"
#include "leveldb/storage/platform.h"

namespace leveldb::storage {
namespace {

Error osErr(const char* op, const std::string& path, int e = errno) {
  return Error::Make<ErrOS>(op, path, e);
}

class posixMapping final : public Mapping {
 public:
  posixMapping(void* p, size_t n) { bytes_ = std::string_view(static_cast<const char*>(p), n); }
  ~posixMapping() override { ::munmap(const_cast<char*>(bytes_.data()), bytes_.size()); }
};

class posixFile final : public FsFile {
 public:
  posixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~posixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> Read(char* dst, size_t n) override {
    if (fd_ < 0) return {0, closedErr()};
    if (n == 0) return {0, {}};
    for (;;) {
      ssize_t k = ::read(fd_, dst, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return {0, osErr("read", path_)};
      if (k == 0) return {0, ErrEOF()};
      return {static_cast<size_t>(k), {}};
    }
  }

  Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
    if (fd_ < 0) return {0, closedErr()};
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd_, dst + got, n - got, static_cast<off_t>(off + got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return {got, osErr("read", path_)};
      if (k == 0) return {got, ErrEOF()};
      got += static_cast<size_t>(k);
    }
    return {got, {}};
  }

  // Maps no more than the file holds now: touching a mapped page past the end of the file
  // would raise SIGBUS, so a file shorter than its expected size is mapped only as far as it
  // goes (its readers find the rest missing by reading, as without a map).
  MappingPtr Map(uint64_t size) override {
    if (fd_ < 0) return nullptr;
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size <= 0) return nullptr;
    size = std::min(size, static_cast<uint64_t>(st.st_size));
    if (size == 0 || size > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return nullptr;
    return std::make_shared<posixMapping>(p, static_cast<size_t>(size));
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return {0, closedErr()};
    off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) return {0, osErr("seek", path_)};
    return {static_cast<int64_t>(r), {}};
  }

  Result<size_t> Write(std::string_view data) override {
    if (fd_ < 0) return {0, closedErr()};
    size_t done = 0;
    while (done < data.size()) {
      ssize_t k = ::write(fd_, data.data() + done, data.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return {done, osErr("write", path_)};
      done += static_cast<size_t>(k);
    }
    return {done, {}};
  }

  Error Sync() override {
    if (fd_ < 0) return closedErr();
    if (::fdatasync(fd_) != 0) return osErr("sync", path_);
    return {};
  }

  Error Close() override {
    if (fd_ < 0) return closedErr();
    int fd = fd_;
    fd_ = -1;
    // The descriptor is gone after close whatever it returns; EINTR must not be retried.
    if (::close(fd) != 0 && errno != EINTR) return osErr("close", path_);
    return {};
  }

 private:
  Error closedErr() const { return Error::Make<ErrOS>("use", path_, EBADF); }
  int fd_;
  std::string path_;
};

class posixLock final : public FsLock {
 public:
  posixLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~posixLock() override { (void)Release(); }
  Error Release() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    // Closing the descriptor frees its open-file-description lock; LOCK stays on disk.
    if (::close(fd) != 0 && errno != EINTR) return osErr("close", path_);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class posixFs final : public Fs {
 public:
  Error MkdirAll(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return osErr("mkdir", path, ENOTDIR);
    }
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (Error err = MkdirAll(path.substr(0, slash))) return err;
    }
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return osErr("mkdir", path);
    return {};
  }

  Result<std::unique_ptr<FsFile>> Open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kWriteTrunc:
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kWriteNoTrunc:
        flags |= O_WRONLY | O_CREAT;
        break;
      case OpenMode::kWriteExcl:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {nullptr, osErr("open", path)};
    return {std::make_unique<posixFile>(fd, path), {}};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return osErr("rename", from + " " + to);
    return {};
  }

  Error RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return osErr("rename", from + " " + to);
    // A file system without the flag: a hard link fails when the target exists, and the old
    // name goes only once the new one is there.
    if (::link(from.c_str(), to.c_str()) != 0) return osErr("rename", from + " " + to);
    if (::unlink(from.c_str()) != 0) return osErr("remove", from);
    return {};
  }

  Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return osErr("remove", path);
    return {};
  }

  Error Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) != 0) return osErr("link", from + " " + to);
    return {};
  }

  Result<Listing> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {{}, osErr("open", dir)};
    Listing l;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) {
          Error err = osErr("readdirent", dir);
          ::closedir(d);
          return {{}, err};
        }
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      l.names.emplace_back(n);
    }
    if (::closedir(d) != 0) l.close_err = osErr("close", dir);
    return {std::move(l), {}};
  }

  Error SyncDir(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return osErr("open", dir);
    Error err;
    if (::fsync(fd) != 0) err = osErr("sync", dir);
    ::close(fd);
    return err;
  }

  Result<std::unique_ptr<FsLock>> Lock(const std::string& path) override {
    return lockFile(path, O_RDWR | O_CREAT, F_WRLCK);
  }

  Result<std::unique_ptr<FsLock>> LockShared(const std::string& path) override {
    // Opened for reading only and never created: a read-only open writes nothing. A read lock
    // conflicts with a writer's write lock of the same family, not with other read locks.
    return lockFile(path, O_RDONLY, F_RDLCK);
  }

 private:
  static Result<std::unique_ptr<FsLock>> lockFile(const std::string& path, int flags, short type) {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {nullptr, osErr("open", path)};
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // the whole file
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      Error err = osErr("lock", path);
      ::close(fd);
      return {nullptr, err};
    }
    return {std::make_unique<posixLock>(fd, path), {}};
  }
};

}  // namespace

std::shared_ptr<Fs> PosixFs() {
  static const std::shared_ptr<Fs> fs = std::make_shared<posixFs>();
  return fs;
}

std::shared_ptr<Fs> SystemFs() { return PosixFs(); }

namespace platform {

std::string ErrnoText(int e) {
  char buf[256];
  return strerror_r(e, buf, sizeof buf);  // the GNU variant: returns the message
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::string ZoneName(const std::tm& t) { return t.tm_zone ? t.tm_zone : ""; }

}  // namespace platform

}  // namespace leveldb::storage
