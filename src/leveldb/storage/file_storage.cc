// The file storage: one database directory over an `Fs`.
//
// Invariants:
//  1. Every field of `state` except the immutable path and fs is guarded by `mu`; info-log
//     lines written by storage operations go through `state::log`, which expects `mu` held.
//  2. `open` counts the readers and writers alive; `Close` refuses while it is above 0, and it
//     is -1 once the storage is closed.
//  3. Each handle closes its OS file once: its own `closed` flag, not the file object's, decides
//     (a second Close returns ErrClosed and touches nothing).
//  4. "CURRENT" is only ever replaced by a rename of a synced "CURRENT.N"; every failure after
//     "CURRENT.N" was created removes it, so no pending pointer outlives a failed switch.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "leveldb/errors/errors.h"
#include "leveldb/storage/fs.h"
#include "leveldb/storage/platform.h"
#include "leveldb/storage/storage.h"
#include "leveldb/storage/storage_internal.h"
#include "leveldb/util/format.h"

namespace leveldb::storage {

const Error& ErrClosed() {
  static const Error e = errors::New("leveldb/storage: closed");
  return e;
}
const Error& ErrLocked() {
  static const Error e = errors::New("leveldb/storage: already locked");
  return e;
}
const Error& ErrInvalidFile() {
  static const Error e = errors::New("leveldb/storage: invalid file for argument");
  return e;
}
const Error& ErrFileOpen() {
  static const Error e = errors::New("leveldb/storage: file still open");
  return e;
}
const Error& ErrReadOnly() {
  static const Error e = errors::New("leveldb/storage: opened read-only");
  return e;
}

bool IsInUse(const Error& err) { return errors::As<ErrInUse>(err) != nullptr; }

std::string ErrNotDurable::Text() const {
  return "leveldb/storage: switched, not yet durable: " + cause_.Text();
}

bool IsNotDurable(const Error& err) { return errors::As<ErrNotDurable>(err) != nullptr; }

std::string ErrOS::Text() const { return op_ + " " + path_ + ": " + platform::ErrnoText(errnum_); }

bool IsNotExist(const Error& err) {
  auto* e = errors::As<ErrOS>(err);
  return e && e->Errno() == ENOENT;
}

bool IsExist(const Error& err) {
  auto* e = errors::As<ErrOS>(err);
  return e && e->Errno() == EEXIST;
}

Result<std::unique_ptr<FsLock>> Fs::LockShared(const std::string& path) {
  return {nullptr, Error::Make<ErrOS>("open", path, ENOTSUP)};
}

Error Fs::Link(const std::string& from, const std::string& to) {
  return Error::Make<ErrOS>("link", from + " " + to, ENOTSUP);
}

Error Fs::RenameNoReplace(const std::string& from, const std::string& to) {
  auto [f, err] = Open(to, OpenMode::kRead);
  if (!err) {
    (void)f->Close();
    return Error::Make<ErrOS>("rename", from + " " + to, EEXIST);
  }
  if (!IsNotExist(err)) return err;
  return Rename(from, to);
}

namespace {

struct state;

class file final : public File, public std::enable_shared_from_this<file> {
 public:
  file(std::shared_ptr<state> s, uint64_t num, FileType t) : s_(std::move(s)), num_(num), t_(t) {}

  Result<WriterPtr> Create() override;
  uint64_t Num() const override { return num_; }
  Result<ReaderPtr> Open() override;
  Error Remove() override;
  Error Replace(const File& other) override;
  FileType Type() const override { return t_; }

  std::string name() const { return FileInfo{t_, num_}.String(); }

  std::shared_ptr<state> s_;
  uint64_t num_;
  FileType t_;
  bool open_ = false;  // guarded by s_->mu
};

struct state {
  std::string path;
  std::shared_ptr<Fs> fs;
  bool readOnly = false;      // immutable: every writing operation is refused
  bool besideWriter = false;  // immutable: read-only, and a writer holds the lock

  std::mutex mu;
  std::unique_ptr<FsLock> flock;
  const void* slock = nullptr;  // the in-process lock handed out, if any
  std::unique_ptr<FsFile> logw;
  std::string buf;
  int open = 0;
  int day = 0;

  std::string join(std::string_view name) const { return path + "/" + std::string(name); }

