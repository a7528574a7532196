// Error kinds shared across the engine.
//
// Every corruption, wherever it is found, reaches callers wrapped in `ErrCorrupted`, which also
// names the file concerned. `IsCorrupted` tells corruption from other failures; `SetFile`
// attaches the file once the caller knows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "leveldb/errors/error.h"
#include "leveldb/storage/file_info.h"

namespace leveldb::errors {

// A corruption of some kind, found in `file` (absent when unknown).
class ErrCorrupted : public ErrorBase {
 public:
  ErrCorrupted(std::optional<storage::FileInfo> file, Error err)
      : file_(file), err_(std::move(err)) {}

  // Without a file: the inner message alone; else "<inner> [file=<name>]".
  std::string Text() const override;

  const std::optional<storage::FileInfo>& File() const { return file_; }
  const Error& Err() const { return err_; }

 private:
  friend Error SetFile(const Error& err, const storage::FileInfo& file);
  std::optional<storage::FileInfo> file_;
  Error err_;
};

// Files that the database needs but the directory lacks: the table files that the manifest
// lists, or files without a number such as "CURRENT". The text names every one of them,
// "file missing: 000005.ldb, 000009.ldb", so that the user knows what to look for.
class ErrMissingFiles : public ErrorBase {
 public:
  explicit ErrMissingFiles(std::vector<storage::FileInfo> files) : files_(std::move(files)) {}
  // Files named by their name alone (they have no number).
  explicit ErrMissingFiles(std::vector<std::string> names) : names_(std::move(names)) {}
  std::string Text() const override;
  const std::vector<storage::FileInfo>& Files() const { return files_; }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  std::vector<storage::FileInfo> files_;
  std::vector<std::string> names_;
};

// Wraps `err` as a corruption of `file` (absent when unknown).
Error NewErrCorrupted(std::optional<storage::FileInfo> file, Error err);

// True exactly when `err` is an `ErrCorrupted`.
bool IsCorrupted(const Error& err);

// When `err` is an `ErrCorrupted`, sets its file in place and returns it; any other error is
// returned unchanged. Only for errors that no other thread can see yet.
Error SetFile(const Error& err, const storage::FileInfo& file);

// Shared values. Each is one object for the whole program, made on first use.
const Error& ErrNotFound();     // "leveldb: not found"
const Error& ErrReleased();     // "leveldb: resource already relesed"
const Error& ErrHasReleaser();  // "leveldb: releaser already defined"

}  // namespace leveldb::errors
