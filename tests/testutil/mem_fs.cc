/*
 * Keeps a file system in memory as two parallel states: what running code sees and what has been
 * synced. Directories map names to shared nodes, and a node holds its current bytes beside those
 * of its last sync. An operation such as Rename takes mu_, asks fault() whether to fail, changes
 * the current state and then calls record(). Sync and SyncDir copy current to durable, one for
 * bytes and the other for names, while Crash rebuilds current from durable. File and lock objects
 * keep the MemFs alive and compare a saved epoch with its counters to learn that they are dead.
 */
#include "testutil/mem_fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace leveldb::testutil {

// The op value indexes the table, so the names must stay in the order of the enum; kCount_ has no
// entry.
const char* OpName(Op op) {
  static const char* const kNames[] = {"create", "open",   "read",    "write", "sync",
                                       "rename", "remove", "syncdir", "list",  "lock"};
  return kNames[static_cast<int>(op)];
}

namespace {

// Only the last path component counts: /db/LOG matches, /db/LOG/x does not.
bool isInfoLog(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name == "LOG" || name == "LOG.old";
}

Error osErr(const char* op, const std::string& path, int e) {
  return Error::Make<storage::ErrOS>(op, path, e);
}

}  // namespace

// An open file. It holds the node itself, so it goes on working after its name is renamed or
// removed. path_ stays the name used at open, and faults and snapshots go by that name.
class memFile final : public storage::FsFile {
 public:
  memFile(std::shared_ptr<MemFs> fs, std::shared_ptr<MemFs::Node> node, std::string path,
          bool writable, uint64_t epoch)
      : fs_(std::move(fs)),
        node_(std::move(node)),
        path_(std::move(path)),
        writable_(writable),
        epoch_(epoch) {}

  // Sequential read from pos_. A short read at the end carries no error; EOF comes with the next
  // call. For 5 bytes read 4 at a time the results are 4, 1, then EOF. The check comes before the
  // fault, so a closed or dead handle neither counts nor uses up a planned fault.
  Result<size_t> Read(char* dst, size_t n) override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (Error e = check(false)) return {0, e};
    if (Error e = fs_->fault(Op::kRead, path_)) return {0, e};
    if (n == 0) return {0, {}};
    if (pos_ >= node_->data.size()) return {0, storage::ErrEOF()};
    size_t k = std::min(n, node_->data.size() - pos_);
    std::memcpy(dst, node_->data.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }

  // Unlike Read, leaves pos_ alone and reports EOF together with a short result: 4 bytes asked at
  // offset 3 of a 5-byte file give 2 bytes and EOF.
  Result<size_t> ReadAt(char* dst, size_t n, uint64_t off) override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (Error e = check(false)) return {0, e};
    if (Error e = fs_->fault(Op::kRead, path_)) return {0, e};
    const std::string& d = node_->data;
    if (off >= d.size()) return {0, n == 0 ? Error() : storage::ErrEOF()};
    size_t k = std::min<uint64_t>(n, d.size() - off);
    std::memcpy(dst, d.data() + off, k);
    return {k, k < n ? storage::ErrEOF() : Error()};
  }

  // A whence other than SEEK_SET and SEEK_CUR counts from the end. A position past the end is
  // accepted, and a later Write fills the gap.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (Error e = check(false)) return {0, e};
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                        : static_cast<int64_t>(node_->data.size());
    if (base + offset < 0) return {0, osErr("seek", path_, EINVAL)};
    pos_ = static_cast<size_t>(base + offset);
    return {static_cast<int64_t>(pos_), {}};
  }

  Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (Error e = check(true)) return {0, e};
    if (Error e = fs_->fault(Op::kWrite, path_)) return {0, e};
    std::string& d = node_->data;
    // Only ever grows the data, so overwriting at the start keeps the old tail. When pos_ lies
    // past the end, resize fills the gap with zero bytes.
    if (d.size() < pos_ + data.size()) d.resize(pos_ + data.size());
    std::memcpy(d.data() + pos_, data.data(), data.size());
    pos_ += data.size();
    if (!isInfoLog(path_)) fs_->record("write " + path_);
    return {data.size(), {}};
  }

  // Copies the node's whole content, so bytes written through another handle on the same file
  // become durable too. The file's name does not; that takes SyncDir.
  Error Sync() override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (Error e = check(true)) return e;
    if (Error e = fs_->fault(Op::kSync, path_)) return e;
    node_->synced = node_->data;
    if (!isInfoLog(path_)) fs_->record("sync " + path_);
    return {};
  }

  // Skips the epoch test, so a handle killed by Crash or FailOpenHandles still closes without
  // error. A second Close gives EBADF.
  Error Close() override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (closed_) return osErr("close", path_, EBADF);
    closed_ = true;
    return {};
  }

 private:
  // Call with mu_ held. A handle works in one direction only: reading from one opened for writing
  // gives EBADF, as does writing to one opened for reading.
  Error check(bool write) const {
    if (closed_) return osErr("use", path_, EBADF);
    if (epoch_ != fs_->fileEpoch_) return osErr("use", path_, EIO);
    if (write != writable_) return osErr(write ? "write" : "read", path_, EBADF);
    return {};
  }

  std::shared_ptr<MemFs> fs_;
  std::shared_ptr<MemFs::Node> node_;
  std::string path_;
  bool writable_;
  uint64_t epoch_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A held lock, exclusive or shared. Destroying it releases it, and done_ turns repeated releases
// into no-ops.
class memLock final : public storage::FsLock {
 public:
  memLock(std::shared_ptr<MemFs> fs, std::string path, uint64_t epoch, bool shared)
      : fs_(std::move(fs)), path_(std::move(path)), epoch_(epoch), shared_(shared) {}
  ~memLock() override { (void)Release(); }
  Error Release() override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (done_) return {};
    done_ = true;
    // Crash and Restore have emptied the lock tables, and the path may since have a new holder
    // whose entry must not be erased. FailOpenHandles does not change epoch_, so locks outlive it.
    if (epoch_ != fs_->epoch_) return {};
    if (!shared_) {
      fs_->locks_.erase(path_);
    } else if (--fs_->sharedLocks_[path_] == 0) {
      fs_->sharedLocks_.erase(path_);
    }
    return {};
  }

 private:
  std::shared_ptr<MemFs> fs_;
  std::string path_;
  uint64_t epoch_;
  bool shared_;
  bool done_ = false;
};

MemFs::MemFs(uint64_t seed) : rng_(seed) {}