  // Writes one info-log line; `mu` held.
  void log(std::string_view text) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    doLog(ts, text);
  }
  void doLog(const struct timespec& ts, std::string_view text) {
    if (!logw) return;
    std::tm t = platform::LocalTime(ts.tv_sec);
    if (t.tm_mday != day) {
      day = t.tm_mday;
      (void)logw->Write(internal::DayHeader(t));
    }
    internal::FormatLogLine(&buf, t, ts.tv_nsec / 1000, text);
    (void)logw->Write(buf);
  }
};

// Bytes of a table file gathered before they are handed to the file system in one write.
constexpr size_t kTableWriteBufferLen = 256 << 10;

// A reader or writer over an open file of the Fs.
//
// A new table file is written through a buffer: its writer hands over one block of a few KiB
// at a time, and a system call per block costs more than the copy. Nothing relies on a table's
// bytes before its sync (a table is named in the manifest only once synced), and `Sync` and
// `Close` hand the buffer over first, so a write error is still seen before the table is used.
// Journals and manifests are written through: a journal write must reach the kernel when the
// write that made it returns.
class fileWrap final : public Reader, public Writer {
 public:
  fileWrap(std::shared_ptr<file> f, std::unique_ptr<FsFile> of, bool created)
      : f_(std::move(f)),
        of_(std::move(of)),
        need_dir_sync_(created),
        buffered_(created && f_->t_ == FileType::kTable) {}
  ~fileWrap() override { (void)Close(); }

  Result<size_t> Read(char* dst, size_t n) override {
    if (closed_) return {0, ErrClosed()};
    return of_->Read(dst, n);
  }
  Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
    if (closed_) return {0, ErrClosed()};
    return of_->ReadAt(dst, n, off);
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (closed_) return {0, ErrClosed()};
    return of_->Seek(offset, whence);
  }
  MappingPtr Map(uint64_t size) override {
    if (closed_) return nullptr;
    return of_->Map(size);
  }
  Result<size_t> Write(std::string_view data) override {
    if (closed_) return {0, ErrClosed()};
    if (!buffered_) return of_->Write(data);
    if (wbuf_.size() + data.size() < kTableWriteBufferLen) {
      if (wbuf_.capacity() < kTableWriteBufferLen) wbuf_.reserve(kTableWriteBufferLen);
      wbuf_.append(data);
      return {data.size(), {}};
    }
    // Full: the buffer goes out topped up to its length, so that the file is written in
    // chunks of the buffer's size; what is left waits for the next write.
    size_t k = std::min(data.size(), kTableWriteBufferLen - wbuf_.size());
    if (wbuf_.empty()) k = 0;
    wbuf_.append(data.substr(0, k));
    data.remove_prefix(k);
    if (Error err = flushBuffer()) return {0, err};
    if (data.size() >= kTableWriteBufferLen) {
      // A huge block goes out as it is rather than through the buffer.
      auto [n, err] = of_->Write(data);
      return {k + n, err};
    }
    wbuf_.append(data);
    return {k + data.size(), {}};
  }
  Error Sync() override {
    if (closed_) return ErrClosed();
    if (Error err = flushBuffer()) return err;
    // A manifest record may name a file created since the last directory sync (the journal a
    // commit names is never synced itself): the directory goes first, so that no durable
    // record names a file whose name a power cut could still take away.
    if (f_->t_ == FileType::kManifest) {
      if (Error err = f_->s_->fs->SyncDir(f_->s_->path)) return err;
    }
    if (Error err = of_->Sync()) return err;
    // Synced data is only reachable once the file's name is durable too: any other new file
    // syncs the directory at its first sync (a manifest's name was covered above).
    if (f_->t_ != FileType::kManifest && need_dir_sync_) {
      if (Error err = f_->s_->fs->SyncDir(f_->s_->path)) return err;
      need_dir_sync_ = false;
    }
    return {};
  }
  Error Close() override {
    // The buffer goes out before the lock: other files need not wait for this write.
    Error werr = closed_ ? Error() : flushBuffer();
    state& s = *f_->s_;
    std::lock_guard<std::mutex> g(s.mu);
    if (closed_) return ErrClosed();
    closed_ = true;
    f_->open_ = false;
    if (s.open > 0) s.open--;
    Error err = of_->Close();
    if (werr) return werr;
    if (err) {
      s.log(util::Sprintf("close %s.%llu: %s", FileTypeString(f_->t_).c_str(),
                          static_cast<unsigned long long>(f_->num_), err.Text().c_str()));
    }
    return err;
  }

 private:
  std::shared_ptr<file> f_;
  std::unique_ptr<FsFile> of_;
  bool closed_ = false;  // guarded by mu for Close; the owner serialises the rest
  bool need_dir_sync_;   // created by this handle and its name not yet synced
  bool buffered_;        // a new table file: writes gather in wbuf_
  std::string wbuf_;     // written bytes not yet handed to the file system

