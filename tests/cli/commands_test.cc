// End-to-end tests of the four commands on real databases: the data-file rules, long lines,
// failures of the database and of the output, round trips, databases written by other
// software, crashes in the middle of an import, and two processes on one database.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/tool.h"
#include "leveldb/batch/batch.h"
#include "leveldb/db.h"
#include "leveldb/journal/journal.h"
#include "leveldb/keys/key.h"
#include "leveldb/storage/io.h"
#include "testutil/temp_dir.h"

namespace leveldb::clitest {
namespace {

namespace fs = std::filesystem;

// Sanitizer builds: several times slower, and with an address space of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class CommandsTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.Join(name); }

  Outcome run(const std::vector<std::string>& args, const RunOptions& o = {}) {
    return clitest::Run(args, dir_.path(), o);
  }
  // Runs a command that must succeed silently on standard error; returns its standard output.
  std::string ok(const std::vector<std::string>& args) {
    Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return o.out;
  }
  std::string exportOf(const std::string& db) { return ok({"-export=" + db}); }
  std::string countOf(const std::string& db) { return ok({"-count=" + db}); }
  // A new database holding the data file's records.
  void makeDb(const std::string& db, const std::string& data) {
    const std::string file = db + ".data";
    WriteAll(file, data);
    EXPECT_EQ(ok({"-create=" + db}), "");
    EXPECT_EQ(ok({"-import=" + db, "-data=" + file}), "");
  }

  testutil::TempDir dir_;
};

// The export lines of a map, in key order.
std::string exportText(const std::map<std::string, std::string>& m) {
  std::string s;
  for (const auto& [k, v] : m) s += k + "\t" + v + "\n";
  return s;
}

// Each rule of the data file: a wrong line split, a carriage return kept or dropped where it
// should not be, a trim that misses Unicode white space or eats inner blanks, a record made of
// a line with the wrong number of fields, or the first value of a repeated key kept, fails its
// row (seen through export and count).
TEST_F(CommandsTest, DataFileRules) {
  struct Case {
    std::string name;
    std::string data;
    std::string exported;
    int count;
  };
  const std::vector<Case> cases = {
      {"one, no, or two TABs", "ka\tx\nno tab here\nkb\ty\tz\n", "ka\tx\n", 1},
      {"blanks next to the TAB survive", "a \t b\n", "a \t b\n", 1},
      {"blanks at the ends go", "  a\tb  \n", "a\tb\n", 1},
      {"TABs at the ends are trimmed before the split", "\ta\tb\t\n", "a\tb\n", 1},
      {"empty key or value cannot be imported", "\tv\nk\t\n\t\n", "", 0},
      {"blank and empty lines", "\n\n   \n\r\n", "", 0},
      {"CRLF line ends", "k1\tv1\r\nk2\tv2\r\n", "k1\tv1\nk2\tv2\n", 2},
      {"lone CR inside is data", "k\tv\rw\nk\r2\tx\n", "k\tv\rw\nk\r2\tx\n", 2},
      {"CR-only line ends make one line of three fields", "a\t1\rb\t2\r", "", 0},
      {"CR before LF after trailing blanks", "k\tv  \r\n", "k\tv\n", 1},
      {"Unicode white space at both ends",
       "\u00a0\u3000\u2003key\tvalue\u2028\u0085\u202f\n\u205f\u1680k2\tv2\u2029\u200a\n",
       "k2\tv2\nkey\tvalue\n", 2},
      {"Unicode white space inside survives", "a\u00a0b\tc\u3000d\n", "a\u00a0b\tc\u3000d\n", 1},
      {"bytes that are not UTF-8 stop the trim", "\xff a\tb \xc2\n", "\xff a\tb \xc2\n", 1},
      {"a torn space character is not white space", "\xe2\x80x\tv\xe3\x80\n",
       "\xe2\x80x\tv\xe3\x80\n", 1},
      {"last line without line feed", "a\t1\nb\t2", "a\t1\nb\t2\n", 2},
      {"last line with CR but no line feed", "a\t1\r", "a\t1\n", 1},
      {"the same key twice keeps the second", "k\tfirst\nk\tsecond\n", "k\tsecond\n", 1},
      {"export is in bytewise key order", "b\t2\na\t1\n\xc3\xa9\t3\nB\t0\n",
       "B\t0\na\t1\nb\t2\n\xc3\xa9\t3\n", 4},
      {"bytes are not decoded", "k\\t\t\\n%s\n", "k\\t\t\\n%s\n", 1},
      {"an empty file", "", "", 0},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = path("db" + std::to_string(i++));
    makeDb(db, c.data);
    EXPECT_EQ(exportOf(db), c.exported);
    EXPECT_EQ(countOf(db), std::to_string(c.count) + "\n");
  }
}

// Export prints what the database holds byte for byte, also records the data file cannot
// carry (written here through the engine): a TAB or line feed in a value, an empty value, blanks
// at the ends; deleted keys are neither printed nor counted. An exporter that escapes, trims or
// shows deletions fails it.
TEST_F(CommandsTest, ExportPrintsBytesUnchangedAndCountsLiveRecords) {
  const std::string db = path("db");
  {
    auto [d, err] = OpenFile(db, nullptr);
    ASSERT_FALSE(err) << err.Text();
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"b", "x\ty\nz"}, {"a", ""}, {" sp", "end "}, {"gone", "1"}, {"c", "3"}}) {
      ASSERT_FALSE(d->Put(k, v));
    }
    ASSERT_FALSE(d->Put(std::string("n\0ul", 4), std::string("\0", 1)));
    ASSERT_FALSE(d->Delete("gone"));
    ASSERT_FALSE(d->Delete("never there"));
    ASSERT_FALSE(d->Close());
  }
  EXPECT_EQ(exportOf(db), std::string(" sp\tend \na\t\nb\tx\ty\nz\nc\t3\nn\0ul\t\0\n", 31));
  EXPECT_EQ(countOf(db), "5\n");
}