// Splits at the last slash: /db/x gives /db and x, /x gives / and x, and a bare x gives . and x. A
// trailing slash leaves the name empty.
std::pair<std::string, std::string> MemFs::split(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

MemFs::Dir* MemFs::dir(const std::string& path) {
  auto it = dirs_.find(path);
  return it == dirs_.end() ? nullptr : &it->second;
}

// Counts every operation outside the info log, then applies the plan for its kind. With n = 2 the
// first match lowers remaining to 1 and passes, and the second fires. A sticky plan stays armed
// with remaining at 1, so later matches fire as well.
Error MemFs::fault(Op op, const std::string& path) {
  if (isInfoLog(path)) return {};
  counts_[static_cast<int>(op)]++;
  Plan& p = plans_[static_cast<int>(op)];
  if (!p.armed) return {};
  if (!p.name_part.empty() && split(path).second.find(p.name_part) == std::string::npos) {
    return {};
  }
  if (p.remaining > 1) {
    p.remaining--;
    return {};
  }
  if (!p.sticky) p.armed = false;
  injected_++;
  return osErr(OpName(op), path, p.errnum);
}

// Call it after the change, so that the snapshot shows the result. Each one copies all files
// twice.
void MemFs::record(const std::string& what) {
  if (!recording_) return;
  snaps_.push_back({what, files(false), files(true)});
}

// The durable view pairs synced names with synced bytes, so a file whose name was synced but whose
// data never was appears empty.
std::map<std::string, std::string> MemFs::files(bool durable) const {
  std::map<std::string, std::string> out;
  for (const auto& [dpath, d] : dirs_) {
    for (const auto& [name, node] : durable ? d.durable : d.cur) {
      std::string full = dpath == "/" ? "/" + name : dpath + "/" + name;
      out[full] = durable ? node->synced : node->data;
    }
  }
  return out;
}

Error MemFs::MkdirAll(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Walks up from the path, adding each missing ancestor: /a/b adds /a/b, /a and /. Existing
  // directories keep their entries. Crash never drops a directory, so a new one needs no sync.
  for (;;) {
    dirs_.try_emplace(p);
    auto [parent, name] = split(p);
    if (parent == p || parent == "." || p == "/") break;
    p = parent;
  }
  return {};
}

Result<std::unique_ptr<storage::FsFile>> MemFs::Open(const std::string& path,
                                                     storage::OpenMode mode) {
  std::lock_guard<std::mutex> g(mu_);
  auto [dpath, name] = split(path);
  Dir* d = dir(dpath);
  bool write = mode != storage::OpenMode::kRead;
  // Asked before the existence checks, so an open that would end in ENOENT or EEXIST is still
  // counted and can take the planned fault.
  if (Error e = fault(write ? Op::kCreate : Op::kOpen, path)) return {nullptr, e};
  if (!d) return {nullptr, osErr("open", path, ENOENT)};
  auto it = d->cur.find(name);
  NodePtr node;
  if (it != d->cur.end()) {
    if (mode == storage::OpenMode::kWriteExcl) return {nullptr, osErr("open", path, EEXIST)};
    node = it->second;
    // Empties the current bytes but leaves synced alone, so a crash before the next Sync can bring
    // the old content back.
    if (mode == storage::OpenMode::kWriteTrunc) node->data.clear();
  } else {
    if (!write) return {nullptr, osErr("open", path, ENOENT)};
    node = std::make_shared<Node>();
    // The name goes into cur only and is lost in a crash unless SyncDir follows.
    d->cur[name] = node;
  }
  if (write && !isInfoLog(path)) record("create " + path);
  return {std::make_unique<memFile>(shared_from_this(), node, path, write, fileEpoch_), {}};
}

// Replaces an existing target. Only cur changes, so a crash before SyncDir undoes the move. Name
// filters of a fault plan are matched against the source.
Error MemFs::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kRename, from)) return e;
  auto [fd, fname] = split(from);
  auto [td, tname] = split(to);
  Dir* a = dir(fd);
  Dir* b = dir(td);
  if (!a || !b || !a->cur.count(fname)) return osErr("rename", from + " " + to, ENOENT);
  // Holding the node before the erase also makes a rename onto the same name work.
  NodePtr n = a->cur[fname];
  a->cur.erase(fname);
  b->cur[tname] = n;
  if (!isInfoLog(to)) record("rename " + from + " " + to);
  return {};
}

// Both names share one node, so writes and syncs through either show under both. It counts as
// kRename and obeys that plan.
Error MemFs::Link(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kRename, from)) return e;
  auto [fd, fname] = split(from);
  auto [td, tname] = split(to);
  Dir* a = dir(fd);
  Dir* b = dir(td);
  if (!a || !b || !a->cur.count(fname)) return osErr("link", from + " " + to, ENOENT);
  if (b->cur.count(tname)) return osErr("link", from + " " + to, EEXIST);
  b->cur[tname] = a->cur[fname];
  record("link " + from + " " + to);
  return {};
}