  // Hands the buffered bytes to the file system. After a failure they are dropped: the file is
  // abandoned by its writer anyway.
  Error flushBuffer() {
    if (wbuf_.empty()) return {};
    Error err = of_->Write(wbuf_).err;
    wbuf_.clear();
    return err;
  }
};

Result<ReaderPtr> file::Open() {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->open < 0) return {nullptr, ErrClosed()};
  if (open_) return {nullptr, ErrFileOpen()};
  auto r = s_->fs->Open(s_->join(name()), OpenMode::kRead);
  if (r.err && t_ == FileType::kTable && IsNotExist(r.err)) {
    r = s_->fs->Open(s_->join(OldTableName(num_)), OpenMode::kRead);
  }
  if (r.err) return {nullptr, r.err};
  open_ = true;
  s_->open++;
  return {std::make_unique<fileWrap>(shared_from_this(), std::move(r.value), false), {}};
}

Result<WriterPtr> file::Create() {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->open < 0) return {nullptr, ErrClosed()};
  if (s_->readOnly) return {nullptr, ErrReadOnly()};
  if (open_) return {nullptr, ErrFileOpen()};
  auto r = s_->fs->Open(s_->join(name()), OpenMode::kWriteExcl);
  if (r.err) return {nullptr, r.err};
  open_ = true;
  s_->open++;
  return {std::make_unique<fileWrap>(shared_from_this(), std::move(r.value), true), {}};
}

Error file::Replace(const File& other) {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->open < 0) return ErrClosed();
  if (s_->readOnly) return ErrReadOnly();
  auto* o = dynamic_cast<const file*>(&other);
  if (!o || o->s_ != s_) return ErrInvalidFile();
  if (open_ || o->open_) return ErrFileOpen();
  return s_->fs->Rename(s_->join(o->name()), s_->join(name()));
}

Error file::Remove() {
  std::lock_guard<std::mutex> g(s_->mu);
  if (s_->open < 0) return ErrClosed();
  if (s_->readOnly) return ErrReadOnly();
  if (open_) return ErrFileOpen();
  unsigned long long n = num_;
  std::string ts = FileTypeString(t_);
  Error err = s_->fs->Remove(s_->join(name()));
  if (err) s_->log(util::Sprintf("remove %s.%llu: %s", ts.c_str(), n, err.Text().c_str()));
  if (t_ == FileType::kTable) {
    Error e2 = s_->fs->Remove(s_->join(OldTableName(num_)));
    if (e2 && !IsNotExist(e2)) {
      s_->log(util::Sprintf("remove %s.%llu: %s (old name)", ts.c_str(), n, e2.Text().c_str()));
      err = e2;
    } else if (!e2) {
      err = {};
    }
  }
  return err;
}

class storageLock final : public util::Releaser {
 public:
  explicit storageLock(std::shared_ptr<state> s) : s_(std::move(s)) {}
  ~storageLock() override { Release(); }
  void Release() override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->slock == this) s_->slock = nullptr;
  }

 private:
  std::shared_ptr<state> s_;
};

class fileStorage final : public Storage {
 public:
  explicit fileStorage(std::shared_ptr<state> s) : s_(std::move(s)) {}
  ~fileStorage() override {
    bool armed;
    {
      std::lock_guard<std::mutex> g(s_->mu);
      armed = armed_;
    }
    if (armed) (void)Close();
  }