// Long lines: a reader with a fixed line limit stops the import at a line of 64 KiB or 1 MiB
// and drops every later line while reporting success.
TEST_F(CommandsTest, LongLinesAreImported) {
  const std::string big(1 << 20, 'x');
  const std::string justOver(65536, 'y');
  const std::string data = "a\t1\nbig\t" + big + "\nc\t" + justOver + "\r\nd\t4\nlast\t" + big;
  const std::string db = path("db");
  makeDb(db, data);
  EXPECT_EQ(exportOf(db), "a\t1\nbig\t" + big + "\nc\t" + justOver + "\nd\t4\nlast\t" + big + "\n");
  EXPECT_EQ(countOf(db), "5\n");
}

// A database that cannot take the writes (a file-size limit makes a write fail): an import that
// ignores failed writes reports success and leaves an unknown part behind. The last record,
// 4 MiB of letters that do not compress, needs a table larger than the limit, while the records
// before it fit in tables below it.
TEST_F(CommandsTest, FailedWritesAreReported) {
  std::string data, lines;
  std::vector<std::string> sorted;
  for (int i = 0; i < 40000; i++) {
    char key[32];
    std::snprintf(key, sizeof(key), "key%08d", i);
    sorted.push_back(std::string(key) + "\t" + std::string(100, 'a' + i % 26) + "\n");
    data += sorted.back();
  }
  {
    std::mt19937 rng(5);
    std::string big(4 << 20, 'a');
    for (char& c : big) c = static_cast<char>('a' + rng() % 26);
    sorted.push_back("zz-large\t" + big + "\n");
    data += sorted.back();
  }
  const std::string db = path("db");
  WriteAll(path("data.tsv"), data);
  EXPECT_EQ(ok({"-create=" + db}), "");

  RunOptions limited;
  limited.fileSizeLimit = 5 << 19;  // 2.5 MiB: above every table but the last record's
  Outcome o = run({"-import=" + db, "-data=" + path("data.tsv")}, limited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Import data error due to ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find(std::strerror(EFBIG)), std::string::npos) << o.err;
  // One message: the import stops at the failure, and the close repeating it is not printed
  // again.
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;

  // What the writes before the failure stored is there and intact: a run of the first lines.
  const std::string got = exportOf(db);
  EXPECT_EQ(got, data.substr(0, got.size()));
  const size_t n = std::count(got.begin(), got.end(), '\n');
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, sorted.size());
  EXPECT_EQ(countOf(db), std::to_string(n) + "\n");

  // Without the limit the same import completes.
  EXPECT_EQ(ok({"-import=" + db, "-data=" + path("data.tsv")}), "");
  EXPECT_EQ(exportOf(db), data);
}