// Like Rename, but an existing target gives EEXIST. Test and move happen under one hold of mu_, so
// no other thread can create the target in between.
Error MemFs::RenameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kRename, from)) return e;
  auto [fd, fname] = split(from);
  auto [td, tname] = split(to);
  Dir* a = dir(fd);
  Dir* b = dir(td);
  if (!a || !b || !a->cur.count(fname)) return osErr("rename", from + " " + to, ENOENT);
  if (b->cur.count(tname)) return osErr("rename", from + " " + to, EEXIST);
  NodePtr n = a->cur[fname];
  a->cur.erase(fname);
  b->cur[tname] = n;
  record("rename " + from + " " + to);
  return {};
}

// Drops the name from cur only; the node lives on while an open file, another name or the durable
// map refers to it.
Error MemFs::Remove(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kRemove, path)) return e;
  auto [dpath, name] = split(path);
  Dir* d = dir(dpath);
  if (!d || !d->cur.erase(name)) return osErr("remove", path, ENOENT);
  record("remove " + path);
  return {};
}

Result<storage::Listing> MemFs::List(const std::string& dpath) {
  std::lock_guard<std::mutex> g(mu_);
  // The added slash makes the file name empty, so a plan with a name_part never matches a listing;
  // SyncDir does the same.
  if (Error e = fault(Op::kList, dpath + "/")) return {{}, e};
  Dir* d = dir(dpath);
  if (!d) return {{}, osErr("open", dpath, ENOENT)};
  storage::Listing l;
  for (const auto& [name, node] : d->cur) l.names.push_back(name);
  // Shuffling draws from the same generator as Crash, so a seed repeats a run only if listings and
  // crashes come in the same order.
  if (!sorted_) std::shuffle(l.names.begin(), l.names.end(), rng_);
  return {std::move(l), {}};
}

Error MemFs::SyncDir(const std::string& dpath) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kSyncDir, dpath + "/")) return e;
  Dir* d = dir(dpath);
  if (!d) return osErr("open", dpath, ENOENT);
  // Copies names, not bytes: the durable content of each file still depends on its own Sync.
  d->durable = d->cur;
  record("syncdir " + dpath);
  return {};
}

Result<std::unique_ptr<storage::FsLock>> MemFs::Lock(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kLock, path)) return {nullptr, e};
  auto [dpath, name] = split(path);
  Dir* d = dir(dpath);
  if (!d) return {nullptr, osErr("open", path, ENOENT)};
  if (!d->cur.count(name)) d->cur[name] = std::make_shared<Node>();
  // The shared test comes first, so a refusal adds nothing to locks_. A lock file created just
  // above stays even when the lock is refused.
  if (sharedLocks_.count(path) || !locks_.insert(path).second) {
    return {nullptr, osErr("lock", path, EAGAIN)};
  }
  return {std::make_unique<memLock>(shared_from_this(), path, epoch_, false), {}};
}

Result<std::unique_ptr<storage::FsLock>> MemFs::LockShared(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = fault(Op::kLock, path)) return {nullptr, e};
  auto [dpath, name] = split(path);
  Dir* d = dir(dpath);
  if (!d || !d->cur.count(name)) return {nullptr, osErr("open", path, ENOENT)};
  if (locks_.count(path)) return {nullptr, osErr("lock", path, EAGAIN)};
  sharedLocks_[path]++;
  return {std::make_unique<memLock>(shared_from_this(), path, epoch_, true), {}};
}

// An n of zero or less disarms the plan for this kind.
void MemFs::FailNth(Op op, int n, const std::string& name_part, bool sticky, int errnum) {
  std::lock_guard<std::mutex> g(mu_);
  Plan& p = plans_[static_cast<int>(op)];
  p.armed = n > 0;
  p.remaining = n;
  p.name_part = name_part;
  p.sticky = sticky;
  p.errnum = errnum;
}

// Also resets the injected total, but not the per-kind counts.
void MemFs::ClearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  for (Plan& p : plans_) p = Plan{};
  injected_ = 0;
}

int MemFs::FaultsInjected() const {
  std::lock_guard<std::mutex> g(mu_);
  return injected_;
}

