// A fresh directory for one test, removed with everything in it when the object goes.
#pragma once

#include <string>

namespace leveldb::testutil {

class TempDir {
 public:
  // Makes $TMPDIR/leveldb-test-XXXXXX (or under /tmp). Fatal when that fails.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reads a whole file ("" when missing) and writes one, for tests that look at the disk.
std::string ReadFileOrEmpty(const std::string& path);
void WriteFileOrDie(const std::string& path, const std::string& content);

}  // namespace leveldb::testutil
