// A file system that passes every call to another, for test wrappers that change only a few of
// them (delay, count or fail some operations): they derive from it and override those.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "leveldb/storage/fs.h"

namespace leveldb::testutil {

// Forwards each operation every file system must have; RenameNoReplace, Link and LockShared
// keep the defaults of `storage::Fs`.
class ForwardingFs : public storage::Fs {
 public:
  explicit ForwardingFs(std::shared_ptr<storage::Fs> base) : base_(std::move(base)) {}

  Error MkdirAll(const std::string& p) override { return base_->MkdirAll(p); }
  Result<std::unique_ptr<storage::FsFile>> Open(const std::string& p,
                                                storage::OpenMode mode) override {
    return base_->Open(p, mode);
  }
  Error Rename(const std::string& a, const std::string& b) override { return base_->Rename(a, b); }
  Error Remove(const std::string& p) override { return base_->Remove(p); }
  Result<storage::Listing> List(const std::string& d) override { return base_->List(d); }
  Error SyncDir(const std::string& d) override { return base_->SyncDir(d); }
  Result<std::unique_ptr<storage::FsLock>> Lock(const std::string& p) override {
    return base_->Lock(p);
  }

 protected:
  std::shared_ptr<storage::Fs> base_;
};

}  // namespace leveldb::testutil
