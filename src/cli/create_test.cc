// Tests of the create command's pieces in this process: the rename that never replaces, and the
// build directory beside the path.
#include "cli/create.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/path.h"
#include "leveldb/db.h"
#include "leveldb/storage/storage.h"
#include "testutil/temp_dir.h"

namespace leveldb::cli {
namespace {

namespace fs = std::filesystem;

int errnoOf(const Error& err) {
  auto* os = errors::As<storage::ErrOS>(err);
  return os ? os->Errno() : 0;
}

// The rename that publishes a new database must never replace what is at the target: a plain
// rename(2) silently replaces an empty directory and a file rename replaces a file. Both the
// renameat2 path and the fallback for file systems without it are walked.
TEST(RenameNoReplace, NeverReplaces) {
  struct Case {
    const char* name;
    const char* target;  // "" absent, "dir" an empty directory, "full" a directory with a file,
                         // "file" a plain file
    int wantErrno;
  };
  const Case cases[] = {
      {"nothing there", "", 0},
      {"an empty directory", "dir", EEXIST},
      {"a directory with a file", "full", EEXIST},
      {"a plain file", "file", EEXIST},
  };
  for (bool fallback : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fallback ? ", fallback" : ", renameat2"));
      testutil::TempDir tmp;
      const std::string from = tmp.Join("from"), to = tmp.Join("to");
      fs::create_directory(from);
      testutil::WriteFileOrDie(from + "/CURRENT", "new");
      const std::string kind = c.target;
      if (kind == "dir" || kind == "full") fs::create_directory(to);
      if (kind == "full") testutil::WriteFileOrDie(to + "/keep", "old");
      if (kind == "file") testutil::WriteFileOrDie(to, "old");

      const Error err = RenameNoReplace(from, to, fallback);
      EXPECT_EQ(errnoOf(err), c.wantErrno) << err.Text();
      if (c.wantErrno == 0) {
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(testutil::ReadFileOrEmpty(to + "/CURRENT"), "new");
      } else {
        // Both sides as they were.
        EXPECT_EQ(testutil::ReadFileOrEmpty(from + "/CURRENT"), "new");
        EXPECT_EQ(fs::is_directory(to), kind != "file");
        if (kind == "dir") {
          EXPECT_TRUE(fs::is_empty(to));
        } else if (kind == "full") {
          EXPECT_EQ(testutil::ReadFileOrEmpty(to + "/keep"), "old");
        } else {
          EXPECT_EQ(testutil::ReadFileOrEmpty(to), "old");
        }
      }
    }
  }
}

// A build directory left by a killed create (here under this very process number, as after a
// reboot) must be neither reused, which would mix its files into the new database, nor
// removed; the new database still appears at the path, and no build directory of its own is
// left. Missing parents are made, and a trailing slash names the same path.
TEST(CreateDatabase, PassesOverLeftoverBuildDirectories) {
  testutil::TempDir tmp;
  const std::string path = tmp.Join("a/b/db");
  const std::string leftover = path + ".creating-" + std::to_string(::getpid());
  fs::create_directories(leftover);
  testutil::WriteFileOrDie(leftover + "/MANIFEST-000001", "half made");

  ASSERT_FALSE(CreateDatabase(path + "/")) << "create";
  EXPECT_TRUE(fs::exists(path + "/CURRENT"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(leftover + "/MANIFEST-000001"), "half made");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.Join("a/b"))) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"db", fs::path(leftover).filename().string()}));
  {
    auto [db, err] = OpenFile(path, nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(db->Close());
  }

  // A second create on the existing path fails without touching it and leaves nothing behind.
  const Error err = CreateDatabase(path);
  EXPECT_EQ(errnoOf(err), EEXIST) << err.Text();
  names.clear();
  for (const auto& e : fs::directory_iterator(tmp.Join("a/b"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
}  // namespace leveldb::cli
