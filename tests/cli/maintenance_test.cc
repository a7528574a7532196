// End-to-end tests of the commands on a whole database: verify on healthy databases and the
// shared fixtures, stats and its estimate against a real count, and compact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "leveldb/db.h"
#include "leveldb/opt/options.h"
#include "leveldb/util/range.h"
#include "testutil/temp_dir.h"

namespace leveldb::clitest {
namespace {

namespace fs = std::filesystem;

using KV = std::map<std::string, std::string>;

// Writes n records (and overwrites every third one) with a small memory table, so that the
// database has several tables in more than one level and a journal.
void fill(const std::string& db, int n, int valueLen = 100) {
  Records r = NumberedRecords(
      n, "key", 7, [&](int i) { return std::string(valueLen, static_cast<char>('a' + i % 26)); });
  for (int i = 0; i < n; i += 3) r.emplace_back(NumberedKey("key", 7, i), "over");
  FillDb(db, r, {.writeBuffer = 64 << 10});
}

class MaintenanceTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.Join(name); }
  Outcome run(const std::vector<std::string>& args) { return clitest::Run(args, dir_.path()); }

  testutil::TempDir dir_;
};

// A verify that calls a sound database damaged (a false alarm on a level, a leftover, a
// journal's torn end, another program's files) fails here: every healthy database the tests
// make, and the shared fixtures, verify ok with status 0 and change nothing.
TEST_F(MaintenanceTest, VerifyOkOnHealthyDatabases) {
  ASSERT_EQ(run({"-create=" + path("empty")}).status, 0);
  fill(path("small"), 50);
  fill(path("tables"), 6000);
  std::vector<std::string> dbs = {"empty", "small", "tables"};
  // A database compacted into the deeper levels.
  fill(path("compacted"), 6000);
  ASSERT_EQ(run({"-compact=" + path("compacted")}).status, 0);
  dbs.push_back("compacted");
  for (const char* fx : {"chromium-extension-state", "chromium-local-storage"}) {
    if (copyFixture(fx, path(fx))) dbs.push_back(fx);
  }
  for (const std::string& name : dbs) {
    SCOPED_TRACE(name);
    const KV before = Contents(path(name));
    Outcome o = run({"-verify=" + path(name)});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find("ok: "), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("note: "), std::string::npos) << o.out;
    EXPECT_EQ(Contents(path(name)), before);
  }
}

