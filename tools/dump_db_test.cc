/*
 * Builds a real database in a temporary directory, closes it, and checks the text and status that
 * the registered db subcommand gives for it. The directory is dumped twice: first with an extra
 * table file added, then with a table removed. A listing taken before the first dump is compared
 * with one taken after it.
 */
#include <cstdio>
#include <filesystem>
#include <set>

#include "dump.h"
#include "dump_capture.h"
#include "gtest/gtest.h"
#include "leveldb/db.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/format.h"
#include "testutil/temp_dir.h"

namespace leveldb::dump {
namespace {

std::string runDb(const std::string& path, int* status) { return RunCommand("db", path, status); }

// Each entry is "name:size", so a file that is added, removed, renamed or resized makes two
// listings differ.
std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string() + ":" +
               std::to_string(std::filesystem::file_size(e.path())));
  }
  return out;
}

// The db dump must show the tables per level, the journal an open would replay and the files
// no version references, and must change nothing in the directory (no lock, no log rotation).
TEST(DumpDb, StateJournalsAndOrphans) {
  testutil::TempDir dir;
  {
    opt::Options o;
    // 300 entries of 7 + 200 bytes come to 62,100 bytes, several times this 16,384-byte buffer, so
    // tables get written while the test runs.
    o.WriteBuffer = 16 << 10;
    auto [db, err] = OpenFile(dir.path(), &o);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 300; i++) {
      ASSERT_FALSE(db->Put(util::Sprintf("key%04d", i), std::string(200, 'v')));
    }
    ASSERT_FALSE(db->Close());
  }
  std::string table;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".ldb") table = e.path().string();
  }
  ASSERT_FALSE(table.empty());
  // A valid table under a number the manifest does not list, so it must be reported as
  // unreferenced without changing the status.
  std::filesystem::copy_file(table, dir.Join("000999.ldb"));
  auto before = listing(dir.path());
  int status = 0;
  std::string out = runDb(dir.path(), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("CURRENT: MANIFEST-"), std::string::npos) << out;
  EXPECT_NE(out.find("level "), std::string::npos) << out;
  EXPECT_NE(out.find(" bytes \"key0000,v1\" .. \"key"), std::string::npos) << out;
  // The searches that follow start at their heading, so a match in earlier output does not count.
  size_t j = out.find("journals an open would replay:");
  ASSERT_NE(j, std::string::npos) << out;
  EXPECT_NE(out.find(".log", j), std::string::npos) << out;
  size_t u = out.find("files no version references:");
  ASSERT_NE(u, std::string::npos) << out;
  EXPECT_NE(out.find("000999.ldb", u), std::string::npos) << out;
  EXPECT_EQ(listing(dir.path()), before) << "the dump changed the directory";

  // The manifest still lists this table, so the second dump has to mark it and return 1.
  std::filesystem::remove(table);
  out = runDb(dir.path(), &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("(MISSING)"), std::string::npos) << out;
}

}  // namespace
}  // namespace leveldb::dump