// A journal batch whose records end at the largest sequence number opens, and the next import
// aborted the process in the memory table: it must report the exhausted numbers like any failed
// write (status 1) and leave the database as it was.
TEST_F(CommandsTest, ExhaustedSequenceNumbersAreReported) {
  const std::string db = path("db");
  EXPECT_EQ(ok({"-create=" + db}), "");
  std::vector<std::string> journals;
  for (const auto& e : fs::directory_iterator(db)) {
    if (e.path().extension() == ".log") journals.push_back(e.path().string());
  }
  ASSERT_EQ(journals.size(), 1u);
  Batch b;
  ASSERT_FALSE(b.Put("x", "1"));
  ASSERT_FALSE(b.Put("y", "2"));
  b.seq = kMaxSequence - 1;
  storage::StringWriter w;
  journal::Writer jw(&w);
  ASSERT_FALSE(jw.WriteRecord(b.encode()));
  ASSERT_FALSE(jw.Flush());
  WriteAll(journals[0], w.str());

  EXPECT_EQ(countOf(db), "2\n");
  WriteAll(path("data.tsv"), "a\t1\n");
  Outcome o = run({"-import=" + db, "-data=" + path("data.tsv")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Import data error due to leveldb: sequence numbers exhausted\n");
  EXPECT_EQ(exportOf(db), "x\t1\ny\t2\n");
}

// A read error of the data file (here: the data path is a directory) must not end the import
// as a success.
TEST_F(CommandsTest, ReadErrorIsReported) {
  const std::string db = path("db");
  EXPECT_EQ(ok({"-create=" + db}), "");
  fs::create_directory(path("dir"));
  Outcome o = run({"-import=" + db, "-data=" + path("dir")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "Import data error due to read " + path("dir") + ": " + std::strerror(EISDIR) + "\n");
  EXPECT_EQ(countOf(db), "0\n");
}

// The open failures keep their messages: a plain file where the database should be, and a
// data file that cannot be opened.
TEST_F(CommandsTest, OpenFailures) {
  WriteAll(path("plain"), "not a database");
  WriteAll(path("data.tsv"), "k\tv\n");
  Outcome o = run({"-count=" + path("plain")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Open db error due to ", 0), 0u) << o.err;
  o = run({"-export=" + path("plain")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Open db error due to ", 0), 0u) << o.err;
  o = run({"-import=" + path("plain"), "-data=" + path("data.tsv")});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Open db error due to ", 0), 0u) << o.err;
  o = run({"-create=" + path("plain") + "/sub"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Create leveldb failed due to ", 0), 0u) << o.err;

  if (::geteuid() != 0) {  // root reads every file whatever its mode
    const std::string db = path("db");
    EXPECT_EQ(ok({"-create=" + db}), "");
    ::chmod(path("data.tsv").c_str(), 0);
    o = run({"-import=" + db, "-data=" + path("data.tsv")});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Open data file failed due to open " + path("data.tsv") + ": " +
                         std::strerror(EACCES) + "\n");
  }
}

// A full disk behind the redirection of standard output: a dump cut short must not end with
// status 0 (export and count alike).
TEST_F(CommandsTest, FailedOutputIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  const std::string db = path("db");
  std::string data;
  for (int i = 0; i < 30000; i++)
    data += "k" + std::to_string(i) + "\t" + std::string(60, 'v') + "\n";
  makeDb(db, data);
  const std::string full =
      "Export data error due to write /dev/stdout: " + std::string(std::strerror(ENOSPC)) + "\n";
  RunOptions toFull;
  toFull.stdoutTo = "/dev/full";
  for (std::string cmd : {"-export=", "-count="}) {
    SCOPED_TRACE(cmd);
    Outcome o = run({cmd + db}, toFull);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, full);
  }
  EXPECT_EQ(countOf(db), "30000\n");
}

// Closed standard streams: a file the database opens must not take descriptor 0, 1 or 2, or the
// dump lands in db/LOCK and an import's message in its journal. A write to a closed standard
// output must fail and be reported like a full disk; a closed input or error stream changes
// nothing else.
TEST_F(CommandsTest, ClosedStandardStreams) {
  const std::string db = path("db");
  std::string data;
  for (int i = 0; i < 2000; i++) data += "key" + std::to_string(i) + "\tvalue-of-the-record\n";
  makeDb(db, data);
  const std::string dump = exportOf(db);
  fs::create_directory(path("dir"));
  const std::string badf =
      "Export data error due to write /dev/stdout: " + std::string(std::strerror(EBADF)) + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<int> closed;
    int status;
    std::string err;  // checked when standard error is open
  };
  const std::vector<Case> cases = {
      {"export, output closed", {"-export=" + db}, {1}, 1, badf},
      {"count, output closed", {"-count=" + db}, {1}, 1, badf},
      {"export, all closed", {"-export=" + db}, {0, 1, 2}, 1, ""},
      {"import of a directory, all closed",
       {"-import=" + db, "-data=" + path("dir")},
       {0, 1, 2},
       1,
       ""},
      {"import, all closed", {"-import=" + db, "-data=" + db + ".data"}, {0, 1, 2}, 0, ""},
      {"export, input closed", {"-export=" + db}, {0}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.closeFds = c.closed;
    Outcome r = run(c.args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (std::find(c.closed.begin(), c.closed.end(), 2) == c.closed.end()) {
      EXPECT_EQ(r.err, c.err);
    }
    if (std::find(c.closed.begin(), c.closed.end(), 1) == c.closed.end()) {
      EXPECT_EQ(r.out, c.args[0].rfind("-export", 0) == 0 ? dump : "");
    }
    // Neither the dump nor a message went into a file of the database.
    EXPECT_EQ(fs::file_size(db + "/LOCK"), 0u);
    for (const auto& e : fs::directory_iterator(db)) {
      const std::string bytes = ReadAll(e.path().string());
      EXPECT_EQ(bytes.find("due to"), std::string::npos) << e.path();
      EXPECT_EQ(bytes.find("key1\tvalue"), std::string::npos) << e.path();
    }
    EXPECT_EQ(exportOf(db), dump);
  }
}

// Memory that runs out (a limit on the address space): the import of a line without end
// (/dev/zero), of one 64 MB line, or of a small file under limits too tight for the buffers or
// even for the engine's threads must end with one failure line and status 1, or succeed; never
// with std::bad_alloc or an uncaught std::system_error and SIGABRT. The database opens
// afterwards. (Sanitizer builds reserve far more address space than any such limit.)
TEST_F(CommandsTest, OutOfMemoryEndsWithAMessage) {
  if (kSanitized) GTEST_SKIP() << "address-space limits do not apply to sanitizer builds";
  WriteAll(path("small.tsv"), "a\t1\n");
  WriteAll(path("line.tsv"), "k\t" + std::string(64 << 20, 'v') + "\n");
  struct Case {
    std::string data;
    long limitMiB;
    bool mustFail;
  };
  std::vector<Case> cases;
  for (long mib : {64, 128, 192, 256}) {
    cases.push_back({path("small.tsv"), mib, false});
    cases.push_back({path("line.tsv"), mib, mib <= 64});
    cases.push_back({"/dev/zero", mib, true});
  }
  const std::string prefix = "Import data error due to ";
  std::set<std::string> seen;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " under " + std::to_string(c.limitMiB) + " MiB");
    const std::string db = path("db" + std::to_string(i++));
    EXPECT_EQ(ok({"-create=" + db}), "");
    RunOptions o;
    o.memoryLimit = c.limitMiB << 20;
    // One malloc arena: the arenas of threads reserve 64 MiB of address space each, which would
    // make the limits depend on how the threads happen to allocate.
    o.env = {{"MALLOC_ARENA_MAX", "1"}};
    Outcome r = run({"-import=" + db, "-data=" + c.data}, o);
    EXPECT_EQ(r.signal, 0);
    if (c.mustFail) {
      EXPECT_EQ(r.status, 1);
    }
    if (r.status != 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      seen.insert(r.err.substr(prefix.size()));
    } else {
      EXPECT_EQ(r.err, "");
    }
    Outcome count = run({"-count=" + db});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_TRUE(count.out == "0\n" || (count.out == "1\n" && c.data != "/dev/zero")) << count.out;
  }
  for (const std::string& s : seen) std::printf("seen: %s", s.c_str());
}

// Memory for one long line: the import must stay within about three times the line (the
// reader's buffer, the batch, the memory table and the table writer each used to hold a copy of
// their own, with doubling growth on top: six times), export and count within about two and a
// half times the value (the block as read and the iterator's copy of the value: three times).
// The value is incompressible, so the compressed block is as large as the raw one.
TEST_F(CommandsTest, MemoryFollowsTheLongestLine) {
  if (kSanitized) GTEST_SKIP() << "sanitizer builds keep freed memory in quarantine";
  constexpr long kLine = 64 << 20;
  std::string value(kLine, ' ');
  std::mt19937 rng(3);
  for (char& ch : value) ch = static_cast<char>('a' + rng() % 26);
  WriteAll(path("line.tsv"), "k\t" + value + "\nz\t1\n");
  value.clear();
  value.shrink_to_fit();
  const std::string db = path("db");
  EXPECT_EQ(ok({"-create=" + db}), "");
  struct Case {
    std::vector<std::string> args;
    double times;
  };
  RunOptions toFile;
  toFile.stdoutTo = path("dump.tsv");
  const std::vector<Case> cases = {{{"-import=" + db, "-data=" + path("line.tsv")}, 3},
                                   {{"-count=" + db}, 2.5},
                                   {{"-export=" + db}, 2.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome r = run(c.args, c.args[0] == "-export=" + db ? toFile : RunOptions{});
    EXPECT_EQ(r.status, 0) << r.err;
    std::printf("%s: peak %ld KiB for a line of %ld KiB\n", c.args[0].c_str(), r.maxRssKiB,
                kLine >> 10);
    // Plus the program's own memory without the line: code, the memory table's arena, the
    // batch and read buffers.
    EXPECT_LE(r.maxRssKiB, static_cast<long>(c.times * (kLine >> 10)) + (24 << 10));
  }
  EXPECT_EQ(fs::file_size(path("dump.tsv")), fs::file_size(path("line.tsv")));
}

// A damaged block in the middle of a table: export and count must say so and end with status
// 1 instead of passing off the records before it as the whole database. Count prints no number
// then (a script would take the records read before the damage for the count), and export's
// lines before the damage are intact.
TEST_F(CommandsTest, DamagedTableIsReported) {
  const std::string db = path("db");
  std::mt19937 rng(5);
  // One table of random letters (little for compression).
  const Records records = NumberedRecords(3000, "k", 5, [&](int) {
    std::string v(200, ' ');
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    return v;
  });
  FillDb(db, records, {.toTables = true});
  std::string full;
  for (const auto& [k, v] : records) full += k + "\t" + v + "\n";
  EXPECT_EQ(exportOf(db), full);
  std::vector<fs::path> tables;
  for (const auto& e : fs::directory_iterator(db))
    if (e.path().extension() == ".ldb") tables.push_back(e.path());
  ASSERT_EQ(tables.size(), 1u);
  const std::string table = tables[0].string();
  std::string bytes = ReadAll(table);
  ASSERT_GT(bytes.size(), 300000u);
  bytes[bytes.size() / 2] ^= 0x55;  // a data block: the index and footer are a few KiB at the end
  WriteAll(table, bytes);

  Outcome o = run({"-count=" + db});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Export data error due to ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.out, "");

  o = run({"-export=" + db});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Export data error due to ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
  EXPECT_EQ(o.out, full.substr(0, o.out.size()));
  const auto exported = std::count(o.out.begin(), o.out.end(), '\n');
  EXPECT_GT(exported, 0);
  EXPECT_LT(exported, 3000);
}

// A flipped byte in a journal lost its batches for good and without a word: the next command
// wrote the rest into a table and deleted the journal before anyone could look. The command
// must keep the journal's exact bytes in lost/, print one warning naming the journal, the
// bytes skipped and where it is kept, and keep its result and status; a later import works.
// A journal cut short at its end (what a crash leaves) moves nothing and prints nothing.
TEST_F(CommandsTest, DamagedJournalIsKept) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short at its end" : "flipped byte");
    const std::string db = path(cut ? "cut" : "flipped");
    // Every record in the journal.
    FillDb(db, NumberedRecords(3000, "k", 5, [](int i) {
             return std::string(200, static_cast<char>('a' + i % 26));
           }));
    std::vector<fs::path> journals;
    for (const auto& e : fs::directory_iterator(db)) {
      if (e.path().extension() == ".log") journals.push_back(e.path());
    }
    ASSERT_EQ(journals.size(), 1u);
    const std::string name = journals[0].filename().string();
    std::string bytes = ReadAll(journals[0].string());
    ASSERT_GT(bytes.size(), 600000u);
    const size_t flipped = bytes.size() / 2;
    if (cut) {
      bytes.resize(bytes.size() - 100);  // inside the last record (about 220 bytes)
    } else {
      bytes[flipped] ^= 0x55;
    }
    WriteAll(journals[0].string(), bytes);

    // Count only reads: the journal stays where it is, and the warning names it there.
    Outcome ro = run({"-count=" + db});
    EXPECT_EQ(ro.status, 0) << ro.err;
    const long counted = std::strtol(ro.out.c_str(), nullptr, 10);
    EXPECT_EQ(ro.out, std::to_string(counted) + "\n");
    EXPECT_EQ(ReadAll(journals[0].string()), bytes);
    EXPECT_FALSE(fs::exists(db + "/lost"));
    // The first writable open (a delete of a key that is not there) moves it.
    Outcome o = run({"-delete=" + db, "-key=absent"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    if (cut) {
      EXPECT_EQ(ro.err, "");
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(counted, 2999);
      EXPECT_FALSE(fs::exists(db + "/lost"));
    } else {
      // The warning read field by field, then rebuilt and compared whole. (Not std::regex:
      // GCC 12 warns inside its headers at -O1, which would fail the sanitizer builds.)
      char journal[8] = {}, kept[8] = {};
      unsigned long skippedBytes = 0, offsetBytes = 0;
      ASSERT_EQ(std::sscanf(o.err.c_str(),
                            "warning: journal %6[0-9].log: %lu bytes at offset %lu damaged and "
                            "skipped; kept as lost/%6[0-9].log",
                            journal, &skippedBytes, &offsetBytes, kept),
                4)
          << o.err;
      EXPECT_EQ(o.err, "warning: journal " + std::string(journal) +
                           ".log: " + std::to_string(skippedBytes) + " bytes at offset " +
                           std::to_string(offsetBytes) + " damaged and skipped; kept as lost/" +
                           kept + ".log\n");
      EXPECT_EQ(std::string(journal) + ".log", name);
      EXPECT_EQ(std::string(kept) + ".log", name);
      EXPECT_EQ(ro.err, "warning: journal " + name + ": " + std::to_string(skippedBytes) +
                            " bytes at offset " + std::to_string(offsetBytes) +
                            " damaged and skipped; kept in place as " + name + "\n");
      const size_t skipped = skippedBytes, offset = offsetBytes;
      EXPECT_LE(offset, flipped);
      EXPECT_LT(flipped, offset + skipped);
      EXPECT_LT(skipped, 32768u);  // the rest of one block
      EXPECT_GT(counted, 2800);
      EXPECT_LT(counted, 3000);
      EXPECT_EQ(ReadAll(db + "/lost/" + name), bytes) << "not the journal's exact bytes";
      EXPECT_FALSE(fs::exists(db + "/" + name));
    }

    // The next commands see a sound database and say nothing more.
    const std::string data = db + ".data";
    WriteAll(data, "znew\tvalue\n");
    EXPECT_EQ(ok({"-import=" + db, "-data=" + data}), "");
    EXPECT_EQ(countOf(db), std::to_string(counted + 1) + "\n");
    if (!cut) {
      EXPECT_EQ(ReadAll(db + "/lost/" + name), bytes);
    }
  }
}

// Export, import into a new database, export again: any byte changed on the way (escaping, a
// lost carriage return or multibyte character, a reordering) breaks the identity; the count
// must be the number of distinct keys.
TEST_F(CommandsTest, RoundTrip) {
  std::mt19937 rng(12);
  const std::vector<std::string> alphabet = {
      "a", "b", "z", "0", " ", "\r", "\u00e9", "\u3000", "\xff", "\x01", "\\", "%", "\u00a0", "Q"};
  auto word = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::map<std::string, std::string> want;
  std::string data;
  for (int i = 0; i < 20000; i++) {
    // Keys do not begin and values do not end with white space: those the trim would take.
    std::string k = "k" + word(1 + rng() % 12);
    std::string v = word(rng() % 40) + "v";
    if (i % 7 == 0 && !want.empty()) k = want.begin()->first;  // repeated keys
    want[k] = v;
    data += k + "\t" + v + (i % 3 == 0 ? "\r\n" : "\n");
  }
  const std::string db1 = path("db1"), db2 = path("db2");
  makeDb(db1, data);
  const std::string dump = exportOf(db1);
  EXPECT_EQ(dump, exportText(want));
  EXPECT_EQ(countOf(db1), std::to_string(want.size()) + "\n");

  makeDb(db2, dump);
  EXPECT_EQ(exportOf(db2), dump);
  EXPECT_EQ(countOf(db2), std::to_string(want.size()) + "\n");
}

// Databases written by other software: export and count through the command line see every
// live record (the counts are those their sources give), and after our own open has rewritten
// them (journal replayed into tables, new manifest) a second export is byte for byte the same.
TEST_F(CommandsTest, SharedFixtures) {
  struct Fixture {
    std::string name;
    int live;
  };
  const std::vector<Fixture> fixtures = {{"chromium-extension-state", 4},
                                         {"chromium-local-storage", 51}};
  int found = 0;
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string db = path(f.name);
    if (!copyFixture(f.name, db)) continue;
    found++;
    const std::string first = exportOf(db);
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(countOf(db), std::to_string(f.live) + "\n");
    EXPECT_EQ(exportOf(db), first);
    EXPECT_EQ(countOf(db), std::to_string(f.live) + "\n");

    // The dump imports into a new database and exports the same again, as far as its records
    // survive the data-file rules (these values hold line feeds and blanks at their ends, so
    // here only the count of the first run is checked against the fixture's).
    const std::string copy = db + "-copy";
    EXPECT_EQ(ok({"-create=" + copy}), "");
    WriteAll(db + ".tsv", first);
    EXPECT_EQ(ok({"-import=" + copy, "-data=" + db + ".tsv"}), "");
  }
  if (found == 0) GTEST_SKIP() << "shared fixtures not found (set LEVELDB_FIXTURES)";
}

// A crash in the middle of an import (SIGKILL at a random moment): the database must still
// open, count and export without error, hold only records of the file, and a second import of
// the same file must leave every record there. Journal replay that chokes on a torn record,
// a manifest naming a table not yet written, or a lost record would fail it.
TEST_F(CommandsTest, CrashDuringImport) {
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<std::string, std::string> want;
  std::string data;
  char key[17], value[101];
  for (int i = 0; i < 80000; i++) {  // about 9 MiB: two memory-table rotations
    for (int j = 0; j < 16; j++) key[j] = "0123456789abcdef"[rng() % 16];
    for (int j = 0; j < 100; j++) value[j] = static_cast<char>('a' + rng() % 26);
    std::string k(key, 16), v(value, 100);
    want[k] = v;
    data += k + "\t" + v + "\n";
  }
  const std::string file = path("data.tsv");
  WriteAll(file, data);
  const std::string full = exportText(want);

  // How long a whole import takes here, to spread the kills over it.
  const std::string timing = path("timing");
  EXPECT_EQ(ok({"-create=" + timing}), "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ok({"-import=" + timing, "-data=" + file}), "");
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string db = path("db" + std::to_string(round));
    EXPECT_EQ(ok({"-create=" + db}), "");
    Child c = Start({"-import=" + db, "-data=" + file}, path("c.out"), path("c.err"));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took.count() + 1)));
    ::kill(c.pid, SIGKILL);
    Outcome killed = Finish(c);
    if (killed.signal == 0) {
      EXPECT_EQ(killed.status, 0) << killed.err;  // it finished before the kill
    }

    const std::string dump = exportOf(db);
    size_t lines = 0;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line); lines++) {
      const size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      auto it = want.find(line.substr(0, tab));
      ASSERT_NE(it, want.end()) << "record not in the file: " << line;
      EXPECT_EQ(it->second, line.substr(tab + 1));
    }
    EXPECT_EQ(countOf(db), std::to_string(lines) + "\n");

    EXPECT_EQ(ok({"-import=" + db, "-data=" + file}), "");
    EXPECT_EQ(exportOf(db), full);
  }
}

