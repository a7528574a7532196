// End-to-end tests of what the tool tells a user beside its results: the progress line and the
// summary of an import (on a terminal, with -verbose, and neither), the encodings of the data
// file, the count printed only on success, and the files named by a "file missing" error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tool.h"
#include "leveldb/db.h"
#include "testutil/temp_dir.h"

namespace leveldb::clitest {
namespace {

namespace fs = std::filesystem;

class HabitsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.Join(name); }
  Outcome run(const std::vector<std::string>& args) { return clitest::Run(args, dir_.path()); }
  Outcome runOnTerminal(const std::vector<std::string>& args) {
    return RunOnTerminal(args, dir_.path());
  }
  // Runs a command that must succeed silently on standard error; returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return o.out;
  }

  testutil::TempDir dir_;
};

// A data file of `n` lines, every seventh of them not a record (lines 7, 14, ...).
std::string dataWithSkips(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) {
    s += i % 7 == 0 ? "no tab here\n" : "key" + std::to_string(i) + "\tvalue\n";
  }
  return s;
}

// At a terminal a silent import looked hung and said nothing of what it stored; off a terminal
// any progress byte would corrupt a log that standard error is sent to. On a terminal the
// import draws its progress line, clears it and prints the summary; off one it prints nothing,
// and with -verbose only the summary line.
TEST_F(HabitsTest, ProgressAndSummary) {
  const int n = 20000;
  WriteAll(path("data.tsv"), dataWithSkips(n));
  const std::string summary =
      "import: 17143 records stored, 20000 lines read, 2857 lines skipped (lines 7, 14, 21, 28, "
      "35, ...)\n";

  ok({"-create=" + path("tty")});
  const auto started = std::chrono::steady_clock::now();
  Outcome o = runOnTerminal({"-import=" + path("tty"), "-data=" + path("data.tsv")});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  // At most ten redraws a second (one redraw per record would be thousands), the first at once.
  size_t draws = 0;
  for (size_t at = o.err.find("\rimport: "); at != std::string::npos;
       at = o.err.find("\rimport: ", at + 1)) {
    draws++;
  }
  EXPECT_GE(draws, 1u);
  EXPECT_LE(static_cast<double>(draws), 1 + seconds * 10) << draws << " in " << seconds << " s";
  // The progress line, redrawn in place, then erased before the summary.
  EXPECT_EQ(o.err.rfind("\rimport: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("% "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" records/s, "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(" elapsed"), std::string::npos) << o.err;
  const std::string cleared = "\r\x1b[K" + summary;
  ASSERT_GE(o.err.size(), cleared.size());
  EXPECT_EQ(o.err.substr(o.err.size() - cleared.size()), cleared) << o.err;

  ok({"-create=" + path("quiet")});
  EXPECT_EQ(ok({"-import=" + path("quiet"), "-data=" + path("data.tsv")}), "");

  ok({"-create=" + path("verbose")});
  o = run({"-import=" + path("verbose"), "-data=" + path("data.tsv"), "-verbose"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, summary);

  for (const char* db : {"tty", "quiet", "verbose"}) {
    SCOPED_TRACE(db);
    EXPECT_EQ(ok({"-count=" + path(db)}), "17143\n");
  }

  // A failed import on a terminal: its message on a cleared line, and no summary.
  WriteAll(path("utf16.tsv"), WideText("a\t1\n", 2, false));
  o = runOnTerminal({"-import=" + path("tty"), "-data=" + path("utf16.tsv")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find("stored"), std::string::npos) << o.err;
  const size_t clear = o.err.rfind("\r\x1b[K");
  ASSERT_NE(clear, std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Import data error due to data file is UTF-16 LE", clear), clear + 4)
      << o.err;
  EXPECT_EQ(o.err.back(), '\n');

  // Other commands print nothing more on a terminal.
  o = runOnTerminal({"-count=" + path("tty")});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "17143\n");
  EXPECT_EQ(o.err, "");
}

// A data file as other tools write it: a UTF-8 byte-order mark stayed in the first key (which
// then sorted last) and a UTF-16 file imported garbage with status 0. Each row gives the export
// after the import, or the import's error (status 1, nothing stored), in each format.
TEST_F(HabitsTest, DataFileEncodings) {
  struct Case {
    std::string name;
    std::string format;
    std::string data;
    std::string exported;  // on success
    std::string encoding;  // the encoding named by the error, or empty for success
  };
  const std::string bom8 = "\xEF\xBB\xBF";
  const std::vector<Case> cases = {
      {"UTF-8", "text", "b\t2\na\t1\n", "a\t1\nb\t2\n", ""},
      {"UTF-8 with a mark", "text", bom8 + "b\t2\na\t1\n", "a\t1\nb\t2\n", ""},
      {"UTF-8 with a mark, hex", "hex", bom8 + "62\t32\n", "62\t32\n", ""},
      {"UTF-8 with a mark, escaped", "escaped", bom8 + "b\\t\t2\n", "b\\t\t2\n", ""},
      {"a mark inside is data", "text", "a\t1\n" + bom8 + "b\t2\n", "a\t1\n" + bom8 + "b\t2\n", ""},
      {"UTF-16 LE", "text", WideText("a\t1\n", 2, false), "", "UTF-16 LE"},
      {"UTF-16 BE", "text", WideText("a\t1\n", 2, true), "", "UTF-16 BE"},
      {"UTF-16 LE, hex", "hex", WideText("61\t62\n", 2, false), "", "UTF-16 LE"},
      {"UTF-32 LE", "text", WideText("a\t1\n", 4, false), "", "UTF-32 LE"},
      {"UTF-32 BE", "text", WideText("a\t1\n", 4, true), "", "UTF-32 BE"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = path("db" + std::to_string(i));
    const std::string data = path("data" + std::to_string(i++));
    WriteAll(data, c.data);
    ok({"-create=" + db});
    Outcome o = run({"-import=" + db, "-data=" + data, "-format=" + c.format});
    if (c.encoding.empty()) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(ok({"-export=" + db, "-format=" + c.format}), c.exported);
    } else {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.err, "Import data error due to data file is " + c.encoding +
                           " (it begins with the byte-order mark " +
                           (c.encoding == "UTF-16 LE"   ? "FF FE"
                            : c.encoding == "UTF-16 BE" ? "FE FF"
                            : c.encoding == "UTF-32 LE" ? "FF FE 00 00"
                                                        : "00 00 FE FF") +
                           "), not UTF-8: convert it first, for example with iconv -f " +
                           c.encoding.substr(0, 6) + " -t UTF-8 FILE > FILE.utf8\n");
      EXPECT_EQ(ok({"-count=" + db}), "0\n");
    }
  }
}

// A "file missing" error named the wrong file (MANIFEST-000000 with CURRENT gone) or none at
// all (a table gone): each must name what is missing, and count must print no number.
TEST_F(HabitsTest, MissingFilesAreNamed) {
  const std::string db = path("db");
  {
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (int i = 0; i < 100; i++) ASSERT_FALSE(d->Put("k" + std::to_string(i), "v"));
    ASSERT_FALSE(d->Close());
  }
  // The next writable open writes the journal's records into a table (count only reads).
  {
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(d->Close());
  }
  EXPECT_EQ(ok({"-count=" + db}), "100\n");
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() == ".ldb") tables.push_back(e.path());
  }
  ASSERT_EQ(tables.size(), 1u);
  const std::string table = tables[0].filename().string();

  fs::copy(db, path("nocurrent"), fs::copy_options::recursive);
  fs::remove(path("nocurrent") + "/CURRENT");
  Outcome o = run({"-count=" + path("nocurrent")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Open db error due to file missing: CURRENT\n");

  // CURRENT there, the manifest it names gone: the manifest is named.
  std::string manifest = ReadAll(db + "/CURRENT");
  ASSERT_FALSE(manifest.empty());
  manifest.pop_back();  // its line feed
  fs::copy(db, path("nomanifest"), fs::copy_options::recursive);
  fs::remove(path("nomanifest") + "/" + manifest);
  o = run({"-count=" + path("nomanifest")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Open db error due to file missing: " + manifest + "\n");

  fs::remove(tables[0]);
  o = run({"-count=" + db});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Open db error due to ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(table), std::string::npos) << o.err;
}

}  // namespace
}  // namespace leveldb::clitest