  Error Close() override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return ErrClosed();
    armed_ = false;
    if (s_->open > 0) {
      s_->log(util::Sprintf("refuse to close, %d files still open", s_->open));
      return errors::New(
          util::Sprintf("leveldb/storage: cannot close, %d files still open", s_->open));
    }
    s_->open = -1;
    Error lerr;
    if (s_->logw) {
      lerr = s_->logw->Close();
      s_->logw.reset();
    }
    Error ferr;
    if (s_->flock) {
      ferr = s_->flock->Release();
      s_->flock.reset();
    }
    return ferr ? ferr : lerr;
  }

  FilePtr GetFile(uint64_t num, FileType t) override { return std::make_shared<file>(s_, num, t); }

  Result<std::vector<FilePtr>> GetFiles(int mask) override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return {{}, ErrClosed()};
    auto [names, err] = list();
    if (err) return {{}, err};
    std::vector<FilePtr> out;
    std::set<std::pair<int, uint64_t>> seen;
    for (const std::string& name : names) {
      auto fi = ParseFileName(name);
      if (!fi || (static_cast<int>(fi->type) & mask) == 0) continue;
      if (!seen.insert({static_cast<int>(fi->type), fi->num}).second) continue;
      out.push_back(std::make_shared<file>(s_, fi->num, fi->type));
    }
    return {std::move(out), {}};
  }

  Result<FilePtr> GetManifest() override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return {nullptr, ErrClosed()};
    auto [names, err] = list();
    if (err) return {nullptr, err};
    auto read = [this](const std::string& name) -> Result<std::string> {
      auto [f, err] = s_->fs->Open(s_->join(name), OpenMode::kRead);
      if (err) return {{}, err};
      std::string content(internal::kMaxCurrentSize + 1, '\0');
      auto [n, rerr] = ReadFullFs(*f, content.data(), content.size());
      if (Error cerr = f->Close()) {
        s_->log(util::Sprintf("close %s: %s", name.c_str(), cerr.Text().c_str()));
      }
      if (rerr && rerr != ErrEOF() && rerr != ErrUnexpectedEOF()) return {{}, rerr};
      content.resize(n);
      return {std::move(content), {}};
    };
    internal::ManifestChoice c = internal::ChooseManifest(names, read);
    for (const std::string& line : c.log) s_->log(line);
    if (!c.manifest) {
      if (c.err) return {nullptr, c.err};
      return {nullptr, Error::Make<ErrOS>("open", s_->join("CURRENT"), ENOENT)};
    }
    if (s_->readOnly) {
      // The pending pointer is read where it is; the next writable open completes the switch
      // and removes the stale names.
      return {std::make_shared<file>(s_, *c.manifest, FileType::kManifest), {}};
    }
    bool changed = false;
    if (!c.rename_from.empty()) {
      if (Error rerr = s_->fs->Rename(s_->join(c.rename_from), s_->join("CURRENT"))) {
        s_->log(util::Sprintf("%s -> CURRENT: %s", c.rename_from.c_str(), rerr.Text().c_str()));
      } else {
        changed = true;
      }
    }
    for (const std::string& name : c.remove) {
      if (Error rerr = s_->fs->Remove(s_->join(name))) {
        s_->log(util::Sprintf("remove %s: %s", name.c_str(), rerr.Text().c_str()));
      } else {
        changed = true;
      }
    }
    if (changed) {
      if (Error serr = s_->fs->SyncDir(s_->path)) {
        s_->log(util::Sprintf("sync dir: %s", serr.Text().c_str()));
      }
    }
    return {std::make_shared<file>(s_, *c.manifest, FileType::kManifest), {}};
  }

  Result<std::unique_ptr<util::Releaser>> Lock() override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return {nullptr, ErrClosed()};
    if (s_->slock) return {nullptr, ErrLocked()};
    auto l = std::make_unique<storageLock>(s_);
    s_->slock = l.get();
    return {std::move(l), {}};
  }

  void Log(std::string_view text) override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return;
    s_->doLog(ts, text);
  }

  Error SetManifest(const File& fd) override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return ErrClosed();
    if (s_->readOnly) return ErrReadOnly();
    auto* f = dynamic_cast<const file*>(&fd);
    if (!f || f->s_ != s_ || f->t_ != FileType::kManifest) return ErrInvalidFile();
    unsigned long long num = f->num_;
    std::string pname = util::Sprintf("CURRENT.%llu", num);
    std::string p = s_->join(pname);
    auto fail = [&](const Error& err, bool created) {
      if (created) {
        if (Error rerr = s_->fs->Remove(p)) {
          s_->log(util::Sprintf("remove %s: %s", pname.c_str(), rerr.Text().c_str()));
        }
      }
      s_->log(util::Sprintf("CURRENT: %s", err.Text().c_str()));
      return err;
    };
    auto [w, err] = s_->fs->Open(p, OpenMode::kWriteTrunc);
    if (err) return fail(err, false);
    std::string content = f->name() + "\n";
    if (Error werr = w->Write(content).err) {
      (void)w->Close();
      return fail(werr, true);
    }
    if (Error serr = w->Sync()) {
      (void)w->Close();
      return fail(serr, true);
    }
    if (Error cerr = w->Close()) {
      s_->log(util::Sprintf("close %s: %s", pname.c_str(), cerr.Text().c_str()));
    }
    if (Error rerr = s_->fs->Rename(p, s_->join("CURRENT"))) return fail(rerr, true);
    if (Error derr = s_->fs->SyncDir(s_->path)) {
      Error nd = Error::Make<ErrNotDurable>(derr);
      s_->log(util::Sprintf("CURRENT: %s", nd.Text().c_str()));
      return nd;
    }
    return {};
  }

  Result<std::string> KeepLost(const File& fd) override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return {{}, ErrClosed()};
    if (s_->readOnly) return {{}, ErrReadOnly()};
    auto* f = dynamic_cast<const file*>(&fd);
    if (!f || f->s_ != s_) return {{}, ErrInvalidFile()};
    if (f->open_) return {{}, ErrFileOpen()};
    const std::string lost = s_->join(kLostDir);
    if (Error err = s_->fs->MkdirAll(lost)) return {{}, err};
    const std::string kept = std::string(kLostDir) + "/" + f->name();
    if (Error err = s_->fs->RenameNoReplace(s_->join(f->name()), s_->join(kept))) {
      return {{}, err};
    }
    // The folder's entry (when just made) and the removal of the old name live in the
    // directory, the new name in the folder: both must be durable.
    if (Error err = s_->fs->SyncDir(lost)) return {{}, err};
    if (Error err = s_->fs->SyncDir(s_->path)) return {{}, err};
    return {kept, {}};
  }

  Result<std::vector<FileInfo>> GetLostFiles() override {
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->open < 0) return {{}, ErrClosed()};
    auto [l, err] = s_->fs->List(s_->join(kLostDir));
    if (err) {
      if (IsNotExist(err)) return {{}, {}};
      return {{}, err};
    }
    std::vector<FileInfo> out;
    for (const std::string& name : l.names) {
      if (auto fi = ParseFileName(name)) out.push_back(*fi);
    }
    return {std::move(out), {}};
  }

  bool ReadOnly() const override { return s_->readOnly; }
  bool BesideWriter() const override { return s_->besideWriter; }

 private:
  // Lists the directory; `mu` held.
  Result<std::vector<std::string>> list() {
    auto [l, err] = s_->fs->List(s_->path);
    if (err) return {{}, err};
    if (l.close_err) s_->log(util::Sprintf("close dir: %s", l.close_err.Text().c_str()));
    return {std::move(l.names), {}};
  }

  static Result<size_t> ReadFullFs(FsFile& f, char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto [k, err] = f.Read(dst + got, n - got);
      got += k;
      if (err) return {got, err};
      if (k == 0) return {got, ErrEOF()};
    }
    return {got, {}};
  }

  std::shared_ptr<state> s_;
  bool armed_ = true;  // guarded by mu
};