// Kills of imports at random moments, one after another on the same database: every state
// must open and read without error, hold every record of the import that finished before them
// (acknowledged with status 0), and hold only records of the two files with their values. A
// recovery that drops a synced table or journal, or mistakes a torn journal end or a half-made
// table for damage, fails it. The killed import overwrites some of the finished import's keys,
// so either value is allowed there.
TEST_F(CommandsTest, KillLoopOfImportsKeepsWhatWasAcknowledged) {
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::map<std::string, std::string> first, second;
  std::string firstData, secondData;
  char key[17], value[101];
  for (int i = 0; i < 20000; i++) {
    std::snprintf(key, sizeof(key), "a%08d", i);
    for (int j = 0; j < 100; j++) value[j] = static_cast<char>('a' + rng() % 26);
    first[key] = std::string(value, 100);
    firstData += std::string(key) + "\t" + first[key] + "\n";
  }
  for (int i = 0; i < 30000; i++) {  // about 3.5 MiB, in four batches
    if (i % 10 == 0) {
      std::snprintf(key, sizeof(key), "a%08d", i / 2);  // each a key of the first file, once
    } else {
      for (int j = 0; j < 16; j++) key[j] = "0123456789abcdef"[rng() % 16];
      key[16] = 0;
    }
    for (int j = 0; j < 100; j++) value[j] = static_cast<char>('A' + rng() % 26);
    second[key] = std::string(value, 100);
    secondData += std::string(key) + "\t" + second[key] + "\n";
  }
  WriteAll(path("first.tsv"), firstData);
  WriteAll(path("second.tsv"), secondData);
  std::map<std::string, std::string> both = first;
  for (const auto& [k, v] : second) both[k] = v;

  const std::string timing = path("timing");
  EXPECT_EQ(ok({"-create=" + timing}), "");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ok({"-import=" + timing, "-data=" + path("second.tsv")}), "");
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  const std::string db = path("db");
  EXPECT_EQ(ok({"-create=" + db}), "");
  EXPECT_EQ(ok({"-import=" + db, "-data=" + path("first.tsv")}), "");
  for (int round = 0; round < (kSanitized ? 6 : 16); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child c = Start({"-import=" + db, "-data=" + path("second.tsv")}, path("c.out"), path("c.err"));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took.count() + 1)));
    ::kill(c.pid, SIGKILL);
    Outcome killed = Finish(c);
    if (killed.signal == 0) {
      EXPECT_EQ(killed.status, 0) << killed.err;
    }
    const std::string dump = exportOf(db);
    std::map<std::string, std::string> got;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      const size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      got[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (const auto& [k, v] : got) {
      auto f = first.find(k);
      auto s = second.find(k);
      ASSERT_TRUE((f != first.end() && f->second == v) || (s != second.end() && s->second == v))
          << "record of neither file: " << k;
    }
    for (const auto& [k, v] : first) {
      ASSERT_TRUE(got.count(k)) << "acknowledged record lost: " << k;
    }
    EXPECT_EQ(countOf(db), std::to_string(got.size()) + "\n");
  }
  EXPECT_EQ(ok({"-import=" + db, "-data=" + path("second.tsv")}), "");
  EXPECT_EQ(exportOf(db), exportText(both));
}

// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A crash during create (SIGKILL at a random moment, missing parents included): the path must
// then hold a complete database or nothing, and create must work again on it. A create that
// builds in place leaves LOCK, LOG and a manifest without CURRENT, which every command refuses
// and create calls existing. What a killed run left beside the path stays as it was.
TEST_F(CommandsTest, CrashDuringCreate) {
  const unsigned seed =
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() & 0xffffff);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ok({"-create=" + path("timing/db")}), "");
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  int absent = 0, complete = 0;
  for (int round = 0; round < (kSanitized ? 12 : 30); round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string parent = path("r" + std::to_string(round) + "/sub");
    const std::string db = parent + "/db";
    Child c = Start({"-create=" + db}, path("c.out"), path("c.err"));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (took.count() * 5 / 4 + 1)));
    ::kill(c.pid, SIGKILL);
    Outcome killed = Finish(c);
    if (killed.signal == 0) {
      EXPECT_EQ(killed.status, 0) << killed.err;  // it finished before the kill
    }

    std::vector<std::string> left;  // what the killed run left beside the path
    if (fs::exists(parent)) {
      for (const std::string& n : namesIn(parent)) {
        if (n == "db") continue;
        EXPECT_EQ(n.rfind("db.creating-", 0), 0u) << n;
        left.push_back(n);
      }
    }
    if (fs::exists(db)) {
      complete++;
      EXPECT_TRUE(fs::exists(db + "/CURRENT"));
      EXPECT_EQ(countOf(db), "0\n");
      Outcome again = run({"-create=" + db});
      EXPECT_EQ(again.status, 1);
      EXPECT_EQ(again.err, "LevelDB  " + db + "  exists, plz delete it first!\n");
    } else {
      absent++;
      EXPECT_EQ(ok({"-create=" + db}), "");
      EXPECT_EQ(countOf(db), "0\n");
    }
    // The leftovers are neither reused nor removed; the create above left none of its own.
    std::vector<std::string> now = namesIn(parent);
    now.erase(std::remove(now.begin(), now.end(), "db"), now.end());
    EXPECT_EQ(now, left);
  }
  std::printf("create kills: %d left nothing, %d a complete database\n", absent, complete);
}

// Create makes a database that the other commands see as empty, and an existing empty
// directory is an empty database to count, export and get, which leave it empty.
TEST_F(CommandsTest, EmptyDatabases) {
  const std::string db = path("new/nested/db");
  EXPECT_EQ(ok({"-create=" + db}), "");
  EXPECT_TRUE(fs::exists(db + "/CURRENT"));
  EXPECT_EQ(countOf(db), "0\n");
  EXPECT_EQ(exportOf(db), "");
  fs::create_directory(path("emptydir"));
  EXPECT_EQ(countOf(path("emptydir")), "0\n");
  EXPECT_EQ(exportOf(path("emptydir")), "");
  Outcome g = run({"-get=" + path("emptydir"), "-key=k"});
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(g.err, "Key not found k\n");
  EXPECT_TRUE(fs::is_empty(path("emptydir")));
}

}  // namespace
}  // namespace leveldb::clitest