int MemFs::Count(Op op) const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_[static_cast<int>(op)];
}

void MemFs::Crash() {
  std::lock_guard<std::mutex> g(mu_);
  // A node linked under several names is torn once, so all its names show the same bytes.
  std::set<Node*> done;
  for (auto& [dpath, d] : dirs_) {
    d.cur = d.durable;
    for (auto& [name, node] : d.cur) {
      if (!done.insert(node.get()).second) continue;
      Node& n = *node;
      if (n.data != n.synced) {
        if (n.data.size() > n.synced.size() && n.data.compare(0, n.synced.size(), n.synced) == 0) {
          // Appended since the sync: keep a random part of the tail.
          size_t extra = n.data.size() - n.synced.size();
          // With "ab" synced and "abcde" current, extra is 3 and keep is 0 to 3, so anything from
          // "ab" to "abcde" can survive.
          size_t keep = std::uniform_int_distribution<size_t>(0, extra)(rng_);
          n.data.resize(n.synced.size() + keep);
        } else if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
          n.data = n.synced;
        } else {
          n.data.resize(std::uniform_int_distribution<size_t>(0, n.data.size())(rng_));
        }
      }
      // Whatever survived is now on disk, so a second crash with no writes in between changes
      // nothing.
      n.synced = n.data;
    }
  }
  locks_.clear();
  sharedLocks_.clear();
  epoch_++;
  fileEpoch_++;
  record("crash");
}

// Moves only fileEpoch_, which open files compare; locks compare epoch_ and stay held.
void MemFs::FailOpenHandles() {
  std::lock_guard<std::mutex> g(mu_);
  fileEpoch_++;
}

void MemFs::SetRecording(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  recording_ = on;
}

// Returns a copy. Snapshots pile up over the object's life, and switching recording off keeps
// them.
std::vector<MemFs::Snapshot> MemFs::Snapshots() const {
  std::lock_guard<std::mutex> g(mu_);
  return snaps_;
}

// Directories absent from the image remain, but empty. Linked names come back as separate files,
// and no snapshot is taken.
void MemFs::Restore(const std::map<std::string, std::string>& image) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [dpath, d] : dirs_) d.cur.clear(), d.durable.clear();
  for (const auto& [path, content] : image) {
    auto [dpath, name] = split(path);
    Dir& d = dirs_[dpath];
    auto node = std::make_shared<Node>(Node{content, content});
    d.cur[name] = node;
    d.durable[name] = node;
  }
  locks_.clear();
  sharedLocks_.clear();
  epoch_++;
  fileEpoch_++;
}

std::map<std::string, std::string> MemFs::Files() const {
  std::lock_guard<std::mutex> g(mu_);
  return files(false);
}

std::map<std::string, std::string> MemFs::DurableFiles() const {
  std::lock_guard<std::mutex> g(mu_);
  return files(true);
}

bool MemFs::Exists(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto [dpath, name] = split(path);
  auto it = dirs_.find(dpath);
  return it != dirs_.end() && it->second.cur.count(name);
}

// An empty file also gives "", so use Exists to tell it from a missing one.
std::string MemFs::Contents(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto [dpath, name] = split(path);
  auto it = dirs_.find(dpath);
  if (it == dirs_.end()) return "";
  auto f = it->second.cur.find(name);
  return f == it->second.cur.end() ? "" : f->second->data;
}

// Bypasses faults and recording, and creates the directory if needed. The path gets a new node, so
// files already open on it keep the old content.
void MemFs::Put(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> g(mu_);
  auto [dpath, name] = split(path);
  Dir& d = dirs_[dpath];
  auto node = std::make_shared<Node>(Node{content, content});
  d.cur[name] = node;
  d.durable[name] = node;
}

void MemFs::SetSortedListing(bool sorted) {
  std::lock_guard<std::mutex> g(mu_);
  sorted_ = sorted;
}

}  // namespace leveldb::testutil
