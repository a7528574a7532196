/*
 * Gives a test a scratch directory of its own, plus helpers that read or write a whole file. The
 * constructor is picked by platform; both variants store a newly created directory in path_ or
 * call util::Fatalf, and the destructor deletes that tree. The file helpers do not depend on the
 * class.
 */
#include "testutil/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "leveldb/util/format.h"

namespace leveldb::testutil {

#ifdef _WIN32
// Windows has no mkdtemp: a random name under the temporary folder, created exclusively.
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string dir = base && *base ? base : std::filesystem::temp_directory_path().string();
  std::random_device rd;
  for (int i = 0; i < 100; i++) {
    std::string p = dir + "/leveldb-test-" + std::to_string(rd()) + std::to_string(rd());
    std::error_code ec;
    // True just when this call made the directory. A name already taken gives false, and the loop
    // draws another.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  util::Fatalf("cannot make a temporary directory in %s", dir.c_str());
}
#else
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/leveldb-test-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so path_ must be copied afterwards.
  if (!mkdtemp(tmpl.data())) util::Fatalf("mkdtemp %s failed", tmpl.c_str());
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing filesystem_error out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) util::Fatalf("cannot write %s", path.c_str());
}

}  // namespace leveldb::testutil
