// An in-memory file system for tests, with injected faults, power cuts and snapshots.
//
//   auto fs = std::make_shared<testutil::MemFs>(/*seed=*/42);
//   auto [st, err] = storage::OpenFs("/db", fs);          // a real file storage over memory
//   fs->FailNth(testutil::Op::kSync, 2);                  // the 2nd sync from now fails (EIO)
//   ... run the engine ...
//   fs->Crash();                                          // power cut
//   auto [st2, err2] = storage::OpenFs("/db", fs);        // reopen what survived
//
// Model of durability (what `Crash` keeps):
//   - A file's content is durable up to its last `Sync`; a sync covers every earlier write to
//     that file. Data written since is dropped or torn at a random point (seeded).
//   - Names created, renamed or removed since the directory's last `SyncDir` are lost: the
//     directory returns to its entries at that sync (a removed file comes back with its durable
//     content, a created one vanishes, a rename is undone).
//   - Every handle and lock from before the crash is dead: its operations fail with EIO.
//   A process must not go on using the file system after `Crash`: its later operations would
//   act on the reverted directory (a file created and synced before the cut, whose name the
//   cut dropped, would pass a directory sync made after it, so a write in it would count as
//   durable). To cut under a running process, first make every operation fail (sticky
//   `FailNth`), as the process is dead in a real power cut.
// Device errors: `FailOpenHandles` makes every open file fail with EIO from then on while
// names and content stay and new opens work (a process that goes on after I/O errors).
// Faults: `FailNth` makes the n-th later operation of a kind fail with an `ErrOS` (EIO by
// default), once or from then on; optional: only operations on names containing a text. The
// info log ("LOG", "LOG.old") is never failed or counted, so sweeps see only engine files.
// Recording: with `SetRecording(true)` a snapshot of every directory is taken after each
// mutating operation: the visible files and the power-cut image with all unsynced data dropped.
// Listing order is shuffled (seeded) unless `SetSortedListing(true)`.
//
// Thread safe: one mutex guards everything. Create it with std::make_shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "leveldb/storage/fs.h"

namespace leveldb::testutil {

enum class Op {
  kCreate,  // Open for writing (creating, exclusively or not, or truncating)
  kOpen,    // Open for reading
  kRead,
  kWrite,
  kSync,    // file sync
  kRename,  // Rename and RenameNoReplace
  kRemove,
  kSyncDir,
  kList,
  kLock,
  kCount_,
};

const char* OpName(Op op);

class MemFs : public storage::Fs, public std::enable_shared_from_this<MemFs> {
 public:
  explicit MemFs(uint64_t seed = 1);

  // ---- Fs ----
  Error MkdirAll(const std::string& path) override;
  Result<std::unique_ptr<storage::FsFile>> Open(const std::string& path,
                                                storage::OpenMode mode) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error RenameNoReplace(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
  Error Link(const std::string& from, const std::string& to) override;
  Result<storage::Listing> List(const std::string& dir) override;
  Error SyncDir(const std::string& dir) override;
  Result<std::unique_ptr<storage::FsLock>> Lock(const std::string& path) override;
  // Shared with other shared holders; never creates the file (ENOENT from "open").
  Result<std::unique_ptr<storage::FsLock>> LockShared(const std::string& path) override;

  // ---- Faults ----
  // The n-th (1 = the next) operation of kind op from now on, counting only operations whose
  // file name contains `name_part`, fails with errno `errnum`; with `sticky`, so does every one
  // after it. A new call replaces the earlier plan for that kind.
  void FailNth(Op op, int n, const std::string& name_part = "", bool sticky = false,
               int errnum = 5 /* EIO */);
  // Cancels every planned fault.
  void ClearFaults();
  // How many faults fired since construction (or the last ClearFaults).
  int FaultsInjected() const;
  // Operations of a kind so far (counted whether or not they failed; the info log excluded).
  int Count(Op op) const;

  // ---- Power cut ----
  void Crash();
  // Every file handle open now fails with EIO from now on; content, names and locks stay,
  // later opens work.
  void FailOpenHandles();

  // ---- Recording ----
  struct Snapshot {
    std::string op;                              // e.g. "rename /db/CURRENT.5 /db/CURRENT"
    std::map<std::string, std::string> files;    // full path -> content, as visible
    std::map<std::string, std::string> durable;  // what a power cut now would leave (no tearing)
  };
  void SetRecording(bool on);
  std::vector<Snapshot> Snapshots() const;
  // Replaces every file with the given image (all of it durable); handles and locks die.
  void Restore(const std::map<std::string, std::string>& files);

  // ---- Inspection ----
  std::map<std::string, std::string> Files() const;  // full path -> content, visible
  std::map<std::string, std::string> DurableFiles() const;
  bool Exists(const std::string& path) const;
  std::string Contents(const std::string& path) const;  // "" when missing
  // Creates or replaces a file with content, durably (name and data).
  void Put(const std::string& path, const std::string& content);
  void SetSortedListing(bool sorted);

 private:
  friend class memFile;
  friend class memLock;
  struct Node {
    std::string data;
    std::string synced;
  };
  using NodePtr = std::shared_ptr<Node>;
  struct Dir {
    std::map<std::string, NodePtr> cur, durable;
  };
  struct Plan {
    bool armed = false;
    int remaining = 0;
    std::string name_part;
    bool sticky = false;
    int errnum = 5;
  };

  static std::pair<std::string, std::string> split(const std::string& path);
  // Counts the operation and decides whether it fails; mu_ held.
  Error fault(Op op, const std::string& path);
  void record(const std::string& what);                          // mu_ held
  std::map<std::string, std::string> files(bool durable) const;  // mu_ held
  Dir* dir(const std::string& path);                             // mu_ held; null when missing

  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  std::map<std::string, Dir> dirs_;
  std::set<std::string> locks_;             // held exclusively
  std::map<std::string, int> sharedLocks_;  // held shared, with the number of holders
  uint64_t epoch_ = 0;      // bumped by Crash and Restore; older handles and locks are dead
  uint64_t fileEpoch_ = 0;  // bumped with epoch_ and by FailOpenHandles; older files are dead
  Plan plans_[static_cast<int>(Op::kCount_)];
  int counts_[static_cast<int>(Op::kCount_)] = {};
  int injected_ = 0;
  bool recording_ = false;
  bool sorted_ = false;
  std::vector<Snapshot> snaps_;
};

}  // namespace leveldb::testutil