// Whether err is a lock's refusal because another holder has it (rather than a failure to
// open the lock file): "lock" with EAGAIN, or EACCES, which some systems answer instead.
bool isLockHeld(const Error& err) {
  auto* e = errors::As<ErrOS>(err);
  return e && e->Op() == "lock" && (e->Errno() == EAGAIN || e->Errno() == EACCES);
}

// The read-only storage: nothing is created, the lock is shared or absent, no info log.
Result<StoragePtr> openReadOnly(const std::string& path, std::shared_ptr<Fs> fs) {
  // The directory must exist: listing it tells without creating it.
  if (auto [l, err] = fs->List(path); err) return {nullptr, err};
  auto s = std::make_shared<state>();
  s->path = path;
  s->fs = std::move(fs);
  s->readOnly = true;
  auto [lock, lerr] = s->fs->LockShared(s->join("LOCK"));
  if (!lerr) {
    s->flock = std::move(lock);
  } else if (isLockHeld(lerr)) {
    // A writer has the database open: read the files as they are (see BesideWriter).
    s->besideWriter = true;
  }
  // Otherwise LOCK could not be opened for reading (missing on a read-only copy, or
  // unreadable): no writer can be told from its lock, so the storage goes on without one.
  return {std::make_unique<fileStorage>(std::move(s)), {}};
}

}  // namespace

Result<StoragePtr> OpenFs(const std::string& path, std::shared_ptr<Fs> fs, const OpenOptions& o) {
  if (o.ReadOnly) return openReadOnly(path, std::move(fs));
  if (Error err = fs->MkdirAll(path)) return {nullptr, err};
  auto s = std::make_shared<state>();
  s->path = path;
  s->fs = std::move(fs);
  auto [lock, lerr] = s->fs->Lock(s->join("LOCK"));
  if (lerr) {
    if (isLockHeld(lerr)) return {nullptr, Error::Make<ErrInUse>(path)};
    return {nullptr, lerr};
  }
  (void)s->fs->Rename(s->join("LOG"), s->join("LOG.old"));
  auto [logw, oerr] = s->fs->Open(s->join("LOG"), OpenMode::kWriteNoTrunc);
  if (oerr) {
    (void)lock->Release();
    return {nullptr, oerr};
  }
  s->flock = std::move(lock);
  s->logw = std::move(logw);
  return {std::make_unique<fileStorage>(std::move(s)), {}};
}

Result<StoragePtr> OpenFile(const std::string& path, const OpenOptions& o) {
  return OpenFs(path, SystemFs(), o);
}

}  // namespace leveldb::storage