// Stats that miscount the tables of a level or the records, or an estimate far off, fail here.
TEST_F(MaintenanceTest, StatsCountsAndEstimates) {
  fill(path("db"), 20000);
  const KV kv = Contents(path("db"));
  Outcome o = run({"-stats=" + path("db")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("records: " + std::to_string(kv.size()) + "\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("level 0: "), std::string::npos);
  EXPECT_NE(o.out.find("manifest MANIFEST-"), std::string::npos);
  EXPECT_NE(o.out.find("leveldb.stats:\nCompactions\n"), std::string::npos) << o.out;

  // The per-level lines add up to the tables the engine reports.
  auto [d, err] = OpenFile(path("db"), nullptr);
  ASSERT_FALSE(err);
  int tables = 0;
  for (int l = 0; l < 7; l++) {
    auto [n, perr] = d->GetProperty("leveldb.num-files-at-level" + std::to_string(l));
    ASSERT_FALSE(perr);
    tables += std::stoi(n);
    EXPECT_NE(o.out.find("level " + std::to_string(l) + ": " + n + " tables"), std::string::npos)
        << o.out;
  }
  ASSERT_FALSE(d->Close());
  EXPECT_NE(o.out.find("tables: " + std::to_string(tables) + " tables"), std::string::npos);

  Outcome e = run({"-stats=" + path("db"), "-estimate"});
  ASSERT_EQ(e.status, 0) << e.err;
  const size_t at = e.out.find("records: about ");
  ASSERT_NE(at, std::string::npos) << e.out;
  const double est = std::stod(e.out.substr(at + 15));
  EXPECT_GT(est, 0.5 * static_cast<double>(kv.size()));
  EXPECT_LT(est, 2.0 * static_cast<double>(kv.size()));

  Outcome bad = run({"-stats=" + path("db") + "/CURRENT"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Open db error due to", 0), 0u) << bad.err;
}

// A compact that loses or changes records, or does not shrink a database of overwritten keys,
// fails here.
TEST_F(MaintenanceTest, CompactKeepsRecordsAndShrinks) {
  fill(path("db"), 6000);
  const KV before = Contents(path("db"));
  Outcome o = run({"-compact=" + path("db")});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(o.out.rfind("before: ", 0), 0u) << o.out;
  const size_t after = o.out.find("\nafter: ");
  ASSERT_NE(after, std::string::npos) << o.out;
  auto bytesOf = [](const std::string& line) {
    const size_t comma = line.find(", ");
    return std::stoull(line.substr(comma + 2));
  };
  EXPECT_LT(bytesOf(o.out.substr(after + 1)), bytesOf(o.out.substr(0, after)));
  EXPECT_EQ(Contents(path("db")), before);
  // Everything is in the deeper levels now: level 0 is empty.
  Outcome s = run({"-stats=" + path("db")});
  EXPECT_NE(s.out.find("level 0: 0 tables, 0 bytes\n"), std::string::npos) << s.out;

  Outcome bad = run({"-compact=" + path("db") + "/CURRENT"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Open db error due to", 0), 0u) << bad.err;
}

// A verify or repair whose output, status or messages differ from what the help and README
// promise fails here: a damaged block is named by verify (status 1), repaired (status 0, the
// table kept in lost/), after which count works; a held lock fails the repair, changing nothing.
TEST_F(MaintenanceTest, VerifyAndRepairFromTheCommandLine) {
  fill(path("db"), 6000);
  std::string table;
  uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(path("db"))) {
    const std::string n = e.path().filename().string();
    if (n.size() > 4 && n.substr(n.size() - 4) == ".ldb" && e.file_size() > size) {
      table = n, size = e.file_size();
    }
  }
  ASSERT_FALSE(table.empty());
  std::string bytes = ReadAll(path("db/" + table));
  bytes[100] = static_cast<char>(bytes[100] ^ 1);
  WriteAll(path("db/" + table), bytes);

  Outcome v = run({"-verify=" + path("db")});
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out.rfind(table + ": offset ", 0), 0u) << v.out;
  EXPECT_NE(v.out.find("\n1 problem\n"), std::string::npos) << v.out;
  EXPECT_EQ(run({"-count=" + path("db")}).status, 1);

  // While another opener holds the lock, the repair changes nothing.
  {
    auto [d, err] = OpenFile(path("db"), nullptr);
    ASSERT_FALSE(err);
    Outcome held = run({"-repair=" + path("db")});
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.err.rfind("Repair failed due to", 0), 0u) << held.err;
    EXPECT_FALSE(fs::exists(path("db/lost")));
    ASSERT_FALSE(d->Close());
  }

  Outcome r = run({"-repair=" + path("db")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(table + ": offset ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("could not save 1 damaged blocks"), std::string::npos) << r.out;
  EXPECT_EQ(ReadAll(path("db/lost/" + table)), bytes);
  Outcome c = run({"-count=" + path("db")});
  EXPECT_EQ(c.status, 0) << c.err;
  Outcome again = run({"-verify=" + path("db")});
  EXPECT_EQ(again.status, 0) << again.out;
}

// A long verify, repair or compact looked hung at a terminal, and off one any progress byte
// would corrupt a log that standard error goes to. On a terminal each draws its progress line
// (what it measures: the bytes read and the records per second, or the bytes of the levels and
// those written) and clears it, with its result on standard output as usual; off one standard
// error stays empty.
TEST_F(MaintenanceTest, ProgressOnlyOnATerminal) {
  fill(path("db"), 6000);
  struct Case {
    std::string cmd;
    std::vector<std::string> parts;  // pieces of its progress line
    std::string result;              // how its standard output begins
  };
  const std::vector<Case> cases = {
      {"verify", {"% of ", " KiB", " records/s, ", " elapsed"}, "ok: "},
      {"repair", {"% of ", " KiB", " records/s, ", " elapsed"}, "read "},
      {"compact", {"compact: L", " written, ", " elapsed"}, "before: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    const std::string arg = "-" + c.cmd + "=" + path("db");
    Outcome o = RunOnTerminal({arg}, dir_.path());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out.rfind(c.result, 0), 0u) << o.out;
    EXPECT_EQ(o.err.rfind("\r" + c.cmd + ": ", 0), 0u) << o.err;
    for (const std::string& p : c.parts) EXPECT_NE(o.err.find(p), std::string::npos) << p;
    // Every byte is a redraw of the line or its clearing, which comes last.
    EXPECT_EQ(o.err.find('\n'), std::string::npos) << o.err;
    const std::string clear = "\r\x1b[K";
    ASSERT_GE(o.err.size(), clear.size());
    EXPECT_EQ(o.err.substr(o.err.size() - clear.size()), clear) << o.err;

    Outcome q = run({arg});
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out.rfind(c.result, 0), 0u) << q.out;
    EXPECT_EQ(q.err, "");
  }
}

}  // namespace
}  // namespace leveldb::clitest
